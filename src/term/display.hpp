// Screens: finding screen files by name in the screen folders, preparing
// their bytes, the @-codes inside them with their values and padding, the
// date and time texts those values use, and playing a screen to the caller
// with paging, @X and pipe colour codes.
//
// What the display needs of the caller's session it reads through
// `ScreenCaller`, which the session implements; `ScreenCallerRecord` is a
// plain filled-in one for tests and for places without a session. The
// display reads no database: the codes whose values the database holds
// come through `StoredAtCodes`, which the session fills.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "db/records.hpp"

namespace kestrove {

struct Term;

// ---------------------------------------------------------------------------
// The @-codes whose values the database holds

// (name, argument) of a code, both in ASCII upper case.
using AtCodeKey = std::pair<std::string, std::string>;

// The codes whose values are kept in the database (counts, statistics, the
// caller's switches), read for the display by the layer that holds the
// database (session/db_atcodes.hpp). A screen asks for all of its codes at
// once, before it is drawn.
class StoredAtCodes {
 public:
  virtual ~StoredAtCodes() = default;
  // Whether the code's value is read here.
  virtual bool holds(std::string_view name, std::string_view arg) const = 0;
  // The values of `codes` (each one it holds) for the user, in their order,
  // read off the loop thread. A value that cannot be read is logged and
  // comes back empty.
  virtual boost::asio::awaitable<std::vector<std::optional<std::string>>> read(
      std::vector<AtCodeKey> codes, int64_t user_id) const = 0;
};

// ---------------------------------------------------------------------------
// The caller, as the screens see it

class ScreenCaller {
 public:
  virtual ~ScreenCaller() = default;

  virtual Term& term() = 0;
  virtual const Term& term() const = 0;
  virtual const Config& settings() const = 0;
  // The settings as a handle that a job on the blocking pool may keep while
  // it looks at the disk (the call can end meanwhile); a copy unless the
  // caller holds them shared.
  virtual std::shared_ptr<const Config> settings_handle() const { return std::make_shared<const Config>(settings()); }
  // The reader of the codes whose values the database holds; none where
  // there is no database (those codes then show as no code).
  virtual const StoredAtCodes* stored_at_codes() const { return nullptr; }
  // The caller's record; id 0 until the caller has logged on.
  virtual const User& user() const = 0;
  virtual uint16_t node() const = 0;
  // "Telnet", "RLogin", "SSH" or "Web".
  virtual std::string_view via() const = 0;
  // The caller's IP address, without the port.
  virtual std::string_view peer_address() const = 0;
  // The terminal type the connection reported; empty when none.
  virtual std::string_view term_type() const = 0;
  // When the call began (the start of minutes on and time left).
  virtual Clock::steady_point logon_at() const = 0;
  // The caller's last call before this one (Unix seconds).
  virtual int64_t prev_last_on() const = 0;
  // Seconds left for this call.
  virtual int64_t seconds_left() const = 0;
  // The minutes the caller may be on today: the record's allowance unless
  // the caller's time is not limited.
  virtual int64_t minutes_per_day() const { return user().minutes_per_day; }
  // Current message group, area in that group, file area (indexes into the
  // settings' lists; out of range means none).
  virtual size_t area_group() const = 0;
  virtual size_t area_index() const = 0;
  virtual size_t file_area_index() const = 0;
  // The message being read, or none.
  virtual const Msg* current_msg() const = 0;
  // The door-section text the door menu was last opened with in this call.
  virtual std::string_view door_menu_text() const = 0;
  // The server's uptime text ("45m", "2.5h", "3.2d").
  virtual std::string uptime_text() const = 0;
  // The nodes there are: the node table's size, at least one even for
  // [bbs] nodes = 0, and the count at start whatever a reload says.
  virtual uint16_t node_count() const { return std::max<uint16_t>(settings().main.bbs.nodes, 1); }
  // The value of an @-code a feature provides (upper-case name and
  // argument), asked after the built-in codes; none when no feature has it.
  virtual std::optional<std::string> feature_at_code(std::string_view name, std::string_view arg) const {
    (void)name;
    (void)arg;
    return std::nullopt;
  }
};

// A caller whose values are plain fields.
class ScreenCallerRecord : public ScreenCaller {
 public:
  ScreenCallerRecord(Term& term, const Config& settings) : term_(&term), settings_(&settings) {}

