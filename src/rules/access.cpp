/*
 * Decides whether a user may pass an access string such as "LEVEL 50 AND NOT GUEST". The text is
 * split into tokens, a recursive parser turns them into a tree of comparisons joined by And, Or
 * and Not, and the evaluator walks that tree against a user and a session context. The parser
 * carries the last key and flag set from one term to the next, so the order of terms matters. A
 * blank string lets everyone in, while one that does not parse admits sysops only.
 */
#include "rules/access.hpp"
#include "rules/users/guest.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/saturate.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"

namespace kestrove {

namespace {

using Kind = AccessToken::Kind;

// Brackets deeper than this are refused, so a hostile string cannot run the
// recursive parser (or the evaluator after it) out of stack.
constexpr unsigned kMaxDepth = 64;

// A keyword and what it stands for. The set is zero-based and matters only for Flag: FLAG and
// FLAG1 both give 0, FLAG4 gives 3. Words mapped to Never are still recognised, so they become
// conditions that evaluate to false instead of being taken as a value for the key before them.
struct KeyWord {
  std::string_view word;
  AccessKey key;
  uint8_t set;
};

// Sorted by word for the binary search; the longest word has 9 letters.
constexpr auto kKeyWords = [] {
  auto t = std::to_array<KeyWord>({
      {"ACTIVE", AccessKey::Never, 0},   {"AGE", AccessKey::Age, 0},
      {"ANSI", AccessKey::Ansi, 0},      {"ASCII", AccessKey::Never, 0},
      {"BPS", AccessKey::Never, 0},      {"CALLS", AccessKey::Calls, 0},
      {"COLS", AccessKey::Cols, 0},      {"CREDIT", AccessKey::Credit, 0},
      {"CREDITS", AccessKey::Credit, 0}, {"DAY", AccessKey::Day, 0},
      {"DELETED", AccessKey::Never, 0},  {"DIR", AccessKey::Never, 0},
      {"DLS", AccessKey::Downloads, 0},  {"DOS", AccessKey::Never, 0},
      {"EXEMPT", AccessKey::Exempt, 0},  {"EXPERT", AccessKey::Expert, 0},
      {"EXPIRE", AccessKey::Expire, 0},  {"FILE_CMDS", AccessKey::Never, 0},
      {"FLAG", AccessKey::Flag, 0},      {"FLAG1", AccessKey::Flag, 0},
      {"FLAG2", AccessKey::Flag, 1},     {"FLAG3", AccessKey::Flag, 2},
      {"FLAG4", AccessKey::Flag, 3},     {"GENDER", AccessKey::Sex, 0},
      {"GROUP", AccessKey::Never, 0},    {"GUEST", AccessKey::Guest, 0},
      {"HOST", AccessKey::Never, 0},     {"INACTIVE", AccessKey::Never, 0},
      {"IP", AccessKey::Never, 0},       {"LASTON", AccessKey::LastOn, 0},
      {"LEVEL", AccessKey::Level, 0},    {"LIB", AccessKey::Never, 0},
      {"LOCAL", AccessKey::Local, 0},    {"LOGONS", AccessKey::Calls, 0},
      {"MAIN_CMDS", AccessKey::Never, 0}, {"MOUSE", AccessKey::Never, 0},
      {"NAME", AccessKey::Never, 0},     {"NODE", AccessKey::Node, 0},
      {"OS2", AccessKey::Never, 0},      {"PCR", AccessKey::Pcr, 0},
      {"PETSCII", AccessKey::Never, 0},  {"POSTS", AccessKey::Posts, 0},
      {"PROT", AccessKey::Never, 0},     {"QUIET", AccessKey::Never, 0},
      {"RANDOM", AccessKey::Random, 0},  {"REMOTE", AccessKey::Never, 0},
      {"REST", AccessKey::Rest, 0},      {"RESTRICT", AccessKey::Rest, 0},
      {"RIP", AccessKey::Never, 0},      {"RLOGIN", AccessKey::Rlogin, 0},
      {"ROWS", AccessKey::Rows, 0},      {"SEX", AccessKey::Sex, 0},
      {"SHELL", AccessKey::Never, 0},    {"SSH", AccessKey::Ssh, 0},
      {"SUB", AccessKey::Never, 0},      {"SYSOP", AccessKey::Sysop, 0},
      {"TELNET", AccessKey::Telnet, 0},  {"TIME", AccessKey::Time, 0},
      {"TLEFT", AccessKey::TimeLeft, 0}, {"TUSED", AccessKey::TimeUsed, 0},
      {"UDFR", AccessKey::Udfr, 0},      {"UDR", AccessKey::Udr, 0},
      {"ULS", AccessKey::Uploads, 0},    {"UNIX", AccessKey::Unix, 0},
      {"USER", AccessKey::User, 0},      {"UTF8", AccessKey::Utf8, 0},
      {"WIN32", AccessKey::Windows, 0},  {"WINDOWS", AccessKey::Windows, 0},
      {"WIP", AccessKey::Never, 0},
  });
  std::sort(t.begin(), t.end(), [](const KeyWord& a, const KeyWord& b) { return a.word < b.word; });
  return t;
}();

// The search stops at the first entry not below the word, so the equality test is what rejects a
// near miss: LEV lands on LEVEL and gives null. The word must already be in upper case.
const KeyWord* find_keyword(std::string_view upper) {
  auto it = std::lower_bound(kKeyWords.begin(), kKeyWords.end(), upper,
                             [](const KeyWord& k, std::string_view w) { return k.word < w; });
  return it != kKeyWords.end() && it->word == upper ? &*it : nullptr;
}

// The key of "$" and a letter (or "["); every other character is Never.
AccessKey dollar_key(char32_t c) {
  if (c >= 'a' && c <= 'z') c -= 32;
  switch (c) {
    case 'L': return AccessKey::Level;
    case 'A': return AccessKey::Age;
    case 'S': return AccessKey::Sex;
    case 'F': return AccessKey::Flag;
    case 'X': return AccessKey::Exempt;
    case 'Z': return AccessKey::Rest;
    case 'C': return AccessKey::Credit;
    case 'W': return AccessKey::Day;
    case 'T': return AccessKey::Time;
    case 'N': return AccessKey::Node;
    case 'U': return AccessKey::User;
    case 'P': return AccessKey::Pcr;
    case 'K': return AccessKey::Udr;
    case 'D': return AccessKey::Udfr;
    case 'E': return AccessKey::Expire;
    case 'Y': return AccessKey::LastOn;
    case 'R': return AccessKey::TimeLeft;
    case 'O': return AccessKey::TimeUsed;
    case 'Q': return AccessKey::Random;
    case '[': return AccessKey::Ansi;
    case 'G': return AccessKey::Local;
    default: return AccessKey::Never;  // B, H, I, J, M, V and non-letters
  }
}

bool ascii_alpha(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// A whole decimal number, optionally signed; a number too large for 64 bits
// is held at the nearest end of the range rather than read as no number, so
// "LEVEL 99999999999999999999" stays the strictest test instead of none.
std::optional<int64_t> read_decimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  bool big = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past this limit v * 10 + 9 could wrap, so v stops growing, but the loop goes on because a
    // later non-digit must still make the text no number.
    if (v > (UINT64_MAX - 9) / 10) big = true;
    else v = v * 10 + uint64_t(c - '0');
  }
  // Negating v - 1 and then taking one more reaches INT64_MIN without overflow: 5 gives -4 - 1 =
  // -5, and 2^63, which has no positive int64_t, comes out exact.
  if (neg) return (big || v > uint64_t(INT64_MAX) + 1) ? INT64_MIN : -int64_t(v - 1) - 1;
  return (big || v > uint64_t(INT64_MAX)) ? INT64_MAX : int64_t(v);
}

AccessValue read_value(std::string word) {
  AccessValue v;
  if (auto n = read_decimal(word); n && !word.empty() && ascii_digit(word[0])) {
    v.kind = AccessValue::Kind::Num;
    v.num = *n;
  } else {
    v.kind = AccessValue::Kind::Word;
    v.word = std::move(word);
  }
  return v;
}

AccessToken key_token(AccessKey k, uint8_t set) {
  AccessToken t;
  t.kind = Kind::Key;
  t.key = k;
  t.set = set;
  return t;
}

AccessToken word_token(std::string w) {
  AccessToken t;
  t.kind = Kind::Word;
  t.word = std::move(w);
  return t;
}

AccessExpr cmp_expr(AccessCmp c) {
  AccessExpr e;
  e.kind = AccessExpr::Kind::Cmp;
  e.cmp = std::move(c);
  return e;
}

AccessExpr wrap_not(AccessExpr e, bool negate) {
  if (!negate) return e;
  AccessExpr n;
  n.kind = AccessExpr::Kind::Not;
  n.children.push_back(std::move(e));
  return n;
}

const AccessToken* peek(const AccessParser& p) {
  return p.pos < p.tokens.size() ? &p.tokens[p.pos] : nullptr;
}

bool peek_is(const AccessParser& p, Kind k) {
  const AccessToken* t = peek(p);
  return t && t->kind == k;
}

// Only the first message is kept, so the innermost cause survives while the callers unwind.
// Returning nullopt lets a parse method fail in one statement.
std::nullopt_t fail(AccessParser& p, std::string text) {
  if (p.error.empty()) p.error = std::move(text);
  return std::nullopt;
}

}  // namespace

