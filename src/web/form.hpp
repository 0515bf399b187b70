// The one decoder of the site's query strings and url-encoded bodies into
// typed records. A record lists its fields once, in order, with
//
//   static constexpr auto fields() {
//     return std::tuple{req("node", &NodeForm::node), opt("to", &NodeForm::to)};
//   }
//
// The member's type gives the field kind: std::string (text, empty when
// absent), int64_t (number, 0 when absent), uint16_t (node number), uint8_t
// (level), std::optional<uint64_t> (page number, none when absent) and
// std::optional<uint8_t> (small number, none when absent). A record with a
// member `std::map<std::string, std::string> extra` takes every pair it has
// no field for there; other records ignore such pairs.
//
// A field may name itself in words for the pages that refuse it:
// req("a", &X::a, "Area"); without that its name stands, "_" read as a
// space and the first letter upper case ("real_name": "Real name").
//
// A text field that holds one line from outside (a name, a subject) says
// so: opt("alias", &X::alias).one_line(kUserNameChars). Its value then goes
// through the outside-line rule (textkit/line.hpp) as it is read, so no
// control byte, Ctrl-A code or direction override reaches a log, a record
// or a page, and it is at most that many characters.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "textkit/line.hpp"

namespace kestrove {

template <class R, class T>
struct FormField {
  std::string_view name;
  T R::*member;
  bool required;
  std::string_view label;  // empty: the name stands for itself
  size_t line_chars;       // a one-line field's cap; 0: any text, as sent

  constexpr FormField one_line(size_t max_chars) const {
    FormField f = *this;
    f.line_chars = max_chars;
    return f;
  }
};
template <class R, class T>
constexpr FormField<R, T> req(std::string_view name, T R::*member, std::string_view label = {}) {
  return {name, member, true, label, 0};
}
template <class R, class T>
constexpr FormField<R, T> opt(std::string_view name, T R::*member, std::string_view label = {}) {
  return {name, member, false, label, 0};
}

// The pairs of a query string or url-encoded body: split at "&", then at
// the first "="; "+" is a space and "%" with two hex digits that byte (any
// other "%" stays); the bytes read as UTF-8, invalid sequences replaced.
// Empty pieces (as in "a=1&&b=2") are skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view input);
// The decoding of one name or value.
std::string form_decode(std::string_view piece);
// Every "%" of the text is followed by two hex digits: the text decodes
// with no "%" left standing for itself.
bool form_escapes_ok(std::string_view input);

// Why a number did not parse, as the reasons say it.
enum class NumberError { None, Empty, InvalidDigit, TooLarge, TooSmall };
std::string_view number_error_text(NumberError e);
// A whole decimal number with an optional "+" (and "-" when signed) into
// [min, max], digit by digit: a bad character is reported before an
// overflow that comes later.
NumberError parse_form_number(std::string_view text, bool is_signed, int64_t min, uint64_t max,
                              int64_t& out_signed, uint64_t& out_unsigned);

// Why a record did not decode, in parts, for the page that refuses it.
struct FormProblem {
  enum class Kind { Missing, Duplicate, Number };
  Kind kind = Kind::Missing;
  std::string field;  // its name as sent
  std::string label;  // its name in words
  NumberError number = NumberError::None;
  bool below_zero = false;  // "-5" for a field that takes no sign
  int64_t min = 0;
  uint64_t max = 0;
};
// The reason as a sentence naming the field: "Minutes must be a whole
// number.", "Node must be at most 65535.", "Area is missing.", ...
std::string form_problem_words(const FormProblem& p);
// The reason in the decoder's own terms ("minutes: invalid digit found in
// string"), for the process log.
std::string form_problem_reason(const FormProblem& p);
// A field's name in words when the record gives none: "_" as a space, the
// first letter upper case.
std::string form_field_words(std::string_view name);

// The body of the page that refuses a form which did not decode: the
// sentence, then the form again (posting to `action`) with every field as
// it was typed, so that nothing typed is lost; a password is never sent
// back and must be typed again. A query (action empty) gets the sentence
// and a way back only.
std::string form_refusal_html(const FormProblem& p, std::string_view typed, std::string_view action);

template <class R>
struct FormResult {
  std::optional<R> value;
  std::string error;                   // the reason, when value is none
  std::optional<FormProblem> problem;  // the same, in parts
};

namespace form_detail {

template <class R>
concept HasExtra = requires(R r) { r.extra.insert_or_assign(std::string(), std::string()); };

template <class T>
struct Kind;
template <>
struct Kind<std::string> {
  static constexpr bool is_number = false;
};
template <class T>
  requires std::is_integral_v<T>
struct Kind<T> {
  static constexpr bool is_number = true;
  using type = T;
};
template <class T>
struct Kind<std::optional<T>> {
  static constexpr bool is_number = true;
  using type = T;
};

template <class F>
FormProblem problem_of(const F& f, FormProblem::Kind kind) {
  FormProblem p;
  p.kind = kind;
  p.field = std::string(f.name);
  p.label = f.label.empty() ? form_field_words(f.name) : std::string(f.label);
  return p;
}

// Sets the member from the value; gives the problem on failure.
template <class F, class T>
std::optional<FormProblem> assign(const F& f, T& member, std::string value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (f.line_chars > 0) member = textkit::clean_line(value, f.line_chars);
    else member = std::move(value);
    return std::nullopt;
  } else {
    using N = typename Kind<T>::type;
    int64_t s = 0;
    uint64_t u = 0;
    constexpr bool sig = std::is_signed_v<N>;
    constexpr int64_t lo = sig ? int64_t(std::numeric_limits<N>::min()) : 0;
    constexpr uint64_t hi = uint64_t(std::numeric_limits<N>::max());
    NumberError e = parse_form_number(value, sig, lo, hi, s, u);
    if (e != NumberError::None) {
      FormProblem p = problem_of(f, FormProblem::Kind::Number);
      p.number = e;
      p.min = lo;
      p.max = hi;
      p.below_zero = !sig && e == NumberError::InvalidDigit && value.size() > 1 && value.front() == '-' &&
                     value.find_first_not_of("0123456789", 1) == std::string::npos;
      return p;
    }
    member = sig ? N(s) : N(u);
    return std::nullopt;
  }
}

}  // namespace form_detail

