// The records the database's query functions pass: plain rows of the core
// tables (users, messages, read pointers, files, callers, the activity log,
// the automessage), with the few helpers that only read them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrove {

// ---------------------------------------------------------------------------
// Users

struct User {
  int64_t id = 0;
  std::string alias;
  std::string real_name;
  std::string location;
  std::string email;
  uint8_t level = 0;
  int64_t created = 0;
  int64_t last_on = 0;
  int64_t first_on = 0;
  int64_t calls = 0;
  int64_t calls_today = 0;
  int64_t minutes_today = 0;
  int64_t minutes_per_day = 0;
  int64_t posts = 0;
  int64_t uploads = 0;
  int64_t downloads = 0;
  int64_t today = 0;
  bool deleted = false;
  std::string charset;
  bool hotkeys = false;
  bool pause = false;
  bool expert = false;
  std::string cur_area;
  std::string cur_door_section;
  std::string cur_file_area;
  std::string protocol;
  std::string editor;
  std::array<std::string, 4> flags;
  std::string exempt;
  std::string restrict;  // the column is restrict_
  int64_t credits = 0;
  int64_t upload_bytes = 0;
  int64_t download_bytes = 0;
  std::string birth;
  std::string gender;
  int64_t expire = 0;
  std::string note;
  // Raised with every password change (column cred_stamp); never written
  // by save_user. A session keeps the one it logged on with.
  int64_t cred_stamp = 0;

  bool operator==(const User&) const = default;
};

// The empty record (not a new row's column defaults).
User user_default();
// "User { id: 1, alias: \"bob\", ... }"
std::string debug_text(const User& u);

// Copies what the add_user_ statements (db/users.hpp) change (posts,
// uploads, downloads, the byte totals and credits) from the stored row into
// a session's copy.
void take_user_counts(User& copy, const User& stored);

// ---------------------------------------------------------------------------
// Messages

struct Msg {
  int64_t id = 0;
  std::string area;
  int64_t num = 0;
  std::string from_name;
  int64_t from_user = 0;
  std::string to_name;
  int64_t to_user = 0;
  std::string subject;
  int64_t date = 0;
  int32_t tz = 0;
  std::string body;
  int64_t reply_to = 0;
  std::string msgid;
  std::string reply_msgid;
  std::string origin;
  std::string from_net;
  std::string to_net;
  bool private_ = false;  // the column is private
  bool read = false;
  bool deleted = false;   // deleted or held
  std::string extra;

  bool operator==(const Msg&) const = default;
};

struct ImportCounts {
  int64_t added = 0;
  int64_t duplicates = 0;
  int64_t renumbered = 0;
  bool operator==(const ImportCounts&) const = default;
};

// ---------------------------------------------------------------------------
// Read pointers: last-read, new-scan and seen marks

struct ReadPointer {
  std::string area;
  int64_t user = 0;
  int64_t lastread = 0;
  bool on_scan = false;
};

// ---------------------------------------------------------------------------
// Files

struct FileRec {
  int64_t id = 0;
  std::string area;
  std::string name;
  int64_t size = 0;
  std::string description;
  std::string uploader;
  int64_t date = 0;
  int64_t downloads = 0;
  bool unvalidated = false;

  bool operator==(const FileRec&) const = default;
};

struct DupeFile {
  std::string area;
  std::string name;
  int64_t size = 0;
  bool operator==(const DupeFile&) const = default;
};

std::string debug_text(const FileRec& f);

// ---------------------------------------------------------------------------
// Callers

struct RecentCall {
  std::string alias;
  std::string location;
  int64_t node = 0;
  std::string conn;
  int64_t time = 0;
  bool operator==(const RecentCall&) const = default;
};

struct CallRec {
  int64_t time = 0;
  int64_t logoff = 0;
  int64_t node = 0;
  std::string conn;
  std::string peer;
  bool operator==(const CallRec&) const = default;
};

std::string call_minutes_text(const CallRec& c);

// ---------------------------------------------------------------------------
// Activity log, key-value store, oneliners, automessage

struct LogEntry {
  int64_t time = 0;
  int64_t node = 0;  // 0: the system itself
  std::string text;
  bool operator==(const LogEntry&) const = default;
};

struct AutoMsg {
  std::string alias;
  std::string text;
  int64_t time = 0;
  bool operator==(const AutoMsg&) const = default;
};

}  // namespace kestrove