// Rests on the order of the enum: keys up to Downloads take a value, those after it do not. A new
// key must go on the right side of that line.
bool access_key_needs_value(AccessKey k) { return uint8_t(k) <= uint8_t(AccessKey::Downloads); }

std::string access_key_name(AccessKey k, uint8_t set) {
  // The names stand in enum order, because the key is the index. A key beyond the table reads as
  // Never, the last name.
  static constexpr std::array<std::string_view, 37> names = {
      "Level",    "Age",      "Sex",    "Flag",   "Exempt",    "Rest",   "Credit", "Day",
      "Time",     "Node",     "User",   "Pcr",    "Udr",       "Udfr",   "Expire", "LastOn",
      "TimeLeft", "TimeUsed", "Random", "Cols",   "Rows",      "Calls",  "Posts",  "Uploads",
      "Downloads", "Ansi",    "Utf8",   "Sysop",  "Guest",     "Expert", "Local",  "Unix",
      "Windows",  "Ssh",      "Telnet", "Rlogin", "Never"};
  std::string s(names[size_t(k) < names.size() ? size_t(k) : names.size() - 1]);
  if (k == AccessKey::Flag) s += "(" + std::to_string(unsigned(set)) + ")";
  return s;
}

std::string_view access_token_name(AccessToken::Kind k) {
  static constexpr std::array<std::string_view, 8> names = {"Open", "Close", "And", "Or",
                                                            "Not",  "Eq",    "Key", "Word"};
  return names[size_t(k)];
}

