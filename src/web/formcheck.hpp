// What a form page needs to refuse a save it cannot store as typed: the
// reasons, each naming its field, and the pieces that show them beside the
// form, which the page draws again from what was typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

struct FieldProblem {
  std::string field;   // the input's name
  std::string reason;  // a sentence naming the field in words
};

struct FieldProblems {
  std::vector<FieldProblem> list;

  void add(std::string field, std::string reason) { list.push_back({std::move(field), std::move(reason)}); }
  bool empty() const { return list.empty(); }
  // The first reason given for the field, or none.
  const std::string* reason_for(std::string_view field) const;
};

// A whole decimal number (blanks around and a leading "+" or "-" allowed)
// from `min` to `max`. Any other text adds "LABEL must be a whole number."
// and a number outside the range "LABEL must be from MIN to MAX." (or
// "LABEL must be a whole number of MIN or more." when `max` is the largest
// int64); none then.
std::optional<int64_t> whole_number_field(FieldProblems& problems, std::string_view field, std::string_view label,
                                          std::string_view text, int64_t min, int64_t max);

// The "Not saved" section listing every reason; empty for none.
std::string field_problems_html(const FieldProblems& problems);
// The reason for one field as a line under its input (class "bad"); empty
// when the field has none.
std::string field_problem_note(const FieldProblems& problems, std::string_view field);

}  // namespace kestrove
