// FidoNet messages in memory: the body's control lines, AREA, SEEN-BY, PATH,
// Via, INTL, FMPT and TOPT taken apart and put together again, and the
// character sets and date texts the bodies and packets use.
//
// Byte data is held in std::string (raw bytes); text is UTF-8.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/address.hpp"

namespace ftn {

// ---------------------------------------------------------------------------
// Character sets

enum class FtnCharset : std::uint8_t { Cp437 = 0, Utf8 = 1, Latin1 = 2, Ascii = 3 };

// A CHRS or CHARSET value to a charset; only its first word counts.
FtnCharset parse_charset_name(std::string_view value);
// What follows "CHRS: " for the charset ("CP437 2", "UTF-8 4", ...).
std::string_view charset_chrs_text(FtnCharset cs) noexcept;

std::string decode_text(std::string_view bytes, FtnCharset cs);
std::string encode_text(std::string_view text, FtnCharset cs);
std::string cp437_decode(std::string_view bytes);
std::string cp437_encode(std::string_view text);
std::string latin1_encode(std::string_view text);
std::optional<std::uint8_t> cp437_encode_char(char32_t c) noexcept;
// True when every character of the text has a CP437 byte.
bool fits_cp437(std::string_view text);

// ---------------------------------------------------------------------------
// Dates

// A calendar date and time of day in whole seconds, without a time zone.
struct LocalDateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1 to 12
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;

  auto operator<=>(const LocalDateTime&) const = default;
};

bool is_valid_date(std::int64_t year, std::int64_t month, std::int64_t day) noexcept;
// The local date and time of a Unix time, in the process's time zone.
LocalDateTime local_date_time_from_unix(std::int64_t unix_secs);
LocalDateTime local_date_time_now();
// The seconds since 1970 of the date and time read as if it were UTC.
std::int64_t date_time_as_utc_seconds(const LocalDateTime& t) noexcept;
// The reverse: the calendar date and time of seconds since 1970, no zone.
LocalDateTime date_time_from_utc_seconds(std::int64_t secs) noexcept;
// Whether seconds since 1970 name a date of the years -262144 to 262143, the
// span a stored date may take; outside it the conversions above overflow.
bool utc_seconds_in_range(std::int64_t secs) noexcept;
// 0 = Sunday ... 6 = Saturday.
unsigned weekday_of(const LocalDateTime& t) noexcept;

// "05 Mar 24  09:07:02"
std::optional<LocalDateTime> ftn_parse_date(std::string_view text);
std::string ftn_format_date(const LocalDateTime& t);
// A TZUTC value ("0200", "-0130") to seconds east of UTC; 0 when unreadable.
std::int64_t tzutc_offset(std::string_view value);

// ---------------------------------------------------------------------------
// Messages

struct NetNode {
  std::uint16_t net = 0;
  std::uint16_t node = 0;

  auto operator<=>(const NetNode&) const = default;
};

struct FtnMessage {
  std::string from;
  std::string to;
  std::string subject;
  std::string date;                  // the packed-message date text
  std::vector<std::string> kludges;  // control lines without the Ctrl-A
  std::string text;                  // lines joined by LF, no trailing blank lines
  std::vector<NetNode> seen_by;
  std::vector<NetNode> path;
  std::vector<std::string> via;
  std::optional<std::string> area;  // absent for netmail
  FtnAddress orig;
  FtnAddress dest;
  std::uint16_t attr = 0;
  std::uint16_t cost = 0;
  FtnCharset charset = FtnCharset::Cp437;

  bool operator==(const FtnMessage&) const = default;
};

// The value of a control line for a keyword ("MSGID: 2:5020/1 abcd" gives
// "2:5020/1 abcd" for "MSGID"); none when the line does not carry it.
std::optional<std::string> kludge_value(std::string_view line, std::string_view keyword);

// Fills kludges, text, seen_by, path, via, area and charset from the raw body
// and corrects orig and dest; returns the charset found.
FtnCharset parse_message_body(FtnMessage& msg, std::string_view body);
// The raw body in the charset, without the terminating NUL.
std::string build_message_body(const FtnMessage& msg, FtnCharset cs);
// The same, appended to buf.
void append_message_body(std::string& buf, const FtnMessage& msg, FtnCharset cs);
// Appends the line encoded in the charset and one CR.
void push_encoded_line(std::string& buf, FtnCharset cs, std::string_view line);

// The address in the first " * Origin:" line of the text.
std::optional<FtnAddress> origin_line_address(std::string_view text);
bool message_needs_utf8(const FtnMessage& msg);

std::optional<std::string> msgid(const FtnMessage& msg);
std::optional<std::string> reply(const FtnMessage& msg);
std::optional<std::string> kludge(const FtnMessage& msg, std::string_view keyword);

// Appends, sorts by net then node and drops repeats.
void add_seen_by(FtnMessage& msg, const std::vector<NetNode>& nodes);
// Appends unless the last entry is the same.
void add_path(FtnMessage& msg, NetNode node);
// Appends the entries read from the words of a SEEN-BY or PATH line.
void parse_net_node_list(std::string_view words, std::vector<NetNode>& list);
// The lines of a SEEN-BY or PATH block, each at most 79 characters.
std::vector<std::string> format_net_node_lines(std::string_view prefix,
                                               const std::vector<NetNode>& nodes);

// True when the message is older than max_age_days (0: no limit) at now_unix.
bool message_too_old(std::uint32_t max_age_days, const FtnMessage& msg, std::int64_t now_unix);

}  // namespace ftn