// Cuts the text into tokens in one pass; spaces, tabs and commas only separate. On an error the
// tokens found so far stay in the result, so a caller must look at the error first.
AccessTokens access_tokenize(std::string_view text) {
  AccessTokens out;
  auto& toks = out.tokens;
  auto simple = [&](Kind k) {
    AccessToken t;
    t.kind = k;
    toks.push_back(std::move(t));
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto b = static_cast<unsigned char>(text[pos]);
    char32_t c = b < 0x80 ? (++pos, char32_t(b)) : utf8_next(text, pos);
    switch (c) {
      case '\t': case ' ': case ',': continue;
      case '(': simple(Kind::Open); continue;
      case ')': simple(Kind::Close); continue;
      case '&': simple(Kind::And); continue;
      case '|': simple(Kind::Or); continue;
      case '!': simple(Kind::Not); continue;
      case '=': simple(Kind::Eq); continue;
      default: break;
    }
    if (c == '$') {
      if (pos >= text.size()) {
        out.error = "'$' at the end";
        return out;
      }
      auto nb = static_cast<unsigned char>(text[pos]);
      char32_t next = nb < 0x80 ? (++pos, char32_t(nb)) : utf8_next(text, pos);
      toks.push_back(key_token(dollar_key(next), 0));
      continue;
    }
    if (ascii_alpha(c) || c == '_') {
      while (pos < text.size() &&
             (ascii_alpha(char32_t(uint8_t(text[pos]))) || ascii_digit(char32_t(uint8_t(text[pos]))) ||
              text[pos] == '_'))
        ++pos;
      std::string name(text.substr(start, pos - start));
      for (char& ch : name) ch = ascii_upper(ch);
      if (name == "AND") { simple(Kind::And); continue; }
      if (name == "OR") { simple(Kind::Or); continue; }
      if (name == "NOT") { simple(Kind::Not); continue; }
      if (name == "EQUAL" || name == "EQUALS") { simple(Kind::Eq); continue; }
      // Lets "EQUAL TO 50" read as "= 50"; anywhere else TO is an ordinary word.
      if (name == "TO" && !toks.empty() && toks.back().kind == Kind::Eq) continue;
      const KeyWord* kw = nullptr;
      size_t len = std::min<size_t>(name.size(), 9);
      // A value may be stuck to its key, so the longest prefix that is a keyword wins and the rest
      // becomes a word. LEVEL50 fails at 7 and 6 letters, matches at 5 and leaves "50"; FLAG2A
      // gives flag set 1 and "A". Going from long to short keeps CREDITS from being read as CREDIT
      // and "S".
      for (; len >= 2 && !kw; --len) kw = find_keyword(std::string_view(name).substr(0, len));
      if (kw) {
        ++len;  // the loop stepped once past the length that matched
        toks.push_back(key_token(kw->key, kw->set));
        if (len < name.size()) toks.push_back(word_token(name.substr(len)));
      } else {
        toks.push_back(word_token(std::move(name)));
      }
      continue;
    }
    if (ascii_digit(c)) {
      // Letters and colons belong to the word too, so "18:30" and "2A" are each one token.
      while (pos < text.size() &&
             (ascii_alpha(char32_t(uint8_t(text[pos]))) || ascii_digit(char32_t(uint8_t(text[pos]))) ||
              text[pos] == ':'))
        ++pos;
      std::string w(text.substr(start, pos - start));
      for (char& ch : w) ch = ascii_upper(ch);
      toks.push_back(word_token(std::move(w)));
      continue;
    }
    out.error = "unexpected '" + utf8_encode(c) + "'";
    return out;
  }
  return out;
}

