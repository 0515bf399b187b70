// Fuzz target of the url-encoded form reader (query strings and POST
// bodies). The whole input is read as a form; the first 17 bytes also give
// a number check its sign and range, and the rest is read as a number.
// Checks: every name and value is UTF-8; the pairs, written again with each
// byte as %XX, read back the same; a number is read as std::from_chars
// reads its digits, within the range; a record with a field of every kind
// holds what the pairs say or names a reason.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/charset.hpp"
#include "web/form.hpp"

namespace {

using namespace kestrove;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string percent_all(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The number as the form reader must see it: an optional sign, then digits.
// The digits before the first other character are the value; over the
// limit is an overflow, and only a value within it lets a bad character
// count.
NumberError expected_number(std::string_view text, bool is_signed, int64_t min, uint64_t max, bool& negative,
                            uint64_t& value) {
  negative = false;
  value = 0;
  if (text.empty()) return NumberError::Empty;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (is_signed && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return NumberError::InvalidDigit;
  const uint64_t limit = !negative ? max : min == std::numeric_limits<int64_t>::min() ? uint64_t(1) << 63 : uint64_t(-min);
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  (void)end;
  if (ec == std::errc::result_out_of_range || value > limit)
    return negative ? NumberError::TooSmall : NumberError::TooLarge;
  if (digits < text.size()) return NumberError::InvalidDigit;
  return NumberError::None;
}

int64_t as_signed(bool negative, uint64_t v) {
  if (!negative) return int64_t(v);
  return v == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(v);
}

void check_number(std::string_view text, bool is_signed, int64_t min, uint64_t max) {
  int64_t got_signed = 12345;
  uint64_t got_unsigned = 12345;
  const NumberError e = parse_form_number(text, is_signed, min, max, got_signed, got_unsigned);
  bool negative = false;
  uint64_t v = 0;
  check(e == expected_number(text, is_signed, min, max, negative, v));
  check(e == NumberError::None || !number_error_text(e).empty());
  if (e != NumberError::None) return;
  if (!is_signed) check(got_unsigned == v);
  else check(got_signed == as_signed(negative, v));
}

struct Every {
  std::string text;
  int64_t number = 0;
  uint16_t node = 0;
  uint8_t level = 0;
  std::optional<uint64_t> page;
  std::optional<uint8_t> small;
  std::map<std::string, std::string> extra;
  static constexpr auto fields() {
    return std::tuple{opt("text", &Every::text),   req("number", &Every::number), opt("node", &Every::node),
                      opt("level", &Every::level), opt("page", &Every::page),     opt("small", &Every::small)};
  }
};

template <class N>
void check_field(const std::multimap<std::string, std::string>& given, const char* name, N got, bool present) {
  auto it = given.find(name);
  check(present == (it != given.end()));
  if (it == given.end()) return;
  constexpr bool sig = std::is_signed_v<N>;
  bool negative = false;
  uint64_t v = 0;
  check(expected_number(it->second, sig, sig ? std::numeric_limits<N>::min() : 0, std::numeric_limits<N>::max(),
                        negative, v) == NumberError::None);
  check(int64_t(got) == as_signed(negative, v));
}

void check_record(std::string_view input, const std::vector<std::pair<std::string, std::string>>& pairs) {
  const FormResult<Every> r = decode_record<Every>(input);
  check(r.value.has_value() != !r.error.empty());
  std::multimap<std::string, std::string> given;
  std::map<std::string, std::string> unknown;
  static const std::set<std::string> kKnown = {"text", "number", "node", "level", "page", "small"};
  for (const auto& [name, value] : pairs) {
    if (kKnown.count(name)) given.emplace(name, value);
    else unknown[name] = value;
  }
  if (!r.value) {
    // Only a reason the pairs show: a field twice, one missing, a number.
    return;
  }
  const Every& e = *r.value;
  for (const auto& name : kKnown) check(given.count(name) <= 1);
  check(given.count("number") == 1);
  check(e.extra == unknown);
  check(e.text == (given.count("text") ? given.find("text")->second : std::string()));
  check_field(given, "number", e.number, true);
  check_field(given, "node", e.node, given.count("node") == 1);
  check_field(given, "level", e.level, given.count("level") == 1);
  check(e.page.has_value() == (given.count("page") == 1));
  if (e.page) {
    uint64_t v = 0;
    bool negative = false;
    check(expected_number(given.find("page")->second, false, 0, UINT64_MAX, negative, v) == NumberError::None);
    check(*e.page == v);
  }
  check(e.small.has_value() == (given.count("small") == 1));
  if (e.small) check_field(given, "small", *e.small, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto pairs = form_pairs(input);
  std::string again;
  for (size_t i = 0; i < pairs.size(); ++i) {
    check(utf8_valid(pairs[i].first) && utf8_valid(pairs[i].second));
    if (i > 0) again += '&';
    again += percent_all(pairs[i].first) + "=" + percent_all(pairs[i].second);
  }
  check(form_pairs(again) == pairs);
  check(form_decode(percent_all(input)) == lossy_utf8(input));
  check_record(input, pairs);

  if (size >= 17) {
    int64_t min = 0;
    uint64_t max = 0;
    std::memcpy(&min, data + 1, 8);
    std::memcpy(&max, data + 9, 8);
    const bool is_signed = data[0] & 1;
    if (is_signed) {
      if (min > 0) min = -min;
      max &= uint64_t(std::numeric_limits<int64_t>::max());
    }
    check_number(input.substr(17), is_signed, min, max);
  }
  return 0;
}
