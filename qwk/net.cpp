/*
 * Turns the text of qwk.toml into a checked QwkConfig, builds the library's error values and
 * derives the key that identifies a message. Loading runs in one direction: file bytes, UTF-8
 * check, document reader with the record tables below, then validation, so a configuration that
 * comes out of the parser has passed the id and conference checks. Problems on that path leave as
 * QwkError, with the reader's own exceptions converted on the way. The remaining functions are
 * small lookups and text tests that keep no state between calls.
 */
#include "qwk/net.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "qwk/utf8.hpp"
#include "tomledit/record.hpp"

namespace qwk {

// ---- Errors ----------------------------------------------------------------

std::string_view qwk_error_prefix(QwkErrorKind kind) {
  switch (kind) {
    case QwkErrorKind::Io: return "I/O error";
    case QwkErrorKind::Zip: return "zip error";
    case QwkErrorKind::BadPacket: return "bad packet";
    case QwkErrorKind::Ftp: return "FTP";
    case QwkErrorKind::Store: return "store";
    case QwkErrorKind::Config: return "config";
  }
  // Reached only by a value outside the enumerators; the switch itself returns for all six.
  return "error";
}

// The members are initialized in the order the class declares them, so printed_ must stay after
// kind_ and text_: it reads the member text_, as the parameter has been moved from by then. what()
// hands out a pointer into printed_, which is why the full line is stored and not built on demand.
QwkError::QwkError(QwkErrorKind kind, std::string text)
    : kind_(kind),
      text_(std::move(text)),
      printed_(fmt::format("{}: {}", qwk_error_prefix(kind), text_)) {}

QwkError QwkError::io(std::error_code ec) {
  QwkError e(QwkErrorKind::Io, ec.message());
  e.code_ = ec;
  return e;
}
QwkError QwkError::io(std::string text) { return QwkError(QwkErrorKind::Io, std::move(text)); }
QwkError QwkError::zip(std::string text) { return QwkError(QwkErrorKind::Zip, std::move(text)); }
QwkError QwkError::bad_packet(std::string text) {
  return QwkError(QwkErrorKind::BadPacket, std::move(text));
}
QwkError QwkError::ftp(std::string text) { return QwkError(QwkErrorKind::Ftp, std::move(text)); }
QwkError QwkError::store(std::string text) {
  return QwkError(QwkErrorKind::Store, std::move(text));
}
QwkError QwkError::store(std::exception_ptr cause) {
  std::string text = "unknown error";
  try {
    // An exception_ptr can only be looked into by throwing it again. A null one skips the throw,
    // since rethrowing null is undefined, and keeps "unknown error".
    if (cause) std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    // No text to read from it: "unknown error", and the cause itself is kept below.
  }
  QwkError e(QwkErrorKind::Store, std::move(text));
  e.cause_ = cause;
  return e;
}
QwkError QwkError::config(std::string text) {
  return QwkError(QwkErrorKind::Config, std::move(text));
}

std::string qwk_error_fmt(const QwkError& e) { return e.what(); }

// ---- qwk.toml checks --------------------------------------------------------------

bool is_qwk_id(std::string_view id) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The length test comes first, so id[0] is never read from empty text. "AB1" passes; "1AB" and a
  // nine-letter id fail.
  if (id.empty() || id.size() > 8 || !letter(id[0])) return false;
  for (char c : id)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

void qwk_config_validate(const QwkConfig& config) {
  if (!is_qwk_id(config.node.qwk_id))
    throw QwkError::config(fmt::format("bad node qwk_id {}", config.node.qwk_id));
  for (const HubConfig& hub : config.hub) {
    if (!is_qwk_id(hub.id)) throw QwkError::config(fmt::format("bad hub id {}", hub.id));
    // A new set for every hub: a conference number must be unique within one hub, while two hubs
    // may both use number 5.
    std::set<uint16_t> seen;
    for (const ConferenceMap& c : hub.conference) {
      if (c.number == 0) throw QwkError::config(fmt::format("hub {}: conference 0 is e-mail", hub.id));
      if (!seen.insert(c.number).second)
        throw QwkError::config(fmt::format("hub {}: conference {} listed twice", hub.id, c.number));
    }
  }
}

// The pointer goes into hub.conference, so it is valid only while that hub lives and its list is
// unchanged. A number that is not mapped gives null.
const ConferenceMap* hub_conference(const HubConfig& hub, uint16_t number) {
  for (const ConferenceMap& c : hub.conference)
    if (c.number == number) return &c;
  return nullptr;
}

bool hub_password_unset(const HubConfig& hub) {
  std::string_view p = trim(hub.password);
  return p.empty() || ascii_istarts_with(p, "CHANGE-ME");
}

HubWorkPaths hub_work_paths(const NodeConfig& node, const HubConfig& hub) {
  HubWorkPaths w;
  std::string upper = unicode_upper(hub.id);
  // With work_dir "work" and id "Vert" the paths are work/vert, work/vert/VERT.REP and
  // work/vert/VERT.qwk. The letter case matters on file systems that tell it apart. Nothing is
  // created on disk here.
  w.folder = std::filesystem::path(node.work_dir) / unicode_lower(hub.id);
  w.rep = w.folder / (upper + ".REP");
  w.qwk = w.folder / (upper + ".qwk");
  return w;
}

namespace {

const tomledit::Record<ConferenceMap>& conference_record() {
  // Built once, on the first call, and shared afterwards; initialization of a local static is
  // thread-safe. The strings are the key names in qwk.toml, so renaming one changes the file
  // format.
  static const auto r = tomledit::Record<ConferenceMap>("ConferenceMap")
                            .required("number", &ConferenceMap::number, tomledit::u16)
                            .required("area", &ConferenceMap::area, tomledit::text)
                            .field("tagline", &ConferenceMap::tagline, tomledit::optional_of(tomledit::text))
                            .field("no_tagline", &ConferenceMap::no_tagline, tomledit::boolean);
  return r;
}

const tomledit::Record<HubConfig>& hub_record() {
  static const auto r = tomledit::Record<HubConfig>("HubConfig")
                            .required("id", &HubConfig::id, tomledit::text)
                            .required("host", &HubConfig::host, tomledit::text)
                            .field("port", &HubConfig::port, tomledit::u16)
                            .field("username", &HubConfig::username, tomledit::optional_of(tomledit::text))
                            .required("password", &HubConfig::password, tomledit::text)
                            .field("enabled", &HubConfig::enabled, tomledit::boolean)
                            .field("poll_minutes", &HubConfig::poll_minutes, tomledit::u32)
                            .field("timeout_secs", &HubConfig::timeout_secs, tomledit::u64)
                            .field("utf8", &HubConfig::utf8, tomledit::boolean)
                            .field("headers_dat", &HubConfig::headers_dat, tomledit::boolean)
                            .field("qwke", &HubConfig::qwke, tomledit::boolean)
                            .field("tagline", &HubConfig::tagline, tomledit::optional_of(tomledit::text))
                            .field("conference", &HubConfig::conference,
                                   tomledit::record_list(conference_record()));
  return r;
}

const tomledit::Record<NodeConfig>& node_record() {
  static const auto r = tomledit::Record<NodeConfig>("NodeConfig")
                            .required("qwk_id", &NodeConfig::qwk_id, tomledit::text)
                            .required("bbs_name", &NodeConfig::bbs_name, tomledit::text)
                            .field("location", &NodeConfig::location, tomledit::text)
                            .field("sysop", &NodeConfig::sysop, tomledit::text)
                            .required("inet_addr", &NodeConfig::inet_addr, tomledit::text)
                            .field("tagline", &NodeConfig::tagline, tomledit::text)
                            .required("work_dir", &NodeConfig::work_dir, tomledit::path);
  return r;
}

const tomledit::Record<QwkConfig>& config_record() {
  // The root of the tables: it refers to the node and hub records, and the hub record to the
  // conference one. All are statics behind functions, so each is built before the table that uses
  // it.
  static const auto r = tomledit::Record<QwkConfig>("QwkConfig")
                            .required("node", &QwkConfig::node, tomledit::ref(node_record()))
                            .field("hub", &QwkConfig::hub, tomledit::record_list(hub_record()));
  return r;
}

}  // namespace

QwkConfig qwk_config_parse(std::string_view text) {
  QwkConfig config;
  try {
    config = tomledit::read_document(text, config_record());
  } catch (const tomledit::DocumentError& e) {
    throw QwkError::config(e.what());
  }
  // Runs after the reader has filled the structure, because it tests values such as id syntax and
  // repeated numbers and not the document's form.
  qwk_config_validate(config);
  return config;
}

QwkConfig qwk_config_load(const std::filesystem::path& path) {
  std::string text;
  try {
    auto bytes = tomledit::read_settings_bytes(path.c_str());
    // No bytes is reported as ENOENT, which callers can test through code(). This QwkError is not
    // a SettingsFileError, so it passes the handler below unchanged.
    if (!bytes) throw QwkError::io(std::error_code(ENOENT, std::generic_category()));
    text = std::move(*bytes);
  } catch (const tomledit::SettingsFileError& e) {
    throw QwkError::io("reading " + path.string() + ": " + e.what());
  }
  if (!utf8_valid(text)) throw QwkError::io("stream did not contain valid UTF-8");
  return qwk_config_parse(text);
}

// ---- Message identity -----------------------------------------------------------

uint64_t fnv1a_64(std::string_view bytes, uint64_t hash) {
  // Passing an earlier result as hash continues it: hashing "a" and then "b" gives the hash of
  // "ab". The cast matters where char is signed, as a byte above 0x7F would otherwise be
  // sign-extended and alter the upper bits.
  for (char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string qwk_message_key(const QwkMessage& m) {
  if (m.message_id) return *m.message_id;
  uint64_t h = 0xcbf29ce484222325ull;
  // A zero byte closes each field, so that sender "ab" with receiver "c" differs from "a" with
  // "bc". The order of the calls below is part of the key.
  auto feed = [&](std::string_view field) {
    h = fnv1a_64(field, h);
    h = fnv1a_64(std::string_view("\0", 1), h);
  };
  feed(std::to_string(m.conference));
  feed(m.from);
  feed(m.to);
  feed(m.subject);
  feed(trim_end(m.body));
  return fmt::format("fnv1a:{:016x}", h);
}

bool is_qwk_net_address(std::string_view address) {
  std::string_view a = trim(address);
  if (a.empty()) return false;
  if (a.find('@') != std::string_view::npos || split_whitespace(a).size() > 1) return false;
  // Text made only of digits, dots, slashes and colons is refused when it has a colon: "1:103/705"
  // gives false, "123/45" true. One other character, as in "VERT/ABC", makes it a route.
  bool fido_chars_only = true;
  for (char c : a)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '/' || c == ':')) fido_chars_only = false;
  if (!fido_chars_only) return true;
  return a.find(':') == std::string_view::npos;
}

std::string unix_seconds_text() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is written as 0.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(now).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

}  // namespace qwk