// Terms side by side or joined by AND form a group, and OR separates groups, so AND binds tighter.
// "LEVEL 50 AGE 18 OR SYSOP" gives or(and(Level 50, Age 18), and(Sysop)). A single group is
// returned without the outer Or. The method stops at a closing bracket and leaves it for its
// caller.
std::optional<AccessExpr> access_parse_expr(AccessParser& p) {
  std::vector<AccessExpr> groups;
  for (;;) {
    AccessExpr group;
    group.kind = AccessExpr::Kind::And;
    auto first = access_parse_term(p);
    if (!first) return std::nullopt;
    group.children.push_back(std::move(*first));
    for (;;) {
      const AccessToken* t = peek(p);
      if (!t || t->kind == Kind::Or || t->kind == Kind::Close) break;
      if (t->kind == Kind::And) {
        ++p.pos;
        // Said as what is missing, not as the key the next term would take.
        if (!peek(p)) return fail(p, "AND needs a condition after it");
      }
      auto term = access_parse_term(p);
      if (!term) return std::nullopt;
      group.children.push_back(std::move(*term));
    }
    groups.push_back(std::move(group));
    if (!peek_is(p, Kind::Or)) break;
    ++p.pos;
    if (!peek(p)) return fail(p, "OR needs a condition after it");
  }
  if (groups.size() == 1) return std::move(groups.front());
  AccessExpr any;
  any.kind = AccessExpr::Kind::Or;
  any.children = std::move(groups);
  return any;
}

