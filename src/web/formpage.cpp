// The page a refused form answers: the reason, and the form again with what
// was typed.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "web/form.hpp"
#include "web/page.hpp"

namespace kestrove {

namespace {

// Typed passwords never travel back into a page.
bool is_secret_field(std::string_view name) {
  return name.find("password") != std::string_view::npos || name == "nup";
}

}  // namespace

std::string form_refusal_html(const FormProblem& p, std::string_view typed, std::string_view action) {
  const std::string words = form_problem_words(p);
  std::string b = "<section><h2>Not done</h2><p class=\"bad\">" + html_escape(words) + "</p>";
  if (action.empty()) {
    b += "<p>The address asks for something this site can't give. Follow the site's own links rather than an "
         "edited address.</p><p><a href=\"/\">The home page</a></p></section>";
    return b;
  }
  b += "<p>Nothing was changed. Here is what was sent; mend it and send it again.</p>";
  b += fmt::format("<form method=\"post\" action=\"{}\"><table>", html_escape(action));
  // A field sent twice comes back once, with the last value (as `extra`
  // keeps it), so that sending the form again can succeed.
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto& [name, value] : form_pairs(typed)) {
    auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
    if (same == fields.end())
      fields.emplace_back(std::move(name), std::move(value));
    else
      same->second = std::move(value);
  }
  bool marked = false;
  for (const auto& [name, value] : fields) {
    const std::string n = html_escape(name);
    std::string input;
    if (is_secret_field(name))
      input = fmt::format("<input name=\"{}\" type=\"password\" placeholder=\"type it again\">", n);
    else if (value.find('\n') != std::string::npos || value.size() > 80)
      input = fmt::format("<textarea name=\"{}\" rows=\"8\" cols=\"72\">{}</textarea>", n, html_escape(value));
    else
      input = fmt::format("<input name=\"{}\" value=\"{}\" size=\"40\">", n, html_escape(value));
    // The reason goes under the first box of the field it names.
    std::string note;
    if (!marked && name == p.field) {
      note = "<div class=\"bad\">" + html_escape(words) + "</div>";
      marked = true;
    }
    b += fmt::format("<tr><th>{}</th><td>{}{}</td></tr>", html_escape(form_field_words(name)), input, note);
  }
  // A field that was not sent at all gets an empty box to fill in.
  if (!marked)
    b += fmt::format("<tr><th>{}</th><td><input name=\"{}\" value=\"\" size=\"40\"><div class=\"bad\">{}</div>"
                     "</td></tr>",
                     html_escape(p.label), html_escape(p.field), html_escape(words));
  b += "</table><button>Send again</button></form></section>";
  return b;
}

}  // namespace kestrove