  const StoredAtCodes* stored_codes = nullptr;
  User account;
  uint16_t node_number = 1;
  std::string connection = "Telnet";
  std::string address = "127.0.0.1";
  std::string terminal_type;
  Clock::steady_point logon_time{};
  int64_t previous_last_on = 0;
  int64_t secs_left = 3600;
  size_t group = 0;
  size_t area = 0;
  size_t file_area = 0;
  std::optional<Msg> message;
  std::string door_menu;
  std::string uptime = "0m";

  Term& term() override { return *term_; }
  const Term& term() const override { return *term_; }
  const Config& settings() const override { return *settings_; }
  const StoredAtCodes* stored_at_codes() const override { return stored_codes; }
  const User& user() const override { return account; }
  uint16_t node() const override { return node_number; }
  std::string_view via() const override { return connection; }
  std::string_view peer_address() const override { return address; }
  std::string_view term_type() const override { return terminal_type; }
  Clock::steady_point logon_at() const override { return logon_time; }
  int64_t prev_last_on() const override { return previous_last_on; }
  int64_t seconds_left() const override { return secs_left; }
  size_t area_group() const override { return group; }
  size_t area_index() const override { return area; }
  size_t file_area_index() const override { return file_area; }
  const Msg* current_msg() const override { return message ? &*message : nullptr; }
  std::string_view door_menu_text() const override { return door_menu; }
  std::string uptime_text() const override { return uptime; }