// Reads one condition: optional NOTs, then either a bracketed expression or a key, its modifiers
// and a value. The key and flag set are remembered in the parser, so a term without a key reuses
// the last one, and "LEVEL 50 OR = 20" tests the level twice. A term that succeeds has consumed at
// least one token, which the loop in access_parse_expr relies on.
std::optional<AccessExpr> access_parse_term(AccessParser& p) {
  const size_t start = p.pos;
  bool negate = false;
  while (peek_is(p, Kind::Not)) {
    negate = !negate;
    ++p.pos;
  }
  if (peek_is(p, Kind::Open)) {
    ++p.pos;
    // 64 levels pass and the 65th is refused. A failed parse is not resumed, so the error returns
    // need not lower the depth again.
    if (++p.depth > kMaxDepth) return fail(p, "brackets nested too deeply");
    auto inner = access_parse_expr(p);
    if (!inner) return std::nullopt;
    if (!peek_is(p, Kind::Close)) return fail(p, "missing ')'");
    ++p.pos;
    --p.depth;
    return wrap_not(std::move(*inner), negate);
  }
  if (const AccessToken* t = peek(p); t && t->kind == Kind::Key) {
    p.key = t->key;
    p.set = t->set;
    ++p.pos;
  }
  bool exact = false;
  // NOT and = may come in any order between key and value: "AGE NOT = 21" and "AGE = NOT 21" both
  // give not(Age=21).
  for (const AccessToken* t = peek(p); t && (t->kind == Kind::Not || t->kind == Kind::Eq);
       t = peek(p)) {
    if (t->kind == Kind::Not) negate = !negate;
    else exact = true;
    ++p.pos;
  }
  AccessCmp cmp;
  cmp.key = p.key;
  cmp.set = p.key == AccessKey::Flag ? p.set : 0;
  cmp.exact = exact;
  if (!access_key_needs_value(p.key)) {
    // A term that took nothing would leave the group loop where it was and
    // make it spin; a word after a key without a value is refused instead.
    if (p.pos == start) {
      const AccessToken* t = peek(p);
      if (!t) return fail(p, "unexpected end");
      if (t->kind == Kind::Word) return fail(p, access_key_name(p.key, p.set) + " takes no value");
      return fail(p, "unexpected " + std::string(access_token_name(t->kind)));
    }
    return wrap_not(cmp_expr(std::move(cmp)), negate);
  }
  const AccessToken* vt = peek(p);
  if (!vt || vt->kind != Kind::Word) return fail(p, access_key_name(p.key, p.set) + " needs a value");
  std::string word = vt->word;
  ++p.pos;

  // A time stays text even when it is all digits, because a bare hour and "HH:MM" are told apart
  // only when it is evaluated.
  if (p.key == AccessKey::Time) {
    cmp.value.kind = AccessValue::Kind::Word;
    cmp.value.word = std::move(word);
    return wrap_not(cmp_expr(std::move(cmp)), negate);
  }
  if (p.key != AccessKey::Flag) {
    cmp.value = read_value(std::move(word));
    return wrap_not(cmp_expr(std::move(cmp)), negate);
  }

  // A flag value: "2 A" reads as "2A"; a leading 1-4 picks the flag set.
  if (word.size() == 1 && ascii_digit(char32_t(uint8_t(word[0])))) {
    while (peek_is(p, Kind::Not)) {
      negate = !negate;
      ++p.pos;
    }
    if (const AccessToken* t = peek(p); t && t->kind == Kind::Word) {
      word += t->word;
      ++p.pos;
    }
  }
  // The digit is one-based in the text and zero-based in p.set, which later flag terms without a
  // FLAG keyword keep using: "FLAG 3B C" tests B and then C, both in set 2.
  if (!word.empty() && word[0] >= '1' && word[0] <= '4') {
    p.set = uint8_t(word[0] - '1');
    word.erase(0, 1);
  }
  cmp.set = p.set;
  if (word.size() <= 1) {
    cmp.value = read_value(std::move(word));
    return wrap_not(cmp_expr(std::move(cmp)), negate);
  }
  // Several letters must all be held, and a NOT covers the group as a whole: "NOT FLAG AB" is true
  // as soon as one of the two is absent.
  AccessExpr all;
  all.kind = AccessExpr::Kind::And;
  all.children.reserve(word.size());
  for (char ch : word) {
    AccessCmp one = cmp;
    one.value = read_value(std::string(1, ch));
    all.children.push_back(cmp_expr(std::move(one)));
  }
  return wrap_not(std::move(all), negate);
}

AccessParseResult access_parse(std::string_view text) {
  AccessParseResult r;
  AccessTokens toks = access_tokenize(text);
  if (!toks.error.empty()) {
    r.error = std::move(toks.error);
    return r;
  }
  AccessParser p;
  p.tokens = std::move(toks.tokens);
  auto e = access_parse_expr(p);
  if (!e) {
    r.error = p.error.empty() ? std::string("unexpected end") : std::move(p.error);
    return r;
  }
  // Leftover tokens mean the expression ended early, as at the stray bracket in "LEVEL 50)", which
  // gives "unexpected Close".
  if (const AccessToken* t = peek(p)) {
    r.error = "unexpected " + std::string(access_token_name(t->kind));
    return r;
  }
  r.expr = std::move(*e);
  return r;
}

// Writes the tree as text. A minimum shows a space, an exact test "=", and word values are quoted,
// so "LEVEL=50" becomes and(Level=50).
std::string debug_text(const AccessExpr& e) {
  switch (e.kind) {
    case AccessExpr::Kind::Cmp: {
      std::string s = access_key_name(e.cmp.key, e.cmp.set);
      const AccessValue& v = e.cmp.value;
      if (v.kind == AccessValue::Kind::None) return e.cmp.exact ? s + "=" : s;
      s += e.cmp.exact ? "=" : " ";
      if (v.kind == AccessValue::Kind::Num) s += std::to_string(v.num);
      else s += "\"" + v.word + "\"";
      return s;
    }
    case AccessExpr::Kind::Not: return "not(" + debug_text(e.children.front()) + ")";
    case AccessExpr::Kind::And:
    case AccessExpr::Kind::Or: {
      std::string s = e.kind == AccessExpr::Kind::And ? "and(" : "or(";
      for (size_t i = 0; i < e.children.size(); ++i) {
        if (i) s += ", ";
        s += debug_text(e.children[i]);
      }
      return s + ")";
    }
  }
  return {};
}

