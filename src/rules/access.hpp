// Access strings: short expressions such as "LEVEL 60 AND NOT FLAG B" or
// "$L60 $FA | SYSOP" that say who may use something. The text is cut into
// tokens, parsed into an AccessExpr and evaluated against an AccessCtx (the
// user and the connection facts). Nothing is cached: every check parses the
// text afresh, so an edited setting takes effect at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"

namespace kestrove {

// ---- Language -----------------------------------------------------------------

// The keywords. Every key up to Downloads needs a value; the rest stand alone.
// Never is what every recognised but unsupported keyword becomes.
enum class AccessKey : uint8_t {
  Level, Age, Sex, Flag, Exempt, Rest, Credit, Day, Time, Node, User, Pcr, Udr, Udfr,
  Expire, LastOn, TimeLeft, TimeUsed, Random, Cols, Rows, Calls, Posts, Uploads, Downloads,
  Ansi, Utf8, Sysop, Guest, Expert, Local, Unix, Windows, Ssh, Telnet, Rlogin, Never,
};

bool access_key_needs_value(AccessKey k);
// The key as error texts name it: "Level", "Flag(2)", "TimeLeft".
std::string access_key_name(AccessKey k, uint8_t set = 0);

struct AccessToken {
  enum class Kind : uint8_t { Open, Close, And, Or, Not, Eq, Key, Word };
  Kind kind = Kind::Word;
  AccessKey key = AccessKey::Level;  // for Key
  uint8_t set = 0;                   // flag set 0-3 of a Key (0 for all but Flag)
  std::string word;                  // for Word, in upper case
  bool operator==(const AccessToken&) const = default;
};

// "Open", "Close", ... as the parser's errors name a token.
std::string_view access_token_name(AccessToken::Kind k);

struct AccessValue {
  enum class Kind : uint8_t { None, Num, Word };
  Kind kind = Kind::None;
  int64_t num = 0;   // for Num
  std::string word;  // for Word, in upper case
  bool operator==(const AccessValue&) const = default;
};

// One comparison. `exact` means an EQUAL stood before the value.
struct AccessCmp {
  AccessValue value;
  AccessKey key = AccessKey::Level;
  uint8_t set = 0;
  bool exact = false;
  bool operator==(const AccessCmp&) const = default;
};

// The parsed tree. And has at least one child, Or at least two, Not one.
struct AccessExpr {
  enum class Kind : uint8_t { Cmp, And, Or, Not };
  Kind kind = Kind::Cmp;
  AccessCmp cmp;                     // for Cmp
  std::vector<AccessExpr> children;  // the operands of And and Or, the one of Not
  bool operator==(const AccessExpr&) const = default;
};

// The tree as a short text for logs and tests: and(Level 60, not(Flag(0) "B")),
// with "=" in place of the space for an exact comparison.
std::string debug_text(const AccessExpr& e);

// Either a tree or the reason the text does not parse.
struct AccessParseResult {
  std::optional<AccessExpr> expr;
  std::string error;  // set exactly when expr is empty
  explicit operator bool() const noexcept { return expr.has_value(); }
};

// Cuts the text into tokens; the error texts are those of access_parse.
struct AccessTokens {
  std::vector<AccessToken> tokens;
  std::string error;  // empty when the whole text was cut
};
AccessTokens access_tokenize(std::string_view text);

// The parser's state: the tokens, the next position, and the key (with its
// flag set) that a term without a keyword compares against.
struct AccessParser {
  std::vector<AccessToken> tokens;
  size_t pos = 0;
  AccessKey key = AccessKey::Level;
  uint8_t set = 0;
  std::string error;  // the first failure; parsing stops there
  unsigned depth = 0; // brackets open around the current position
};

// Parses a whole access string. Pure: no settings, no state between calls.
AccessParseResult access_parse(std::string_view text);
// Groups separated by OR up to a ")" (left in place) or the end. None on a
// failure, whose text is in parser.error.
std::optional<AccessExpr> access_parse_expr(AccessParser& p);
// One term. It always consumes at least one token or fails.
std::optional<AccessExpr> access_parse_term(AccessParser& p);

// What callers put before a parse error shown to the sysop.
inline constexpr std::string_view kAccessErrorPrefix = "That access string doesn't work: ";

// ---- Evaluation ---------------------------------------------------------------

// What an access string is tested against; borrowed for the test.
struct AccessCtx {
  // "Telnet", "RLogin", "SSH", "Web" in a caller session; "web", "ftp",
  // "qwk" or "local" outside one.
  std::string_view kind;
  int64_t minutes_left = 0;
  int64_t minutes_used = 0;
  const User* user = nullptr;  // never null in use; null tests as an empty record
  uint16_t node = 0;
  uint16_t cols = 80;
  uint16_t rows = 24;
  bool ansi = true;
  bool utf8 = false;
  bool expert = false;
};

// The context for a check made outside a caller session: node 0, 9999
// minutes left, 80 x 24 with ANSI and no UTF-8, expert from the user.
AccessCtx access_ctx_outside(const User& user, std::string_view kind);

// True when the string admits the context's user: an empty (or blank) string
// admits everyone; a string that does not parse admits only sysops.
bool access_allows(std::string_view access, const AccessCtx& ctx);
bool access_eval(const AccessExpr& e, const AccessCtx& ctx);

// The character letter comparisons use: a space for None, the last digit of
// a Num, the first character of a Word (a space for an empty one).
char access_value_char(const AccessValue& v);
// "12" or "12:30" as minutes since midnight (no range check); none when
// either part is not a whole decimal number.
std::optional<int64_t> access_time_minutes(std::string_view text);
// A number as it is, or SUN..SAT by the first three letters; none otherwise.
std::optional<int64_t> access_weekday(std::string_view text);

// The letter occurs in the text, ASCII letters compared without case.
bool flags_contain(std::string_view text, char32_t letter);
bool user_has_exemption(const User& u, char32_t letter);
// Never for a sysop (level 90 and up).
bool user_is_restricted(const User& u, char32_t letter);

// The level from which a user is a sysop.
inline constexpr uint8_t kSysopLevel = 90;

}  // namespace kestrove
