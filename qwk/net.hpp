// The QWK network side: the library's error type, the settings file
// `qwk.toml` with its records and checks, and the identity of incoming
// messages for duplicate tests.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qwk/message.hpp"

namespace qwk {

// ---- Errors ----------------------------------------------------------------

enum class QwkErrorKind { Io, Zip, BadPacket, Ftp, Store, Config };

// Every failure of the library. Fallible functions throw it; it prints (what()
// and qwk_error_fmt) as its kind's prefix, ": " and the carried text, such as
// "bad packet: packet too large".
class QwkError : public std::exception {
 public:
  QwkError(QwkErrorKind kind, std::string text);

  static QwkError io(std::error_code ec);
  static QwkError io(std::string text);
  static QwkError zip(std::string text);
  static QwkError bad_packet(std::string text);
  static QwkError ftp(std::string text);
  // A failure of the message store; the error object is kept as the cause.
  static QwkError store(std::exception_ptr cause);
  static QwkError store(std::string text);
  static QwkError config(std::string text);

  QwkErrorKind kind() const noexcept { return kind_; }
  // The carried value's own text, without the kind's prefix.
  const std::string& text() const noexcept { return text_; }
  // The operating system's error of an Io error made from one.
  std::error_code code() const noexcept { return code_; }
  // The message store's error of a Store error made from one.
  std::exception_ptr cause() const noexcept { return cause_; }
  const char* what() const noexcept override { return printed_.c_str(); }

 private:
  QwkErrorKind kind_;
  std::string text_;
  std::string printed_;
  std::error_code code_;
  std::exception_ptr cause_;
};

// "I/O error: ", "zip error: ", "bad packet: ", "FTP: ", "store: " or
// "config: ", then the text.
std::string qwk_error_fmt(const QwkError& e);
std::string_view qwk_error_prefix(QwkErrorKind kind);

// ---- qwk.toml ---------------------------------------------------------------

// One [[hub.conference]] table.
struct ConferenceMap {
  uint16_t number = 0;  // the conference at the hub; 0 (e-mail) is refused
  std::string area;     // the local message area code
  std::optional<std::string> tagline;
  bool no_tagline = false;
  bool operator==(const ConferenceMap&) const = default;
};

// One [[hub]] table.
struct HubConfig {
  std::string id;    // the hub's QWK id
  std::string host;  // its FTP server
  uint16_t port = 21;
  std::optional<std::string> username;  // none: the node's qwk_id
  std::string password;
  bool enabled = true;
  uint32_t poll_minutes = 30;
  uint64_t timeout_secs = 120;
  bool utf8 = true;
  bool headers_dat = true;
  bool qwke = false;
  std::optional<std::string> tagline;  // none: the node's
  std::vector<ConferenceMap> conference;
  bool operator==(const HubConfig&) const = default;
};

// The [node] table: this BBS as a QWK node.
struct NodeConfig {
  std::string qwk_id;
  std::string bbs_name;
  std::string location;
  std::string sysop;
  std::string inet_addr;  // host part of the Message-IDs made here
  std::string tagline;
  std::string work_dir;  // root of the hub work folders
  bool operator==(const NodeConfig&) const = default;
};

struct QwkConfig {
  NodeConfig node;
  std::vector<HubConfig> hub;
  bool operator==(const QwkConfig&) const = default;
};

// Reads the text of qwk.toml and checks it; a Config error on any problem.
QwkConfig qwk_config_parse(std::string_view text);
// Reads the file (an Io error when it cannot be read, or is not UTF-8) and
// parses it.
QwkConfig qwk_config_load(const std::filesystem::path& path);
// Throws the first problem as a Config error.
void qwk_config_validate(const QwkConfig& config);

// 1 to 8 ASCII letters and digits, beginning with a letter.
bool is_qwk_id(std::string_view id);
const ConferenceMap* hub_conference(const HubConfig& hub, uint16_t number);
// True when the trimmed password is empty or begins with "CHANGE-ME" in any
// letter case.
bool hub_password_unset(const HubConfig& hub);

struct HubWorkPaths {
  std::filesystem::path folder;  // work_dir / lower-case id
  std::filesystem::path rep;     // folder / "ID.REP"
  std::filesystem::path qwk;     // folder / "ID.qwk"
};
HubWorkPaths hub_work_paths(const NodeConfig& node, const HubConfig& hub);

// ---- Message identity -----------------------------------------------------------

// 64-bit FNV-1a.
uint64_t fnv1a_64(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ull);
// The message's Message-ID when it has one, else "fnv1a:" and 16 hex digits
// over conference, sender, receiver, subject and the body without trailing
// white space.
std::string qwk_message_key(const QwkMessage& msg);
// True for a QWK route (a node id, or ids joined by '/'); false for empty
// text, e-mail addresses, text with blanks and zone:net/node addresses.
bool is_qwk_net_address(std::string_view address);
// Whole seconds since 1970-01-01 00:00:00 UTC, in decimal.
std::string unix_seconds_text();

}  // namespace qwk
