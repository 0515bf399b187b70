/*
 * Reads a settings file's bytes, parses them as TOML and turns parsed nodes into plain C++ values,
 * with errors that point back into the text. Reader objects take a Value, which knows its node and
 * its parent, and on a mismatch throw RecordError with the source region and key path. The
 * located_message functions later combine that region with the original text to draw the marked
 * line, so a caller must keep the text. Skipped keys and refused values go instead to per-thread
 * collectors that are active while their objects live.
 */
#include "tomledit/record.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace tomledit {

RecordError::RecordError(std::string message, toml::source_region where, std::string keys)
    : std::runtime_error(std::move(message)), where_(std::move(where)), keys_(std::move(keys)) {}

// Returns nullopt when nothing exists at the path, and throws SettingsFileError for every other
// failure. The bytes come back as read, with no check of their encoding.
std::optional<std::string> read_settings_bytes(const char* path) {
  auto system_text = [](int err) { return std::generic_category().message(err); };
  // Opened without waiting, so that a FIFO with no writer cannot hold us
  // before fstat tells what the file is.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    // Only a file that is not there counts as absent; one that is there but
    // cannot be opened (no permission, say) is reported, so the settings in
    // it are not silently replaced by the defaults.
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw SettingsFileError(system_text(err));
  }
  // Closes the descriptor on every way out, the throws below included. It is set up after the
  // failed-open check, so it never holds a negative descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw SettingsFileError(system_text(errno));
  if (S_ISDIR(st.st_mode)) throw SettingsFileError(system_text(EISDIR));
  if (!S_ISREG(st.st_mode)) throw SettingsFileError("not a regular file");
  const std::string too_large = fmt::format("larger than {} MiB", kMaxSettingsFileBytes >> 20);
  if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFileBytes) throw SettingsFileError(too_large);
  std::string text;
  // The size from fstat only saves reallocations. The loop reads until read returns 0, so a file
  // that shrinks or grows in the meantime still yields what was actually read.
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read, so the same read is tried again.
      if (errno == EINTR) continue;
      throw SettingsFileError(system_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read keeps the bound all the same.
    if (text.size() > kMaxSettingsFileBytes) throw SettingsFileError(too_large);
  }
  return text;
}

bool is_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong forms of values below 0x80. Leaving them out
    // here is why the overlong check further down has no case for length 2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes would be
    // read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {
// The innermost live collector on this thread, or null. Each collector remembers the one it
// replaced, so together they form a stack.
thread_local SkippedKeyNotes* current_notes = nullptr;
}  // namespace

// Collectors must be destroyed in the reverse order of their construction, and on the same thread,
// since the destructor simply puts back the pointer saved here.
SkippedKeyNotes::SkippedKeyNotes() : outer_(current_notes) { current_notes = this; }
SkippedKeyNotes::~SkippedKeyNotes() { current_notes = outer_; }

// Records the key with the innermost collector only; outer ones do not see it. With no collector
// active the note is dropped.
void SkippedKeyNotes::note(const Value& v) {
  if (!current_notes) return;
  current_notes->keys_.push_back(SkippedKey{v.keys(), v.node().source().begin.line});
}

namespace {
thread_local RefusedValueNotes* current_refusals = nullptr;
}  // namespace

RefusedValueNotes::RefusedValueNotes() : outer_(current_refusals) { current_refusals = this; }
RefusedValueNotes::~RefusedValueNotes() { current_refusals = outer_; }

// Returns only when a collector is active and has stored the refusal. Otherwise the value is a
// hard error and fail throws, so code after a call can go on to use the default.
void RefusedValueNotes::refuse(const Value& v, std::string found, std::string allowed, std::string default_value) {
  if (!current_refusals) v.fail("invalid value: " + describe_found(v.node()) + ", expected " + allowed);
  // Keys are read in byte order; the notes are kept in the file's order.
  RefusedValue r{v.keys(), v.node().source().begin.line, std::move(found), std::move(allowed), std::move(default_value)};
  auto& values = current_refusals->values_;
  auto at = std::upper_bound(values.begin(), values.end(), r.line,
                             [](uint32_t line, const RefusedValue& x) { return line < x.line; });
  values.insert(at, std::move(r));
}

std::string OneOf::allowed() const { return expected_variants(words); }

