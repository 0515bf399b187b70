// Reading TOML text into the document model, keeping every byte: each part
// of the model holds the text it was read from, so rendering gives the text
// back. The whole of TOML 1.0 is checked, with the place of the first
// problem.
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "textkit/utf8.hpp"
#include "tomledit/document.hpp"
#include "tomledit/record.hpp"

namespace tomledit {

namespace {

// Nesting deeper than this (arrays, inline tables, key paths) is refused
// rather than risking the stack.
constexpr size_t kMaxDepth = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
bool is_ws(char c) { return c == ' ' || c == '\t'; }

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (!len || i + len > s.size()) return 0;
  uint32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
  for (size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool leap_year(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

struct KeyPart {
  std::string name;
  std::string repr;
  size_t start;  // offset of the key's first byte
};

std::string dotted_name(const std::vector<KeyPart>& parts, size_t upto) {
  std::string out;
  for (size_t i = 0; i <= upto && i < parts.size(); ++i) out += (i ? "." : "") + key_repr(parts[i].name);
  return out;
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Document run() {
    check_utf8();
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      doc_.bom_ = true;
      p_ = 3;
    }
    if (size_t nl = s_.find('\n'); nl != std::string_view::npos)
      doc_.newline_ = nl > 0 && s_[nl - 1] == '\r' ? "\r\n" : "\n";
    doc_.root_.position_ = 0;
    current_ = &doc_.root_;
    const size_t body_start = p_;
    size_t pending = p_;
    bool any_item = false;
    while (true) {
      skip_ws();
      if (eof()) break;
      if (at_newline()) {
        take_newline();
        continue;
      }
      if (peek() == '#') {
        skip_comment();
        if (!eof()) {
          if (!at_newline()) fail("expected a newline after the comment");
          take_newline();
        }
        continue;
      }
      std::string prefix(s_.substr(pending, p_ - pending));
      if (!any_item) {
        // Comment lines up to the last blank line are the file's own header;
        // the lines right above the first item belong to it.
        size_t cut = 0, line = 0;
        while (true) {
          size_t nl = prefix.find('\n', line);
          if (nl == std::string::npos) break;
          std::string_view l(prefix.data() + line, nl - line);
          if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
          if (l.find_first_not_of(" \t") == std::string_view::npos) cut = nl + 1;
          line = nl + 1;
        }
        doc_.leading_ = prefix.substr(0, cut);
        prefix.erase(0, cut);
        any_item = true;
      }
      if (peek() == '[')
        header(std::move(prefix));
      else
        keyval_line(std::move(prefix));
      pending = p_;
    }
    if (any_item)
      doc_.trailing_ = std::string(s_.substr(pending));
    else
      doc_.leading_ = std::string(s_.substr(body_start));
    return std::move(doc_);
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
  Document doc_;
  Table* current_ = nullptr;
  int64_t seq_ = 0;
  size_t position_ = 0;
  size_t depth_ = 0;

  // ---- Low level ----

  bool eof() const { return p_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  bool starts(std::string_view w) const { return s_.substr(p_, w.size()) == w; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void take_newline() { p_ += peek() == '\r' ? 2 : 1; }
  void skip_ws() {
    while (!eof() && is_ws(s_[p_])) ++p_;
  }
  std::string ws() {
    size_t b = p_;
    skip_ws();
    return std::string(s_.substr(b, p_ - b));
  }

  [[noreturn]] void fail(std::string problem, std::optional<size_t> at = std::nullopt) const {
    size_t off = std::min(at.value_or(p_), s_.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < off; ++i)
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    size_t column = 1;
    for (size_t i = line_start; i < off; ++i)
      if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++column;
    toml::source_region where;
    where.begin = {static_cast<toml::source_index>(line), static_cast<toml::source_index>(column)};
    where.end = {static_cast<toml::source_index>(line), static_cast<toml::source_index>(column + 1)};
    throw ParseError(located_message(problem, where, {}, s_), problem, line, column);
  }

  void check_utf8() const {
    for (size_t i = 0; i < s_.size();) {
      size_t len = utf8_length(s_, i);
      if (!len) fail("invalid UTF-8", i);
      i += len;
    }
  }

  // A control character that TOML allows in no comment or string.
  bool bad_control(char ch) const {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  }

  void skip_comment() {
    ++p_;  // '#'
    while (!eof() && !at_newline()) {
      if (bad_control(s_[p_])) fail("control characters are not allowed in comments");
      ++p_;
    }
  }

  // After a key-value pair or a header: spaces, a comment, the line end.
  std::pair<std::string, std::string> line_rest(const char* what) {
    size_t b = p_;
    skip_ws();
    if (peek() == '#') skip_comment();
    std::string rest(s_.substr(b, p_ - b));
    if (eof()) return {rest, ""};
    if (!at_newline()) fail(fmt::format("expected a newline or a comment after {}", what));
    size_t e = p_;
    take_newline();
    return {rest, std::string(s_.substr(e, p_ - e))};
  }

  // Spaces, comments and line ends inside an array.
  std::string array_space() {
    size_t b = p_;
    while (!eof()) {
      if (is_ws(peek())) {
        ++p_;
      } else if (at_newline()) {
        take_newline();
      } else if (peek() == '#') {
        skip_comment();
      } else {
        break;
      }
    }
    return std::string(s_.substr(b, p_ - b));
  }

  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxDepth) p.fail("the values are nested too deeply");
    }
    ~Depth() { --p.depth_; }
  };

  // ---- Keys ----

  KeyPart simple_key() {
    size_t b = p_;
    std::string name;
    if (peek() == '"') {
      if (starts("\"\"\"")) fail("a key cannot be a multi-line string");
      name = basic_string();
    } else if (peek() == '\'') {
      if (starts("'''")) fail("a key cannot be a multi-line string");
      name = literal_string();
    } else {
      while (!eof() && is_bare(s_[p_])) ++p_;
      if (p_ == b) fail(eof() || at_newline() ? "expected a key" : "invalid key");
      name = std::string(s_.substr(b, p_ - b));
    }
    return KeyPart{std::move(name), std::string(s_.substr(b, p_ - b)), b};
  }

  std::vector<KeyPart> key_path() {
    std::vector<KeyPart> parts;
    while (true) {
      parts.push_back(simple_key());
      if (parts.size() > kMaxDepth) fail("the key has too many parts", parts.back().start);
      size_t save = p_;
      skip_ws();
      if (peek() == '.') {
        ++p_;
        skip_ws();
        continue;
      }
      p_ = save;
      return parts;
    }
  }

  // ---- Header lines ----

  void header(std::string prefix) {
    const size_t start = p_;
    const bool array = starts("[[");
    p_ += array ? 2 : 1;
    const size_t text_start = p_;
    skip_ws();
    std::vector<KeyPart> parts = key_path();
    skip_ws();
    const size_t text_end = p_;
    if (array) {
      if (!starts("]]")) fail("expected `]]` to close the array of tables header");
      p_ += 2;
    } else {
      if (peek() != ']') fail("expected `]` to close the table header");
      ++p_;
    }
    auto [suffix, line_end] = line_rest("the table header");

    Table* t = &doc_.root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      TableEntry* e = t->entry(parts[i].name);
      if (!e || e->item.is_none()) {
        Table implicit;
        implicit.implicit_ = true;
        Key k(parts[i].name);
        k.set_repr(parts[i].repr);
        t = t->insert(std::move(k), Item(std::move(implicit))).as_table();
      } else if (Table* sub = e->item.as_table()) {
        t = sub;
      } else if (ArrayOfTables* arr = e->item.as_array_of_tables()) {
        t = &(*arr)[arr->size() - 1];
      } else {
        fail(fmt::format("key `{}` holds a value, not a table", dotted_name(parts, i)), parts[i].start);
      }
    }
    const KeyPart& last = parts.back();
    TableEntry* e = t->entry(last.name);
    Table* table = nullptr;
    if (!array) {
      if (!e || e->item.is_none()) {
        Key k(last.name);
        k.set_repr(last.repr);
        table = t->insert(std::move(k), Item(Table())).as_table();
      } else if (Table* sub = e->item.as_table(); sub && sub->implicit_ && !sub->dotted_) {
        table = sub;
        table->implicit_ = false;
      } else if (e->item.is_table()) {
        fail(fmt::format("table `{}` is defined more than once", dotted_name(parts, parts.size() - 1)), start);
      } else if (e->item.is_array_of_tables()) {
        fail(fmt::format("`{}` is an array of tables, not a table", dotted_name(parts, parts.size() - 1)), start);
      } else {
        fail(fmt::format("duplicate key `{}`", dotted_name(parts, parts.size() - 1)), start);
      }
    } else {
      if (!e || e->item.is_none()) {
        Key k(last.name);
        k.set_repr(last.repr);
        ArrayOfTables arr;
        arr.push_back(Table());
        table = &(*t->insert(std::move(k), Item(std::move(arr))).as_array_of_tables())[0];
      } else if (ArrayOfTables* arr = e->item.as_array_of_tables()) {
        table = &arr->push_back(Table());
      } else if (e->item.is_table()) {
        fail(fmt::format("`{}` is a table, not an array of tables", dotted_name(parts, parts.size() - 1)), start);
      } else {
        fail(fmt::format("duplicate key `{}`", dotted_name(parts, parts.size() - 1)), start);
      }
    }
    HeaderText h;
    for (const auto& part : parts) h.names.push_back(part.name);
    h.text = std::string(s_.substr(text_start, text_end - text_start));
    table->header_ = std::move(h);
    table->decor_.prefix = std::move(prefix);
    table->decor_.suffix = std::move(suffix);
    table->header_end_ = std::move(line_end);
    table->position_ = ++position_;
    current_ = table;
    seq_ = 0;
  }

  // ---- Key-value lines ----

  void keyval_line(std::string prefix) {
    std::vector<KeyPart> parts = key_path();
    std::string key_suffix = ws();
    if (peek() != '=') fail("expected `=` after the key");
    ++p_;
    std::string value_prefix = ws();
    if (eof() || at_newline() || peek() == '#') fail("expected a value after `=`");
    PlainValue v = value();
    auto [suffix, line_end] = line_rest("the value");
    v.decor_.prefix = std::move(value_prefix);
    v.decor_.suffix = std::move(suffix);

    Table* t = current_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      TableEntry* e = t->entry(parts[i].name);
      if (!e || e->item.is_none()) {
        Table dotted;
        dotted.dotted_ = true;
        Key k(parts[i].name);
        k.set_repr(parts[i].repr);
        t = t->insert(std::move(k), Item(std::move(dotted))).as_table();
      } else if (Table* sub = e->item.as_table(); sub && sub->dotted_) {
        t = sub;
      } else if (e->item.is_value()) {
        fail(fmt::format("key `{}` holds a value, not a table", dotted_name(parts, i)), parts[i].start);
      } else {
        fail(fmt::format("table `{}` has a header and cannot be extended with dotted keys", dotted_name(parts, i)),
             parts[i].start);
      }
    }
    const KeyPart& last = parts.back();
    if (TableEntry* e = t->entry(last.name); e && !e->item.is_none())
      fail(fmt::format("duplicate key `{}`", dotted_name(parts, parts.size() - 1)), last.start);
    TableEntry entry{Key(last.name), Item(std::move(v)), std::nullopt, std::move(line_end), seq_++};
    entry.key.set_repr(last.repr);
    entry.key.decor().prefix = std::move(prefix);
    entry.key.decor().suffix = std::move(key_suffix);
    if (parts.size() > 1) {
      DottedLead lead;
      for (size_t i = 0; i + 1 < parts.size(); ++i) lead.names.push_back(parts[i].name);
      lead.text = std::string(s_.substr(parts[0].start, last.start - parts[0].start));
      entry.lead = std::move(lead);
    }
    t->entries_.push_back(std::move(entry));
  }

