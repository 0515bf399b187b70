// A finished upload, whichever way it came (a transfer at the terminal, an
// FTP STOR): once the file is in its area folder, the row, the uploader's
// counts and credits and the activity-log line are one step, so every face
// records an upload alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "rules/access.hpp"

namespace kestrove {

// Why a caller may not upload to an area, whichever way the file would come
// (a terminal transfer, an FTP STOR): a guest account, whatever its level;
// uploads switched off by the restriction letter U; the area's upload level
// or access. In that order, the first that holds.
struct UploadRefusal {
  enum class Why { Guest, SwitchedOff, Area };
  Why why;
  std::string text;  // "Guests can't upload.", "Uploads are switched off for
                     // your account." or "You can't upload to this area."
};
// None when `ctx`'s user may upload to the area (no user is refused as a
// guest would be).
std::optional<UploadRefusal> upload_refusal(const AccessCtx& ctx, const FileArea& area);

// Whose upload a received file is: the uploader's row gets the counts and
// credits, the activity log the node.
struct UploadOwner {
  int64_t user_id = 0;
  std::string alias;
  uint8_t level = 0;
  uint16_t node = 0;
};

struct RecordedUpload {
  FileRec rec;                  // the row as stored
  std::optional<User> counted;  // the uploader's row after the counts
  bool validation = false;      // waits for the sysop's check
};

// The file at `placed` (in the area's folder, under its final name) of
// `size` bytes as the owner's upload: the row with the FILE_ID.DIZ
// description of a ZIP file, waiting for validation when the settings ask
// for it and the owner is no sysop; the counts and credits; the line
// "{alias} uploaded {name} to {area}" (" (waiting for validation)" after
// it when it waits), after `log_prefix` (the FTP server's "ftp: "). Blocking
// work; throws the database's Error when the row cannot be stored. Counts
// that cannot be raised are logged and leave `counted` empty.
RecordedUpload record_upload(const Config& c, const Db& db, const FileArea& area, const UploadOwner& owner,
                             const std::filesystem::path& placed, uint64_t size, std::string_view log_prefix = {});

// Held from an upload's name check through its placing and its row, by
// every way in (FTP, the terminal): two uploads whose names differ only in
// letter case would both pass a check made while neither had its row.
std::mutex& upload_placing_lock();

}  // namespace kestrove