// Walks from this value up to the root, collecting parts leaf first, then joins them in reverse
// with dots. The root adds nothing, so its path is empty.
std::string Value::keys() const {
  std::vector<std::string> parts;
  for (const Value* v = this; v && !v->is_root_; v = v->parent_) {
    // index_ counts from 1 so that 0 can mean "not an array element". The printed index counts
    // from 0: an index_ of 3 under `servers` gives `servers.2`.
    if (v->index_) {
      parts.push_back(std::to_string(v->index_ - 1));
    } else if (!v->key_.empty() || v->parent_) {
      parts.emplace_back(v->key_);
    }
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

void Value::fail(std::string message) const {
  // The top-level table is the whole document: it has no place of its own.
  toml::source_region where = is_root_ ? toml::source_region{} : node_->source();
  throw RecordError(std::move(message), std::move(where), keys());
}

void Value::invalid_type(std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", describe_found(*node_), expected));
}

void Value::invalid_value(std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", describe_found(*node_), expected));
}

bool is_date_time(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

namespace {

// A float as the shortest decimal that reads back the same, never with an
// exponent, and with ".0" when it shows no decimal point.
std::string float_in_message(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation needs up to 309 digits before the point for the largest doubles and over 320
  // after it for the smallest, so 400 bytes leave room for any finite value.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A string written as a quoted literal with escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // C1 control characters (U+0080 to U+009F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Phrases a node for the "found" half of an error message. Scalars show their value and arrays
// only their kind; whatever is left, dates and times as well as tables, comes out as "map".
std::string describe_found(const toml::node& n) {
  if (const auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (const auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (const auto* f = n.as_floating_point()) return fmt::format("floating point `{}`", float_in_message(f->get()));
  if (const auto* s = n.as_string()) return "string " + quoted(s->get());
  if (n.is_array()) return "sequence";
  return "map";
}

// The wording depends on the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string expected_variants(const std::vector<std::string_view>& names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string TextReader::operator()(const Value& v) const {
  const auto* s = v.node().as_string();
  if (!s) v.invalid_type("a string");
  return s->get();
}

bool BoolReader::operator()(const Value& v) const {
  const auto* b = v.node().as_boolean();
  if (!b) v.invalid_type("a boolean");
  return b->get();
}

double FloatReader::operator()(const Value& v) const {
  if (const auto* f = v.node().as_floating_point()) return f->get();
  // An integer is accepted where a float is wanted, so `2` reads as 2.0. Magnitudes above 2^53 may
  // be rounded by the conversion.
  if (const auto* i = v.node().as_integer()) return static_cast<double>(i->get());
  v.invalid_type("f64");
}

std::string PathReader::operator()(const Value& v) const {
  const auto* s = v.node().as_string();
  if (!s) v.invalid_type("path string");
  return s->get();
}

std::map<std::string, std::string> TextTableReader::operator()(const Value& v) const {
  const auto* t = v.node().as_table();
  if (!t) v.invalid_type("a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, node] : *t) {
    // Each entry is read through a child Value of its own, so an error raised for it can name the
    // entry's key and not just the table.
    Value child = v.child(key.str(), node);
    out.emplace(std::string(key.str()), text(child));
  }
  return out;
}

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

std::string toml_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Without a point or an exponent, TOML would read the number back as an integer. So 3 is written
  // as 3.0, while 1e+21 is left as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A key stays bare only if it is non-empty and made of ASCII letters, digits, `_` and `-`. Others
// are quoted: a bare `a.b` would be read as key b inside table a.
std::string toml_key(std::string_view k) {
  bool bare = !k.empty();
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      bare = false;
  return bare ? std::string(k) : toml_string(k);
}

// Produces an inline table on one line, such as { a = "1", b = "2" }. The map's ordering makes the
// output the same for equal contents.
std::string TextTableReader::write(const std::map<std::string, std::string>& m) const {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : ", ") + toml_key(k) + " = " + toml_string(v);
  return out.empty() ? "{}" : "{ " + out + " }";
}

toml::table parse_text(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The message is built here because the text is at hand to quote the failing line from. No key
    // path is passed, as parsing failed before there were any values.
    throw DocumentError(located_message(e.description(), e.source(), {}, text));
  }
}

namespace {

// Counts the bytes that are not UTF-8 continuation bytes, which equals the number of code points
// when the input is valid UTF-8.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Line `number` (from 1) of `text`, without its line end.
std::string_view line_of(std::string_view text, size_t number) {
  size_t start = 0;
  for (size_t l = 1; l < number; ++l) {
    size_t nl = text.find('\n', start);
    // The text has fewer lines than asked for, so the quoted line will be blank.
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  std::string_view line = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string located_message(std::string_view problem, const toml::source_region& where,
                            std::string_view keys, std::string_view text) {
  if (where.begin.line == 0) {
    std::string out(problem);
    if (!keys.empty()) out += fmt::format("\nin `{}`", keys);
    return out;
  }
  const size_t line_no = where.begin.line;
  // Columns count from 1. A missing column becomes 1, since col - 1 is used below as an unsigned
  // repeat count and would wrap around at 0.
  const size_t col = where.begin.column ? where.begin.column : 1;
  std::string_view line = line_of(text, line_no);
  size_t width;
  if (where.end.line == 0 || where.end.line == where.begin.line) {
    // The end column is exclusive: columns 5 to 8 give three carets. An empty or missing range
    // still gets one.
    width = where.end.column > col ? where.end.column - col : 1;
  } else {
    // Runs on past this line: mark to the end of the line.
    size_t len = code_points(line);
    // On a line of 10 code points, a start at column 4 gives 7 carets, covering columns 4 to 10.
    width = len + 1 > col ? len + 1 - col : 1;
  }
  if (width == 0) width = 1;
  std::string num = std::to_string(line_no);
  // One wider than the line number, to match the space after it, so the bars line up in all three
  // rows.
  std::string gutter(num.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}", line_no, col,
                     gutter, num, line, gutter, std::string(col - 1, ' '), std::string(width, '^'),
                     problem);
}

std::string located_message(const RecordError& e, std::string_view text) {
  return located_message(e.what(), e.where(), e.keys(), text);
}

}  // namespace tomledit
