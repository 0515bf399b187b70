/*
 * Runs a form over fixture fields in a loop, and hands the field list back in a DemoOutcome. The
 * same list is passed to the form on each round, so edits last from round to round. The result
 * kind decides what follows: a change goes round again, an action shows a summary, the Q key and
 * Done ask a question, and a failure closes the screen and is thrown on.
 */
#include "helpers/ui_demo.hpp"

#include <string>

namespace asio = boost::asio;
using asio::awaitable;

namespace kestrove::demo {

namespace {

std::optional<std::string> no_commas(std::string_view text) {
  if (text.find(',') != std::string_view::npos) return std::string("No commas, please.");
  return std::nullopt;
}

std::string summary(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) {
    // Other kinds are skipped, so the Secret field Password is not shown in the message box.
    if (!f.kind.is<FieldKind::Text>() && !f.kind.is<FieldKind::Integer>()) continue;
    if (!out.empty()) out += "\n";
    out += f.label + ": " + f.value;
  }
  return out;
}

}  // namespace

std::vector<Field> demo_fields() {
  std::vector<Field> f;
  f.push_back(text_field_checked("Alias", "Sysop", 30, no_commas, "The name shown to callers"));
  f.push_back(form_field_new("Location", "Tarnawilla", FieldKind::Text{true, 40, nullptr}, ""));
  f.push_back(form_field_new("Password", "secret", FieldKind::Secret{20}, ""));
  f.push_back(number_field("Level", 90, 0, 255, "0 to 255; 90 and up is a sysop"));
  f.push_back(form_field_new("Ratio", "0.5", FieldKind::Number{}, ""));
  f.push_back(yes_no_field("Validated", true, ""));
  f.push_back(form_field_new("Editor", "Full screen",
                             FieldKind::Choice{{"Line", "Full screen", ""}}, ""));
  f.push_back(form_field_new("Flags", "AB",
                             FieldKind::Flags{{{'A', "Allowed in chat"}, {'B', "Bulletins"}}}, ""));
  Field notes = form_field_new("Notes", "", FieldKind::List{40, no_commas}, "");
  // A list's lines are kept in options, while value stays empty.
  notes.options = {"first", "second"};
  f.push_back(std::move(notes));
  f.push_back(action_field("Show summary", "", "Enter shows the alias and level"));
  f.push_back(form_field_new("Calls", "12", FieldKind::ReadOnly{}, ""));
  return f;
}

awaitable<DemoOutcome> ui_demo(Term& t) {
  DemoOutcome outcome;
  std::optional<UiScreen> s = co_await ui_begin(t, "Kestrove widget demo");
  if (!s) co_return outcome;
  outcome.opened = true;
  outcome.fields = demo_fields();
  // Read once, so each round passes the same position whatever next_box holds by then.
  const CellPos at = s->next_box;
  ListPos pos;
  bool done = false;
  while (!done) {
    FormResult r = co_await ui_edit_fields(
        *s, "User record", outcome.fields, "Q",
        "~Enter~ Edit  ~Y~/~N~ Yes/No  ~*~ Show passwords  ~Q~ Quit  ~Esc~ Done", at, pos);
    switch (r.kind) {
      case FormResult::Kind::Changed: break;
      case FormResult::Kind::Activated: {
        std::string text = summary(outcome.fields);
        co_await ui_message_box(*s, std::move(text), false);
        break;
      }
      case FormResult::Kind::Key: {
        // Answering no goes back to the form; yes leaves with kept still false.
        bool quit = co_await ui_confirm(*s, "Quit without saving?");
        if (quit) done = true;
        break;
      }
      case FormResult::Kind::Done: {
        bool keep = co_await ui_confirm(*s, "Keep the changes?");
        // Answering no also ends the loop, and the edited fields stay in the outcome; kept just
        // records the answer.
        outcome.kept = keep;
        done = true;
        break;
      }
      case FormResult::Kind::Failed: {
        try {
          co_await ui_end(*s);
        } catch (const Error&) {
          // The failure that ended the form is the one to pass on.
        }
        throw *r.error;
      }
    }
  }
  co_await ui_end(*s);
  co_return outcome;
}

}  // namespace kestrove::demo