// ---- Evaluation ---------------------------------------------------------------

namespace {

// part * 100 / whole, at most 100.
int64_t ratio(int64_t part, int64_t whole) {
  // The whole must be above 0, which the callers test first. The saturating product keeps a huge
  // count from wrapping; 30 of 40 gives 75.
  return std::min<int64_t>(sat_mul(part, 100) / whole, 100);
}

std::tm local_now() {
  std::time_t t = static_cast<std::time_t>(now_unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

int64_t num_of(const AccessValue& v) {
  if (v.kind == AccessValue::Kind::Num) return v.num;
  if (v.kind == AccessValue::Kind::Word) return read_decimal(v.word).value_or(0);
  return 0;
}

// A plain value is a minimum and "=" asks for equality: LEVEL 50 passes 50 and up, LEVEL = 50 only
// 50. A word that is no number counts as 0.
bool compare(int64_t computed, const AccessCmp& c) {
  int64_t want = num_of(c.value);
  return c.exact ? computed == want : computed >= want;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Whole years from a "YYYY-MM-DD" birth date to today; 0 when unreadable.
int64_t age_years(std::string_view birth, const std::tm& today) {
  size_t d1 = birth.find('-');
  if (d1 == std::string_view::npos) return 0;
  size_t d2 = birth.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return 0;
  std::string_view ys = birth.substr(0, d1), ms = birth.substr(d1 + 1, d2 - d1 - 1),
                   ds = birth.substr(d2 + 1);
  if (!all_digits(ys) || ys.size() > 6 || !all_digits(ms) || ms.size() > 2 || !all_digits(ds) ||
      ds.size() > 2)
    return 0;
  int y = std::stoi(std::string(ys)), m = std::stoi(std::string(ms)), d = std::stoi(std::string(ds));
  static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > mdays[m - 1]) return 0;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return 0;
  int64_t years = int64_t(today.tm_year) + 1900 - y;
  int tm_m = today.tm_mon + 1, tm_d = today.tm_mday;
  // The birthday has not come yet this year: born 2000-06-15, on 2024-06-14 this gives 23, not 24.
  if (tm_m < m || (tm_m == m && tm_d < d)) --years;
  return years < 0 ? 0 : years;
}

bool kind_is(std::string_view kind, std::string_view want) { return ascii_iequals(kind, want); }

const User& empty_user() {
  static const User u{};
  return u;
}

// Tests one comparison. Account values come from the user, or from a default User when the context
// has none, and session values from the context. A day or time that cannot be read fails the test.
bool eval_cmp(const AccessCmp& c, const AccessCtx& ctx) {
  const User& u = ctx.user ? *ctx.user : empty_user();
  switch (c.key) {
    case AccessKey::Level: return compare(u.level, c);
    case AccessKey::Age: return compare(age_years(u.birth, local_now()), c);
    case AccessKey::Sex:
      return !u.gender.empty() &&
             ascii_lower(u.gender[0]) == ascii_lower(access_value_char(c.value));
    case AccessKey::Flag:
      return flags_contain(u.flags[c.set & 3], char32_t(uint8_t(access_value_char(c.value))));
    case AccessKey::Exempt:
      return flags_contain(u.exempt, char32_t(uint8_t(access_value_char(c.value))));
    case AccessKey::Rest:
      return flags_contain(u.restrict, char32_t(uint8_t(access_value_char(c.value))));
    // The value is in units of 1024 credits, so CREDIT 10 needs 10240.
    case AccessKey::Credit: return compare(u.credits / 1024, c);
    // Sunday is 0, so without "=" a day means that day to the end of the week: DAY FRI holds on
    // Friday and Saturday.
    case AccessKey::Day: {
      std::optional<int64_t> want;
      if (c.value.kind == AccessValue::Kind::Num) want = c.value.num;
      else if (c.value.kind == AccessValue::Kind::Word) want = access_weekday(c.value.word);
      if (!want) return false;
      int64_t today = local_now().tm_wday;
      return c.exact ? today == *want : today >= *want;
    }
    case AccessKey::Time: {
      std::optional<int64_t> want;
      if (c.value.kind == AccessValue::Kind::Word) want = access_time_minutes(c.value.word);
      else if (c.value.kind == AccessValue::Kind::Num) want = access_time_minutes(std::to_string(c.value.num));
      if (!want) return false;
      std::tm tm = local_now();
      // Minutes since local midnight; TIME 18:30 holds from 1110 up to 1439, the day's last
      // minute.
      int64_t now = int64_t(tm.tm_hour) * 60 + tm.tm_min;
      return c.exact ? now == *want : now >= *want;
    }
    case AccessKey::Node: return compare(ctx.node, c);
    case AccessKey::User: return compare(u.id, c);
    case AccessKey::Pcr: return compare(u.calls < 1 ? 0 : ratio(u.posts, u.calls), c);
    // With nothing downloaded there is nothing to divide by, so the ratio counts as the full 100;
    // with no calls, Pcr counts as 0 instead.
    case AccessKey::Udr:
      return compare(u.download_bytes < 1 ? 100 : ratio(u.upload_bytes, u.download_bytes), c);
    case AccessKey::Udfr: return compare(u.downloads < 1 ? 100 : ratio(u.uploads, u.downloads), c);
    case AccessKey::Expire:
      // No expiry date reads as 65535 days left and a past one as 0. Part of a day is dropped, so
      // 36 hours count as 1.
      return compare(u.expire < 1 ? 65535 : std::max<int64_t>(0, sat_sub(u.expire, now_unix()) / 86400), c);
    case AccessKey::LastOn:
      return compare(u.last_on <= 0 ? 0 : sat_sub(now_unix(), u.last_on) / 86400, c);
    case AccessKey::TimeLeft: return compare(ctx.minutes_left, c);
    case AccessKey::TimeUsed: return compare(ctx.minutes_used, c);
    // The draw depends only on the second, the node and the user, so it repeats within one second.
    // RANDOM 10 takes the remainder by 11, giving 0 to 10, and passes when that is 5 or more;
    // RANDOM = 10 passes only on 10.
    case AccessKey::Random: {
      int64_t l = c.value.kind == AccessValue::Kind::Num ? c.value.num : 0;
      int64_t m = l > 0 ? (l == INT64_MAX ? INT64_MAX : l + 1) : 1;
      // Shifts and XOR in unsigned arithmetic; the draw only needs to vary.
      int64_t x = int64_t(uint64_t(now_unix()) ^ uint64_t(ctx.node) ^ (uint64_t(u.id) << 7));
      int64_t r = x % m;
      // The remainder of a negative x is negative; adding m brings it into 0 to m - 1.
      if (r < 0) r += m;
      return c.exact ? r == l : r >= l / 2;
    }
    case AccessKey::Cols: return compare(ctx.cols, c);
    case AccessKey::Rows: return compare(ctx.rows, c);
    case AccessKey::Calls: return compare(u.calls, c);
    case AccessKey::Posts: return compare(u.posts, c);
    case AccessKey::Uploads: return compare(u.uploads, c);
    case AccessKey::Downloads: return compare(u.downloads, c);
    case AccessKey::Ansi: return ctx.ansi;
    case AccessKey::Utf8: return ctx.utf8;
    case AccessKey::Sysop: return u.level >= kSysopLevel;
    case AccessKey::Guest: return is_guest(u);
    case AccessKey::Expert: return ctx.expert;
    case AccessKey::Local: return kind_is(ctx.kind, "local");
#ifdef _WIN32
    case AccessKey::Unix: return false;
    case AccessKey::Windows: return true;
#else
    // The platform keywords say what the server really runs on.
    case AccessKey::Unix: return true;
    case AccessKey::Windows: return false;
#endif
    case AccessKey::Ssh: return kind_is(ctx.kind, "ssh");
    case AccessKey::Telnet: return kind_is(ctx.kind, "telnet");
    case AccessKey::Rlogin: return kind_is(ctx.kind, "rlogin");
    case AccessKey::Never: return false;
  }
  return false;
}

}  // namespace

// Reduces a value to the one character a flag or gender test needs. A number gives its last digit,
// so 12 becomes '2', and a missing or empty value gives a space.
char access_value_char(const AccessValue& v) {
  switch (v.kind) {
    case AccessValue::Kind::None: return ' ';
    case AccessValue::Kind::Num: {
      int64_t d = v.num % 10;
      return char('0' + (d < 0 ? -d : d));
    }
    case AccessValue::Kind::Word: return v.word.empty() ? ' ' : v.word.front();
  }
  return ' ';
}

// Minutes since midnight from "HH:MM" or a bare hour: "18:30" gives 18 * 60 + 30 = 1110 and "18"
// gives 1080. The parts are not held to a range, so "25" gives 1500, which the clock does not
// reach. None when either part is no number.
std::optional<int64_t> access_time_minutes(std::string_view text) {
  size_t colon = text.find(':');
  std::string_view hs = text.substr(0, colon);
  auto h = read_decimal(hs);
  if (!h) return std::nullopt;
  int64_t m = 0;
  if (colon != std::string_view::npos) {
    auto mm = read_decimal(text.substr(colon + 1));
    if (!mm) return std::nullopt;
    m = *mm;
  }
  return sat_add(sat_mul(*h, int64_t(60)), m);
}

// A number is returned as it is; otherwise the first three letters decide, in either case, so
// "Friday" gives 5. Shorter or unknown names give none.
std::optional<int64_t> access_weekday(std::string_view text) {
  if (auto n = read_decimal(text)) return n;
  if (text.size() < 3) return std::nullopt;
  std::string d{ascii_upper(text[0]), ascii_upper(text[1]), ascii_upper(text[2])};
  static constexpr std::array<std::string_view, 7> days = {"SUN", "MON", "TUE", "WED",
                                                           "THU", "FRI", "SAT"};
  for (size_t i = 0; i < days.size(); ++i)
    if (d == days[i]) return int64_t(i);
  return std::nullopt;
}

// ASCII letters match in either case. Other characters are sought as their whole UTF-8 sequence
// and must match exactly.
bool flags_contain(std::string_view text, char32_t letter) {
  if (letter < 0x80) {
    char want = ascii_lower(char(letter));
    for (char ch : text)
      if (ascii_lower(ch) == want) return true;
    return false;
  }
  return text.find(utf8_encode(letter)) != std::string_view::npos;
}

bool user_has_exemption(const User& u, char32_t letter) { return flags_contain(u.exempt, letter); }

// Restrictions do not bind sysops here, whatever their flags say, while the Rest key in an access
// string looks at the flags alone.
bool user_is_restricted(const User& u, char32_t letter) {
  return u.level < kSysopLevel && flags_contain(u.restrict, letter);
}

// And and Or stop at the first child that settles the answer. With no children And is true and Or
// false, and a Not without a child is false. The recursion is as deep as the tree, which the
// parser's bracket limit bounds.
bool access_eval(const AccessExpr& e, const AccessCtx& ctx) {
  switch (e.kind) {
    case AccessExpr::Kind::Cmp: return eval_cmp(e.cmp, ctx);
    case AccessExpr::Kind::Not: return !e.children.empty() && !access_eval(e.children.front(), ctx);
    case AccessExpr::Kind::And:
      for (const auto& c : e.children)
        if (!access_eval(c, ctx)) return false;
      return true;
    case AccessExpr::Kind::Or:
      for (const auto& c : e.children)
        if (access_eval(c, ctx)) return true;
      return false;
  }
  return false;
}

bool access_allows(std::string_view access, const AccessCtx& ctx) {
  // Blank is settled here because the parser refuses a text without tokens.
  if (trim_unicode_space(access).empty()) return true;
  AccessParseResult r = access_parse(access);
  // A string that does not parse must not let ordinary users in, so only a sysop passes; without a
  // user it is refused.
  if (!r) return ctx.user && ctx.user->level >= kSysopLevel;
  return access_eval(*r.expr, ctx);
}

// Builds a context from a user alone, with fixed values for what a session would supply: node 0,
// an 80 by 24 ANSI screen and 9999 minutes left, so time-left minimums up to that pass. It keeps
// the address of user, which must outlive the context.
AccessCtx access_ctx_outside(const User& user, std::string_view kind) {
  AccessCtx c;
  c.kind = kind;
  c.minutes_left = 9999;
  c.minutes_used = 0;
  c.user = &user;
  c.node = 0;
  c.cols = 80;
  c.rows = 24;
  c.ansi = true;
  c.utf8 = false;
  c.expert = user.expert;
  return c;
}

}  // namespace kestrove