template <class R>
FormResult<R> decode_record(std::string_view input) {
  FormResult<R> out;
  R rec{};
  constexpr auto fields = R::fields();
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  std::array<bool, n> seen{};
  std::optional<FormProblem> error;
  for (auto& pair : form_pairs(input)) {
    // Named references, not a structured binding: clang 14 (the fuzz
    // build's) cannot capture a binding in the lambda below.
    const std::string& name = pair.first;
    std::string& value = pair.second;
    bool known = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (([&] {
         if (known || error) return;
         const auto& f = std::get<I>(fields);
         if (f.name != name) return;
         known = true;
         if (seen[I]) {
           error = form_detail::problem_of(f, FormProblem::Kind::Duplicate);
           return;
         }
         seen[I] = true;
         error = form_detail::assign(f, rec.*(f.member), std::move(value));
       }()),
       ...);
    }(std::make_index_sequence<n>{});
    if (error) break;
    if (!known) {
      if constexpr (form_detail::HasExtra<R>) rec.extra.insert_or_assign(name, std::move(value));
    }
  }
  if (!error) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& f = std::get<I>(fields);
         if (!error && f.required && !seen[I]) error = form_detail::problem_of(f, FormProblem::Kind::Missing);
       }()),
       ...);
    }(std::make_index_sequence<n>{});
  }
  if (error) {
    out.error = form_problem_reason(*error);
    out.problem = std::move(*error);
    return out;
  }
  out.value = std::move(rec);
  return out;
}

}  // namespace kestrove