  // ---- Values ----

  PlainValue value() {
    const size_t b = p_;
    const char c = peek();
    if (c == '"' || c == '\'') {
      std::string text = starts("\"\"\"")  ? multiline_basic_string()
                         : starts("'''") ? multiline_literal_string()
                         : c == '"'      ? basic_string()
                                         : literal_string();
      return raw(PlainValue(std::move(text)), b);
    }
    if (c == '[') return array();
    if (c == '{') return inline_table();
    if (starts("true")) {
      p_ += 4;
      return raw(PlainValue(true), b);
    }
    if (starts("false")) {
      p_ += 5;
      return raw(PlainValue(false), b);
    }
    if (is_digit(c) && is_digit(peek(1)) && is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-')
      return raw(PlainValue(date_time()), b);
    if (is_digit(c) && is_digit(peek(1)) && peek(2) == ':') {
      Datetime d;
      d.time = time_of_day();
      return raw(PlainValue(std::move(d)), b);
    }
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return number();
    fail("invalid value");
  }

  PlainValue raw(PlainValue v, size_t from) {
    v.repr_ = std::string(s_.substr(from, p_ - from));
    return v;
  }

  void escape(std::string& out) {
    // At the backslash.
    const size_t at = p_;
    ++p_;
    const char c = peek();
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const size_t n = c == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (size_t i = 1; i <= n; ++i) {
          if (!is_hex(peek(i))) fail("a unicode escape needs exactly " + std::to_string(n) + " hex digits", at);
          char h = peek(i);
          cp = cp * 16 + static_cast<uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("the escape is not a unicode scalar value", at);
        textkit::utf8_append(out, cp);
        p_ += n;
        break;
      }
      default: fail("invalid escape sequence", at);
    }
    ++p_;
  }

