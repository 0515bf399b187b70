/*
 * Decodes URL-encoded form text into name and value pairs, parses whole numbers, and words the
 * problems found. form_pairs splits the raw text first and passes each name and value to
 * form_decode, which never rejects anything. form_escapes_ok is the strict counterpart and must
 * see the raw text, since a decoded value may rightly hold a bare percent sign. A FormProblem can
 * carry a NumberError, the result type of parse_form_number, and is worded either with the raw
 * field name or with its label. No state is kept between calls.
 */
#include "web/form.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/charset.hpp"

namespace kestrove {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view piece) {
  std::string bytes;
  bytes.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < piece.size() && hex_value(piece[i + 1]) >= 0 && hex_value(piece[i + 2]) >= 0) {
      bytes += char(hex_value(piece[i + 1]) * 16 + hex_value(piece[i + 2]));
      // Together with the loop's own step this passes all three characters: "%4a" gives 4 * 16 +
      // 10 = 74, the letter J.
      i += 2;
    } else {
      // A broken escape stays as typed, so "100%" comes out unchanged.
      bytes += c;
    }
  }
  // UTF-8 is repaired only once all bytes are joined, because one character may span several
  // escapes, as "%C3%A9" does.
  return lossy_utf8(bytes);
}

bool form_escapes_ok(std::string_view input) {
  for (size_t at = input.find('%'); at != std::string_view::npos; at = input.find('%', at + 1))
    if (at + 2 >= input.size() || hex_value(input[at + 1]) < 0 || hex_value(input[at + 2]) < 0) return false;
  return true;
}

// Pairs keep their order and repeated names stay separate. "a=1&&b" gives a with "1" and b with an
// empty value; only the first "=" splits, so "a=b=c" gives the value "b=c".
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!input.empty()) {
    size_t amp = input.find('&');
    std::string_view pair = input.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_decode(pair), std::string());
      else
        out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
    // Needed before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  return out;
}

std::string_view number_error_text(NumberError e) {
  switch (e) {
    case NumberError::Empty: return "cannot parse integer from empty string";
    case NumberError::InvalidDigit: return "invalid digit found in string";
    case NumberError::TooLarge: return "number too large to fit in target type";
    case NumberError::TooSmall: return "number too small to fit in target type";
    case NumberError::None: break;
  }
  return "";
}

// Only the output that matches is_signed is written, and only on success. `min` bounds negative
// input alone; other values are checked just against `max`.
NumberError parse_form_number(std::string_view text, bool is_signed, int64_t min, uint64_t max,
                              int64_t& out_signed, uint64_t& out_unsigned) {
  if (text.empty()) return NumberError::Empty;
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (is_signed && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // A lone sign counts as a bad digit, not as empty. A "-" before an unsigned number is not
  // stripped and fails in the loop below.
  if (text.empty()) return NumberError::InvalidDigit;
  // Magnitudes up to 2^63 for the negative side, `max` for the positive.
  const uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : max;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return NumberError::InvalidDigit;
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so v cannot wrap. With a limit of 255 and v = 25, digit 5 passes
    // as (255 - 5) / 10 = 25, while digit 6 fails as 249 / 10 = 24. The first test keeps limit - d
    // from wrapping.
    if (d > limit || v > (limit - d) / 10)
      return negative ? NumberError::TooSmall : NumberError::TooLarge;
    v = v * 10 + d;
  }
  if (negative) {
    // A magnitude of 2^63 does not fit int64_t, so it cannot be cast and then negated.
    out_signed = v == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(v);
  } else if (is_signed) {
    out_signed = int64_t(v);
  } else {
    out_unsigned = v;
  }
  return NumberError::None;
}

std::string form_field_words(std::string_view name) {
  // The site's short names, as its forms label them.
  static constexpr std::pair<std::string_view, std::string_view> kShort[] = {
      {"a", "Area"},          {"n", "Message number"},      {"f", "File name"},
      {"q", "Search words"},  {"r", "Room"},                {"ars", "Access string"},
      {"dir", "Folder"},      {"op", "Action"},             {"nup", "New-user password"},
      {"id", "Number"},       {"password2", "The password again"}, {"alias", "Name"},
      {"email", "E-mail"}};
  for (const auto& [n, words] : kShort)
    if (n == name) return std::string(words);
  // Names not in the table are made readable: "_real_name" becomes "Real name", and one of
  // underscores alone becomes "A field".
  std::string out(name);
  for (char& c : out)
    if (c == '_') c = ' ';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (out.empty()) return "A field";
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
  return out;
}

std::string form_problem_reason(const FormProblem& p) {
  switch (p.kind) {
    case FormProblem::Kind::Missing: return "missing field `" + p.field + "`";
    case FormProblem::Kind::Duplicate: return "duplicate field `" + p.field + "`";
    case FormProblem::Kind::Number: break;
  }
  return p.field + ": " + std::string(number_error_text(p.number));
}

std::string form_problem_words(const FormProblem& p) {
  const std::string& l = p.label;
  switch (p.kind) {
    case FormProblem::Kind::Missing: return l + " is missing.";
    case FormProblem::Kind::Duplicate: return l + " was sent twice.";
    case FormProblem::Kind::Number: break;
  }
  // Comes before the number error because the parser reports "-1" for an unsigned field as
  // InvalidDigit, which would read as "must be a whole number".
  if (p.below_zero) return l + " can't be below 0.";
  switch (p.number) {
    case NumberError::TooLarge: return fmt::format("{} must be at most {}.", l, p.max);
    case NumberError::TooSmall: return fmt::format("{} must be at least {}.", l, p.min);
    // Empty text and bad digits share this wording.
    default: return l + " must be a whole number.";
  }
}

}  // namespace kestrove
