/*
 * Gathers the reasons a typed form can't be saved and renders them as escaped HTML:
 * whole_number_field adds to the FieldProblems that field_problems_html and field_problem_note
 * later read.
 */
#include "web/formcheck.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/textfit.hpp"
#include "web/form.hpp"
#include "web/page.hpp"

namespace kestrove {

// The pointer aims into `list`, so a later add() can leave it dangling.
const std::string* FieldProblems::reason_for(std::string_view field) const {
  for (const auto& p : list)
    if (p.field == field) return &p.reason;
  return nullptr;
}

std::optional<int64_t> whole_number_field(FieldProblems& problems, std::string_view field, std::string_view label,
                                          std::string_view text, int64_t min, int64_t max) {
  const std::string t = trimmed(text);
  int64_t s = 0;
  uint64_t u = 0;
  // Parsed against the whole int64 range, not min and max, so overflow and a plain out-of-range
  // number share one message: for 1 to 10, both "11" and a 30-digit number end in "must be from 1
  // to 10."
  const NumberError e =
      parse_form_number(t, true, std::numeric_limits<int64_t>::min(), uint64_t(std::numeric_limits<int64_t>::max()), s, u);
  if (e == NumberError::Empty || e == NumberError::InvalidDigit) {
    problems.add(std::string(field), fmt::format("{} must be a whole number.", label));
    return std::nullopt;
  }
  if (e != NumberError::None || s < min || s > max) {
    if (max == std::numeric_limits<int64_t>::max())
      problems.add(std::string(field), fmt::format("{} must be a whole number of {} or more.", label, min));
    else
      problems.add(std::string(field), fmt::format("{} must be from {} to {}.", label, min, max));
    return std::nullopt;
  }
  return s;
}

std::string field_problems_html(const FieldProblems& problems) {
  if (problems.empty()) return "";
  std::string out = "<section><h2>Not saved</h2><p class=\"bad\">Nothing was written. Fix these first:</p><ul>";
  for (const auto& p : problems.list) out += "<li class=\"bad\">" + html_escape(p.reason) + "</li>";
  out += "</ul></section>";
  return out;
}

// Shows just the field's first reason; a second one appears only in the full list.
std::string field_problem_note(const FieldProblems& problems, std::string_view field) {
  const std::string* r = problems.reason_for(field);
  return r ? "<div class=\"bad\">" + html_escape(*r) + "</div>" : std::string();
}

}  // namespace kestrove