 private:
  Term* term_;
  const Config* settings_;
};

// ---------------------------------------------------------------------------
// Screen files

// The screen file kinds, in search order.
inline constexpr std::array<std::string_view, 6> SCREEN_EXTENSIONS = {"msg", "ans", "asc",
                                                                      "pcb", "pip", "txt"};

// The screens folder, the active theme's screens folder (when it has one),
// the text folder. Read afresh at every call, like every lookup here.
std::vector<std::filesystem::path> screen_folders(const Config& settings);

// The screen file for a caller: `name` is a path without extension such as
// "menu/main"; the caller's terminal width picks ".40col" variants.
std::optional<std::filesystem::path> find_screen(const ScreenCaller& caller, std::string_view name);
// The same with the width given.
std::optional<std::filesystem::path> find_screen(const Config& settings, std::string_view name,
                                                 uint16_t cols);
// A screen where no caller is at hand: every folder in order, the name as
// given, as for an 80-column terminal.
std::optional<std::filesystem::path> find_screen_in_folders(const Config& settings,
                                                            std::string_view name);
// The screen in one folder. A name that is absolute or holds a ".." part
// names no screen, so no lookup leaves its folder.
std::optional<std::filesystem::path> find_screen_in_folder(const std::filesystem::path& folder,
                                                           std::string_view name, uint16_t cols);
// Whether a folder entry is a candidate for the random pick of `pattern`
// (a file name holding one "*").
bool screen_pattern_matches(const std::filesystem::path& entry, std::string_view pattern);

// A screen file's bytes made ready for the terminal: cut at the first
// Ctrl-Z, UTF-8 turned into CP437, every bare LF given a CR. Never fails.
std::string decode_screen_bytes(std::string_view bytes);

// ---------------------------------------------------------------------------
// @-codes

struct AtCodeAction {
  enum Kind { Text, Include, SysopOnly, ClearScreen, Pause, PagingOff, PagingOn, Nothing };
  Kind kind = Nothing;
  std::string text;             // Text: UTF-8
  std::filesystem::path path;   // Include
  bool operator==(const AtCodeAction&) const = default;
};

// What the code between two "@" stands for; none when it is no code.
// `token_width` counts the whole token with both "@"; `folder` is the folder
// of the screen being shown (none for text that is not from a file).
//
// The codes the caller's `StoredAtCodes` holds take their values from
// `db_values` (read beforehand off the loop thread, see stored_at_codes_in);
// without it, or when a code is missing there, such a code shows as no code.
using AtCodeDbValues = std::map<AtCodeKey, std::optional<std::string>>;
std::optional<AtCodeAction> classify_at_code(const ScreenCaller& caller, std::string_view code,
                                             size_t token_width,
                                             const std::optional<std::filesystem::path>& folder,
                                             const AtCodeDbValues* db_values = nullptr);
// Whether the code includes a screen (INCLUDE:, MENU:, TYPE:).
bool is_include_code(std::string_view code);
// classify_at_code's answer for such a code with the caller's settings and
// width: the screen it includes, found on the disk, or nothing. The display
// awaits it on the blocking pool.
AtCodeAction include_code_action(const Config& settings, uint16_t cols, std::string_view code,
                                 const std::optional<std::filesystem::path>& folder);
// The (name, argument) of a value code in upper case, as classify_at_code
// splits it; none for includes, commands and the like.
std::optional<std::pair<std::string, std::string>> at_code_name_arg(std::string_view code);
// The value codes of `text` that `stored` holds, each once.
std::vector<AtCodeKey> stored_at_codes_in(std::string_view text, const StoredAtCodes& stored);
// (the code without its dash-form suffix, the suffix) as in "BBS-C39".
std::pair<std::string, std::string> split_at_code_suffix(std::string_view code);
// Pads or cuts a value to the width a suffix ("-L10", "-R", "-C###") asks
// for; a suffix without a number takes the token's width.
std::string pad_at_value(std::string_view value, std::string_view suffix, size_t token_width);
// The widest a modifier pads or cuts to: past any screen.
inline constexpr size_t kMaxPadWidth = 500;
// "1234567" gives "1,234,567"; anything but an optional "-" and digits is
// returned unchanged.
std::string group_thousands(std::string_view text);

// ---------------------------------------------------------------------------
// @-code values (names and arguments in ASCII upper case)

// The codes that take an argument.
std::optional<std::string> expand_argument_at_code(const ScreenCaller& caller,
                                                   std::string_view name, std::string_view arg);
// The fixed codes, the caller's and the system's, and the message codes.
std::optional<std::string> expand_at_code(const ScreenCaller& caller, std::string_view name);

// ---------------------------------------------------------------------------
// Date and time texts

// "%a %b %d %Y %H:%M:%S" of the time moved by the offset (minutes; ignored
// unless within a day). Empty for a time no calendar holds.
std::string format_datetime_long(int64_t unix_secs, int32_t offset_minutes);
// "5 minutes ago", "1.5 hours ago", "3.0 days ago", "2 months ago".
std::string format_time_ago(int64_t unix_secs);
// "UTC", "UTC+0100", "UTC-0530".
std::string format_utc_offset(int32_t offset_minutes);
// [bbs] timezone_name, else the local zone's current offset ("+01:00").
std::string timezone_label(const Config& settings);
// "01:00"; hours take more digits when needed ("100:00").
std::string format_hours_minutes(int64_t minutes);
// "1 day 1 hour", "2 minutes", "0 minutes".
std::string format_minutes_words(int64_t minutes);
// The sender's name, with " (address)" when the message came over a network.
std::string format_msg_sender(const Msg& m);
// The recipient, the same way.
std::string format_msg_recipient(const Msg& m);

// ---------------------------------------------------------------------------
// Showing screens

// Where a shown file came from. A caller's own files (uploads, messages
// saved as files) are shown without @-code actions or values: their tokens
// stay as written, so they cannot include other files, pause or hide text.
enum class ScreenTrust { Sysop, Caller };

// Finds the screen and shows it; false when there is no such screen, and
// when the one found cannot be read (the reason goes to the log), so the
// caller's own text can stand in for it.
boost::asio::awaitable<bool> show_screen(ScreenCaller& caller, std::string name);
// Shows one file. A file that does not exist shows nothing; nor does one
// that exists but cannot be read (the reason goes to the log).
boost::asio::awaitable<void> show_screen_file(ScreenCaller& caller, std::filesystem::path path,
                                              ScreenTrust trust = ScreenTrust::Sysop);
// Plays decoded screen text: @-codes, @X colours, pipe colours when
// `pipe_codes`. `folder` is the folder of the file shown (for includes).
boost::asio::awaitable<void> display_screen_text(ScreenCaller& caller, std::string_view text,
                                                 std::optional<std::filesystem::path> folder,
                                                 bool pipe_codes,
                                                 ScreenTrust trust = ScreenTrust::Sysop);
// Prints plain screen bytes unless `hidden`.
boost::asio::awaitable<void> display_print_segment(ScreenCaller& caller, std::string_view bytes,
                                                   bool hidden);

// Screens included by @-codes nest at most this deep; deeper includes (a
// screen that includes itself) show nothing.
inline constexpr int kMaxIncludeDepth = 8;

}  // namespace kestrove