  std::string basic_string() {
    const size_t b = p_;
    ++p_;
    std::string out;
    while (true) {
      if (eof() || at_newline()) fail("unterminated string", b);
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        escape(out);
        continue;
      }
      if (bad_control(c)) fail("control characters are not allowed in strings");
      out += c;
      ++p_;
    }
  }

  std::string literal_string() {
    const size_t b = p_;
    ++p_;
    std::string out;
    while (true) {
      if (eof() || at_newline()) fail("unterminated string", b);
      char c = s_[p_];
      if (c == '\'') {
        ++p_;
        return out;
      }
      if (bad_control(c)) fail("control characters are not allowed in strings");
      out += c;
      ++p_;
    }
  }

  // Ends a multi-line string at a run of quotes: up to two of them belong to
  // the text. True when the string ended.
  bool closing_quotes(char q, std::string& out) {
    size_t n = 0;
    while (peek(n) == q) ++n;
    if (n < 3) {
      out.append(n, q);
      p_ += n;
      return false;
    }
    if (n > 5) fail("too many quotes at the end of a multi-line string", p_ + 5);
    out.append(n - 3, q);
    p_ += n;
    return true;
  }

  std::string multiline_basic_string() {
    const size_t b = p_;
    p_ += 3;
    if (at_newline()) take_newline();
    std::string out;
    while (true) {
      if (eof()) fail("unterminated multi-line string", b);
      char c = s_[p_];
      if (c == '"') {
        if (closing_quotes('"', out)) return out;
        continue;
      }
      if (c == '\\') {
        // A backslash at the end of a line swallows the line end and the
        // white space after it.
        size_t q = p_ + 1;
        while (q < s_.size() && is_ws(s_[q])) ++q;
        if (q < s_.size() && (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
          p_ = q;
          while (!eof() && (is_ws(peek()) || at_newline())) {
            if (at_newline())
              take_newline();
            else
              ++p_;
          }
          continue;
        }
        escape(out);
        continue;
      }
      if (at_newline()) {
        // Line ends inside the text read as "\n", whatever the file uses.
        take_newline();
        out += '\n';
        continue;
      }
      if (bad_control(c)) fail("control characters are not allowed in strings");
      out += c;
      ++p_;
    }
  }

  std::string multiline_literal_string() {
    const size_t b = p_;
    p_ += 3;
    if (at_newline()) take_newline();
    std::string out;
    while (true) {
      if (eof()) fail("unterminated multi-line string", b);
      char c = s_[p_];
      if (c == '\'') {
        if (closing_quotes('\'', out)) return out;
        continue;
      }
      if (at_newline()) {
        // Line ends inside the text read as "\n", whatever the file uses.
        take_newline();
        out += '\n';
        continue;
      }
      if (bad_control(c)) fail("control characters are not allowed in strings");
      out += c;
      ++p_;
    }
  }

  int digits(size_t n, const char* what) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!is_digit(peek())) fail(what);
      v = v * 10 + (peek() - '0');
      ++p_;
    }
    return v;
  }

  void expect(char c, const char* what) {
    if (peek() != c) fail(what);
    ++p_;
  }

  Time time_of_day() {
    const size_t b = p_;
    Time t;
    t.hour = digits(2, "invalid time");
    expect(':', "invalid time");
    t.minute = digits(2, "invalid time");
    expect(':', "invalid time: seconds are required");
    t.second = digits(2, "invalid time");
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) fail("invalid time: expected digits after `.`");
      uint32_t ns = 0;
      size_t n = 0;
      while (is_digit(peek())) {
        if (n < 9) ns = ns * 10 + static_cast<uint32_t>(peek() - '0');
        ++n;
        ++p_;
      }
      for (; n < 9; ++n) ns *= 10;
      t.nanosecond = ns;
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 59) fail("invalid time", b);
    return t;
  }

  Datetime date_time() {
    const size_t b = p_;
    Datetime d;
    Date date;
    date.year = digits(4, "invalid date");
    expect('-', "invalid date");
    date.month = digits(2, "invalid date");
    expect('-', "invalid date");
    date.day = digits(2, "invalid date");
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > days_in_month(date.year, date.month))
      fail("invalid date", b);
    d.date = date;
    const char sep = peek();
    if ((sep == 'T' || sep == 't' || sep == ' ') && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':') {
      ++p_;
      d.time = time_of_day();
      if (peek() == 'Z' || peek() == 'z') {
        ++p_;
        d.offset = Offset{true, 0};
      } else if (peek() == '+' || peek() == '-') {
        const size_t ob = p_;
        const int sign = peek() == '-' ? -1 : 1;
        ++p_;
        int h = digits(2, "invalid time offset");
        expect(':', "invalid time offset");
        int m = digits(2, "invalid time offset");
        if (h > 23 || m > 59) fail("invalid time offset", ob);
        d.offset = Offset{false, sign * (h * 60 + m)};
      }
    } else if (sep == 'T' || sep == 't') {
      fail("invalid date-time");
    }
    return d;
  }

  // Digits with single underscores between them; gives them without.
  std::string digit_run(std::string_view s, size_t& i, bool (*ok)(char), size_t at) {
    std::string out;
    if (i >= s.size() || !ok(s[i])) fail("invalid number", at);
    while (i < s.size()) {
      if (ok(s[i])) {
        out += s[i++];
      } else if (s[i] == '_') {
        if (i + 1 >= s.size() || !ok(s[i + 1])) fail("an underscore in a number must sit between digits", at);
        ++i;
      } else {
        break;
      }
    }
    return out;
  }

  PlainValue number() {
    const size_t b = p_;
    while (!eof() && (is_bare(s_[p_]) || s_[p_] == '+' || s_[p_] == '.')) ++p_;
    std::string_view tok = s_.substr(b, p_ - b);
    std::string_view body = tok;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf") return raw(PlainValue(negative ? -std::numeric_limits<double>::infinity()
                                                      : std::numeric_limits<double>::infinity()),
                                  b);
    if (body == "nan") return raw(PlainValue(negative ? -std::numeric_limits<double>::quiet_NaN()
                                                      : std::numeric_limits<double>::quiet_NaN()),
                                  b);
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (tok.size() != body.size()) fail("a sign is not allowed on hexadecimal, octal or binary numbers", b);
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      bool (*ok)(char) = base == 16 ? +[](char c) { return is_hex(c); }
                         : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                     : +[](char c) { return c == '0' || c == '1'; };
      size_t i = 2;
      std::string d = digit_run(body, i, ok, b);
      if (i != body.size()) fail("invalid number", b);
      uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
      if (ec != std::errc() || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        fail("the integer is out of range", b);
      return raw(PlainValue(static_cast<int64_t>(v)), b);
    }
    size_t i = 0;
    auto dec = [](char c) { return is_digit(c); };
    std::string int_part = digit_run(body, i, +dec, b);
    if (int_part.size() > 1 && int_part[0] == '0') fail("leading zeros are not allowed", b);
    bool is_float = false;
    std::string text = std::string(negative ? "-" : "") + int_part;
    if (i < body.size() && body[i] == '.') {
      ++i;
      text += '.' + digit_run(body, i, +dec, b);
      is_float = true;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      text += 'e';
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) text += body[i++];
      text += digit_run(body, i, +dec, b);
      is_float = true;
    }
    if (i != body.size()) fail("invalid number", b);
    if (!is_float) {
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc()) fail("the integer is out of range", b);
      return raw(PlainValue(v), b);
    }
    return raw(PlainValue(std::strtod(text.c_str(), nullptr)), b);
  }

  PlainValue array() {
    Depth depth(*this);
    const size_t open = p_;
    ++p_;  // '['
    Array a;
    while (true) {
      std::string before = array_space();
      if (peek() == ']') {
        ++p_;
        a.trailing_ = std::move(before);
        a.trailing_comma_ = !a.values_.empty();
        break;
      }
      if (eof()) fail("unterminated array", open);
      PlainValue v = value();
      v.decor_.prefix = std::move(before);
      v.decor_.suffix = array_space();
      a.values_.push_back(std::move(v));
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        break;
      }
      if (eof()) fail("unterminated array", open);
      fail("expected `,` or `]` in the array");
    }
    return PlainValue(std::move(a));
  }

  PlainValue inline_table() {
    Depth depth(*this);
    ++p_;  // '{'
    InlineTable t;
    std::string before = ws();
    if (peek() == '}') {
      ++p_;
      t.preamble_ = std::move(before);
      return PlainValue(std::move(t));
    }
    int64_t seq = 0;
    while (true) {
      if (eof() || at_newline()) fail("a newline is not allowed in an inline table");
      std::vector<KeyPart> parts = key_path();
      std::string key_suffix = ws();
      if (peek() != '=') fail("expected `=` after the key");
      ++p_;
      std::string value_prefix = ws();
      PlainValue v = value();
      v.decor_.prefix = std::move(value_prefix);
      v.decor_.suffix = ws();

      InlineTable* into = &t;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        PlainValue* sub = into->get(parts[i].name);
        if (!sub) {
          InlineTable dotted;
          dotted.dotted_ = true;
          Key k(parts[i].name);
          k.set_repr(parts[i].repr);
          into->entries_.push_back(InlineEntry{std::move(k), PlainValue(std::move(dotted)), std::nullopt, std::nullopt});
          into = into->entries_.back().value.as_inline_table();
        } else if (InlineTable* st = sub->as_inline_table(); st && st->dotted_) {
          into = st;
        } else {
          fail(fmt::format("duplicate key `{}`", dotted_name(parts, i)), parts[i].start);
        }
      }
      const KeyPart& last = parts.back();
      if (into->get(last.name)) fail(fmt::format("duplicate key `{}`", dotted_name(parts, parts.size() - 1)), last.start);
      InlineEntry entry{Key(last.name), std::move(v), std::nullopt, seq++};
      entry.key.set_repr(last.repr);
      entry.key.decor().prefix = std::move(before);
      entry.key.decor().suffix = std::move(key_suffix);
      if (parts.size() > 1) {
        DottedLead lead;
        for (size_t i = 0; i + 1 < parts.size(); ++i) lead.names.push_back(parts[i].name);
        lead.text = std::string(s_.substr(parts[0].start, last.start - parts[0].start));
        entry.lead = std::move(lead);
      }
      into->entries_.push_back(std::move(entry));

      if (peek() == ',') {
        ++p_;
        before = ws();
        if (peek() == '}') fail("a trailing comma is not allowed in an inline table");
        continue;
      }
      if (peek() == '}') {
        ++p_;
        break;
      }
      fail(eof() || at_newline() ? "a newline is not allowed in an inline table" : "expected `,` or `}` in the inline table");
    }
    return PlainValue(std::move(t));
  }
};

Document Document::parse(std::string_view text) { return Parser(text).run(); }

}  // namespace tomledit
