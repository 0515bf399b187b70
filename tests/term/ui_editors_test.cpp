/*
 * Drives the list editor, the form editor and the demo built on them with scripted keys, then
 * checks the results, the edited data and what the terminal showed on the way. A UiRig feeds the
 * keys to a coroutine that gets the screen, and screens() returns the terminal's picture after
 * successive paints. The editors change the caller's items and fields in place, so the helpers
 * hand these back next to the result. Scripts must match the editors key for key: a form returns
 * as soon as a value changes, while an edit without a change leaves it open and needs another Esc.
 */
#include <gtest/gtest.h>

#include <functional>

#include "helpers/ui_demo.hpp"
#include "term/ui.hpp"
#include "tests/support/ui_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace asio = boost::asio;
using asio::awaitable;
using Keys = std::vector<std::string>;
using Items = std::vector<std::string>;
using FK = FormResult::Kind;

namespace {

// Each character of `text` as its own key.
Keys typed(std::string_view text) {
  // Splits by byte, so it suits ASCII only; a longer UTF-8 character would arrive in pieces.
  Keys k;
  for (char c : text) k.emplace_back(1, c);
  return k;
}
Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Follows the field check convention: a returned message refuses the text and is shown to the
// user, nullopt accepts it.
std::optional<std::string> no_commas(std::string_view t) {
  if (t.find(',') != std::string_view::npos) return std::string("No commas, please.");
  return std::nullopt;
}

// What a list editor run leaves behind; restored tells whether the canvas had the same cells after
// the editor as before it.
struct ListEditRun {
  ListEditResult result;
  Items items;
  bool restored = false;
};

// Runs the list editor on a rig of its own, or on the caller's rig when keep is given. In the
// second case keys and at_end are ignored, since that rig already has its script, which is why
// such callers pass {}. Pass a rig when the screens must still be there to look at after the run.
ListEditRun run_list_edit(const Keys& keys, Items items, FieldCheck check = nullptr,
                          ScriptedStream::AtEnd at_end = ScriptedStream::AtEnd::Silent,
                          UiRig* keep = nullptr) {
  // (One rig at a time: each installs the process's fake time.)
  std::optional<UiRig> local;
  if (!keep) local.emplace(keys, 80, 24, at_end);
  UiRig& r = keep ? *keep : *local;
  ListEditRun out;
  out.items = std::move(items);
  r.run([&](UiScreen& s) -> awaitable<void> {
    // Taken before the editor draws, so that the comparison below notices anything the box leaves
    // on the canvas.
    auto before = canvas_snapshot(s.canvas);
    out.result = co_await ui_edit_list(s, "Lines", out.items, 40, check);
    out.restored = s.canvas.cells == before;
  });
  return out;
}

// The result of a form together with the fields as the form left them.
struct FormRun {
  FormResult result;
  std::vector<Field> fields;
};

// Runs one form at (2, 2) on the caller's rig, whose screens can be examined afterwards. The
// editor takes the position by reference, so start is copied into a local; where the selection
// ended is not handed back.
FormRun run_form(UiRig& r, std::vector<Field> fields, std::string extra = "",
                 ListPos start = {}) {
  FormRun out;
  out.fields = std::move(fields);
  r.run([&](UiScreen& s) -> awaitable<void> {
    ListPos pos = start;
    out.result = co_await ui_edit_fields(s, "Form", out.fields, extra, "~Esc~ Done", CellPos{2, 2},
                                         pos);
  });
  return out;
}

// Makes a rig that is gone on return, so this overload suits tests that look only at the result
// and the fields.
FormRun run_form(const Keys& keys, std::vector<Field> fields, std::string extra = "",
                 ListPos start = {}) {
  UiRig r(keys);
  return run_form(r, std::move(fields), std::move(extra), start);
}

}  // namespace

TEST(ListEditor, EmptyListOnlyTakesInsert) {
  // The five keys before Insert must do nothing on an empty list. If one of them opened a prompt
  // or a question, the rest of the script would go to the wrong place and the list would not end
  // as {"a"}.
  UiRig r(Keys{keys::enter, keys::del, keys::backspace, "+", "-", keys::insert, "a", keys::enter,
               keys::esc});
  ListEditRun run = run_list_edit({}, {}, nullptr, ScriptedStream::AtEnd::Silent, &r);
  EXPECT_EQ(run.items, Items{"a"});
  EXPECT_TRUE(run.result.changed);
  EXPECT_FALSE(run.result.failed);
  EXPECT_TRUE(run.restored);
  EXPECT_TRUE(r.ever_showed("(none: press Insert to add)"));
  EXPECT_TRUE(r.ever_showed(" Enter Edit  Ins Add  Del Remove  +/- Move  Esc Done"));
  EXPECT_TRUE(r.ever_showed("║ Add: "));
}

TEST(ListEditor, Operations) {
  struct Case {
    const char* name;
    Items start;
    Keys keys;
    Items end;
    bool changed;
  };
  // Pairs of cases mark the finer rules. Spaces are stripped to nothing, which cancels an add but
  // is stored as an empty entry by an edit. Changed follows the key and not the outcome: moving
  // the first entry up leaves the order alone and still counts. The selection travels with a moved
  // entry, so two pluses take x from {x, y, z} by way of {y, x, z} to {y, z, x}. Where the first
  // Esc closes a prompt, a second one is needed to leave the list.
  const Case cases[] = {
      {"blank add adds nothing", {"x"}, Keys{keys::insert, " ", " ", keys::enter, keys::esc},
       {"x"}, false},
      {"add after the selected entry, stripped", {"x", "y"},
       Keys{keys::insert} + typed(" abc ") + Keys{keys::enter, keys::esc}, {"x", "abc", "y"}, true},
      {"the added entry is selected", {"x", "y"},
       Keys{keys::insert} + typed("abc") + Keys{keys::enter, keys::del, "y", keys::esc}, {"x", "y"},
       true},
      {"edit to spaces leaves an empty entry", {"x", "y"},
       Keys{keys::enter, keys::ctrl('U'), " ", " ", keys::enter, keys::esc}, {"", "y"}, true},
      {"edit keeps the place", {"x", "y"},
       Keys{keys::down, keys::enter, "z", keys::enter, keys::esc}, {"x", "yz"}, true},
      {"minus on the first still changes", {"x", "y"}, Keys{"-", keys::esc}, {"x", "y"}, true},
      {"plus on the last still changes", {"x", "y"}, Keys{keys::down, "+", keys::esc}, {"x", "y"},
       true},
      {"plus moves down", {"x", "y", "z"}, Keys{"+", "+", keys::esc}, {"y", "z", "x"}, true},
      {"minus moves up", {"x", "y", "z"}, Keys{keys::end, "-", keys::esc}, {"x", "z", "y"}, true},
      {"remove after yes", {"x", "y"}, Keys{keys::del, "y", keys::esc}, {"y"}, true},
      {"no keeps the entry", {"x", "y"}, Keys{keys::backspace, "n", keys::esc}, {"x", "y"}, false},
      {"esc in the prompt changes nothing", {"x"}, Keys{keys::enter, "q", keys::esc, keys::esc},
       {"x"}, false},
      {"esc at once", {"x", "y"}, Keys{keys::esc}, {"x", "y"}, false},
  };
  for (const auto& tc : cases) {
    ListEditRun run = run_list_edit(tc.keys, tc.start);
    EXPECT_EQ(run.items, tc.end) << tc.name;
    EXPECT_EQ(run.result.changed, tc.changed) << tc.name;
    EXPECT_TRUE(run.restored) << tc.name;
  }
}

TEST(ListEditor, RefusedTextIsReportedAndTheStrippedTextOffered) {
  // The x only dismisses the problem box and does not reach the text. The prompt then holds "a,b"
  // without its outer spaces, so two backspaces leave "a"; with the trailing space kept they would
  // leave "a,", which is refused again.
  UiRig r(Keys{keys::insert} + typed(" a,b ") +
          Keys{keys::enter, "x", keys::backspace, keys::backspace, keys::enter, keys::esc});
  ListEditRun run = run_list_edit({}, {}, no_commas, ScriptedStream::AtEnd::Silent, &r);
  EXPECT_EQ(run.items, Items{"a"});
  EXPECT_TRUE(r.ever_showed(" No commas, please. "));
  EXPECT_TRUE(r.ever_showed(" Problem "));
  // The reopened prompt starts from the stripped text.
  EXPECT_TRUE(r.ever_showed("Add: a,b "));
}

TEST(ListEditor, RemovalQuestionCutsLongEntries) {
  // The question shows at most 40 columns of an entry, so 50 letters become 39 and the mark.
  const std::string fifty(50, 'e');
  UiRig r(Keys{keys::del, "n", keys::esc});
  run_list_edit({}, {fifty}, nullptr, ScriptedStream::AtEnd::Silent, &r);
  EXPECT_TRUE(r.ever_showed(" Remove " + std::string(39, 'e') + "»? "));
}

TEST(ListEditor, TerminalFailureEndsAtOnceKeepingWhatWasDone) {
  // The script removes x and then the stream closes while the list is still open. The removal
  // stays in the items, as they are edited in place, but the box is still on the canvas.
  ListEditRun run =
      run_list_edit(Keys{keys::del, "y"}, {"x", "y"}, nullptr, ScriptedStream::AtEnd::Close);
  EXPECT_TRUE(run.result.failed);
  ASSERT_TRUE(run.result.error);
  EXPECT_EQ(run.result.error->kind(), ErrorKind::HungUp);
  EXPECT_EQ(run.items, Items{"y"});
  EXPECT_FALSE(run.restored);
}

TEST(FormEditor, EmptyFormAndPlainKeys) {
  // None of the first three keys may end a form without fields. Esc then gives Done with index 0,
  // although there is no field 0, so a caller must not use the index without looking at the kind.
  UiRig r(Keys{keys::enter, "y", "*", keys::esc});
  FormRun run = run_form(r, {});
  EXPECT_EQ(run.result.kind, FK::Done);
  EXPECT_EQ(run.result.index, 0u);
  EXPECT_TRUE(r.ever_showed("(none)"));
}

TEST(FormEditor, SecretsMaskedUntilStarForTheLifeOfTheScreen) {
  // One secret shorter than the shortest mask seen here, one longer than the longest, and an empty
  // one.
  std::vector<Field> fields{form_field_new("Two", "ab", FieldKind::Secret{30}, ""),
                            form_field_new("Twenty", std::string(20, 'p'), FieldKind::Secret{30}, ""),
                            form_field_new("None", "", FieldKind::Secret{30}, "")};
  // The star and the first Esc belong to the first form, the last Esc to the second.
  UiRig r(Keys{"*", keys::esc, keys::esc});
  r.run([&](UiScreen& s) -> awaitable<void> {
    ListPos pos;
    FormResult a = co_await ui_edit_fields(s, "Form", fields, "", "", CellPos{2, 2}, pos);
    EXPECT_EQ(a.kind, FK::Done);
    // The switch lives in the screen and not in the form, which is why the second form opens with
    // its secrets readable.
    EXPECT_TRUE(s.show_secrets);
    FormResult b = co_await ui_edit_fields(s, "Form", fields, "", "", CellPos{2, 2}, pos);
    EXPECT_EQ(b.kind, FK::Done);
  });
  // One picture for each paint: 0 is the first form masked, 1 the same form after the star, 2 the
  // second form.
  auto screens = r.screens();
  // Labels are 6 wide: values start at column 2 + 6 + 4.
  auto value = [&](size_t paint, int y) {
    // Steps over 12 characters and not 12 bytes, because the box border in front of the value is
    // multi-byte UTF-8. The value then runs up to the next space.
    std::string v = screens[paint].row_text(y);
    size_t start = 0;
    for (int x = 0; x < 12; ++x) utf8_next(v, start);
    return v.substr(start, v.find(' ', start) - start);
  };
  // The mask does not give the length away: two characters show as four dots and twenty as twelve.
  // Only an empty secret can be told apart.
  EXPECT_EQ(value(0, 3), "∙∙∙∙");
  EXPECT_EQ(value(0, 4), "∙∙∙∙∙∙∙∙∙∙∙∙");
  EXPECT_EQ(value(0, 5), "(none)");
  EXPECT_EQ(value(1, 3), "ab");
  EXPECT_EQ(value(1, 4), std::string(20, 'p'));
  EXPECT_EQ(value(2, 3), "ab");  // the next form on the same screen
}

TEST(FormEditor, KeysThatEndOrSetFields) {
  // Builds a new set for each case, as the form changes its fields in place. The lower-case "yes"
  // is on purpose: it checks a value that is not spelled the way the form writes it.
  auto fields = [] {
    return std::vector<Field>{text_field("Name", "n", 10, ""), yes_no_field("Flag", true, ""),
                              form_field_new("Lower", "yes", FieldKind::YesNo{}, ""),
                              action_field("Do it", "", ""), form_field_new("Info", "1", FieldKind::ReadOnly{}, "")};
  };
  struct Case {
    const char* name;
    Keys keys;
    std::string extra;
    FK kind;
    size_t index;
    // Stays 0 unless the form ends with one of the caller's keys.
    char32_t key = 0;
    // The defaults are the starting values, so only a case that changes one of these two fields
    // has to name them.
    std::string flag = "Yes", lower = "yes";
  };
  // Cases that expect Key, Changed or Activated have no closing Esc, since the form returns at
  // that key. Those where a key must do nothing end with Esc and expect Done, with the index
  // showing where the selection was. The caller's letters are matched without regard to case and
  // reported in upper case: v with "VCA" gives U'V'.
  const Case cases[] = {
      {"caller's key upper-cased", {keys::down, "v"}, "VCA", FK::Key, 1, U'V'},
      {"caller's keys come first", {"y"}, "Y", FK::Key, 0, U'Y'},
      {"Y on Yes does nothing", {keys::down, "Y", keys::esc}, "", FK::Done, 1},
      {"N on Yes changes", {keys::down, "n"}, "", FK::Changed, 1, 0, "No"},
      {"Y on a text field does nothing", {"y", "N", keys::esc}, "", FK::Done, 0},
      {"Enter flips yes to Yes", {keys::down, keys::down, keys::enter}, "", FK::Changed, 2, 0, "Yes",
       "Yes"},
      {"Enter on an action", {keys::end, keys::up, keys::enter}, "", FK::Activated, 3},
      {"Enter on information does nothing", {keys::end, keys::enter, keys::esc}, "", FK::Done, 4},
  };
  for (const auto& tc : cases) {
    FormRun run = run_form(tc.keys, fields(), tc.extra);
    EXPECT_EQ(run.result.kind, tc.kind) << tc.name;
    EXPECT_EQ(run.result.index, tc.index) << tc.name;
    EXPECT_EQ(run.result.key, tc.key) << tc.name;
    EXPECT_EQ(run.fields[1].value, tc.flag) << tc.name;
    EXPECT_EQ(run.fields[2].value, tc.lower) << tc.name;
  }
}

TEST(FormEditor, TypedValuesByKind) {
  struct Case {
    const char* name;
    Field field;
    Keys keys;
    FK kind;
    std::string value;
    // Null when the case expects no message; otherwise the text that must have appeared in a
    // problem box.
    const char* problem = nullptr;  // shown on the way
  };
  // Enter opens the line editor on the present value and Ctrl-U empties it, so that typed text
  // replaces the value instead of being added to its end.
  const Keys clear_type_enter = Keys{keys::enter, keys::ctrl('U')};
  auto edit = [&](std::string text) { return clear_type_enter + typed(text) + Keys{keys::enter}; };
  const Field level = number_field("Level", 5, 0, 99, "");
  const Field seven = number_field("Level", 7, 0, 99, "");
  const Field ratio = form_field_new("Ratio", "2.0", FieldKind::Number{}, "");
  const Field upper = form_field_new("Code", "", FieldKind::Text{true, 20, nullptr}, "");
  const Field text = text_field("Name", "old", 20, "");
  const Field checked = text_field_checked("Name", "old", 20, no_commas, "");
  const Field secret = form_field_new("Password", "pw", FieldKind::Secret{20}, "");
  // A refused entry costs one key, here x, to close the message, and then the line editor is open
  // again; giving up takes one Esc there and one in the form. Whole numbers are compared in their
  // normal form, so 007 over 7 is no change. The ratio field differs: 2 over "2.0" reports Changed
  // although "2.0" is stored again. Refused text comes back with its spaces, unlike in the list
  // editor: Home and two Dels turn "a, b " into " b ".
  const Case cases[] = {
      {"number out of range, then 007", level,
       edit("100") + Keys{"x", keys::ctrl('U')} + typed("007") + Keys{keys::enter}, FK::Changed, "7",
       "Enter a number from 0 to 99."},
      {"007 over 7 is no change", seven, edit("007") + Keys{keys::esc}, FK::Done, "7"},
      {"an empty number is refused", level, edit("") + Keys{"x", keys::esc, keys::esc}, FK::Done,
       "5", "Enter a number from 0 to 99."},
      {"letters cannot be typed into a number", level, edit("4a2"), FK::Changed, "42"},
      {"negative numbers", number_field("Offset", 0, -50, 50, ""), edit("-12"), FK::Changed, "-12"},
      {"2 over 2.0 is written again", ratio, edit("2"), FK::Changed, "2.0"},
      {"2.0 over 2.0 is no change", ratio, edit("2.0") + Keys{keys::esc}, FK::Done, "2.0"},
      {"infinite is refused", ratio, edit("1e999") + Keys{"x", keys::esc, keys::esc}, FK::Done,
       "2.0", "Enter a number, such as 1 or 0.5."},
      {"one half", ratio, edit("0.5"), FK::Changed, "0.5"},
      {"exponent form is written plainly", ratio, edit("1e16"), FK::Changed, "10000000000000000"},
      {"upper case", upper, edit("abc"), FK::Changed, "ABC"},
      {"spaces kept around text", text, edit("  x  "), FK::Changed, "  x  "},
      {"only spaces become empty", text, edit("   "), FK::Changed, ""},
      {"the same text is no change", text, edit("old") + Keys{keys::esc}, FK::Done, "old"},
      {"esc in the editor keeps the value", text, Keys{keys::enter, "z", keys::esc, keys::esc},
       FK::Done, "old"},
      {"a refused text is edited again as typed", checked,
       edit("a, b ") + Keys{"x", keys::home, keys::del, keys::del, keys::enter}, FK::Changed,
       " b ", "No commas, please."},
      {"passwords are typed hidden", secret, Keys{keys::enter} + typed("x") + Keys{keys::enter},
       FK::Changed, "pwx"},
      {"a password left alone", secret, Keys{keys::enter, keys::enter, keys::esc}, FK::Done, "pw"},
  };
  for (const auto& tc : cases) {
    // The rig is made here and not inside run_form, because the messages are looked up in its
    // screens after the run.
    UiRig r(tc.keys);
    FormRun run = run_form(r, {tc.field});
    EXPECT_EQ(run.result.kind, tc.kind) << tc.name;
    EXPECT_EQ(run.fields[0].value, tc.value) << tc.name;
    if (tc.problem) {
      // The blanks on both sides belong to the box, so this finds the whole message and not a
      // piece of a longer line.
      EXPECT_TRUE(r.ever_showed(std::string(" ") + tc.problem + " ")) << tc.name;
      EXPECT_TRUE(r.ever_showed(" Problem ")) << tc.name;
    }
  }
}

TEST(FormEditor, LongTextOpensCutToItsLimit) {
  // No text is typed between the two Enters. Opening alone cuts the ten letters to the limit of
  // five, and accepting that is a change.
  FormRun run = run_form(Keys{keys::enter, keys::enter},
                         {form_field_new("Name", "abcdefghij", FieldKind::Text{false, 5, nullptr}, "")});
  EXPECT_EQ(run.result.kind, FK::Changed);
  EXPECT_EQ(run.fields[0].value, "abcde");
}

TEST(FormEditor, LineEditorOpensOverTheValueColumn) {
  // The middle label is the longest and sets the label width for the whole form, and so the column
  // the editor must open at.
  std::vector<Field> fields{text_field("A", "1", 20, ""), text_field("Longer label", "two", 20, ""),
                            text_field("C", "3", 20, "")};
  UiRig r(Keys{keys::down, keys::enter, keys::esc, keys::esc});
  FormRun run = run_form(r, fields);
  EXPECT_EQ(run.result.kind, FK::Done);
  // Box at (2, 2), 48 wide, labels 12 wide: the value column starts at
  // 2 + 12 + 4 = 18 and is 48 - 12 - 6 = 30 wide, on the second item row.
  ScreenModel m = r.screens()[2];
  // Finds the editor by its colour: first is its left edge and count its width, provided the cells
  // lie side by side, as nothing else on the row has this attribute.
  int first = -1, count = 0;
  for (int x = 0; x < 80; ++x)
    if (m.at(x, 4).attr == ui_colours::line_edit) {
      if (first < 0) first = x;
      ++count;
    }
  EXPECT_EQ(first, 18);
  EXPECT_EQ(count, 30);
  EXPECT_EQ(m.text_at(18, 4, 3), "two");
}

TEST(FormEditor, ChoicesFlagsAndLines) {
  struct Case {
    const char* name;
    Field field;
    Keys keys;
    FK kind;
    std::string value;
    // The lines of a List field are kept in options. It stays empty for the other kinds here, as
    // the entries of a Choice sit inside its FieldKind.
    Items lines = {};
  };
  // Both start with values the form itself would not write: "gone" is not on offer, and "ab1" has
  // lower-case letters and a digit. Opening the flags and leaving them is therefore enough to
  // store "AB".
  Field choice = form_field_new("Editor", "gone", FieldKind::Choice{{"", "Line", "Full"}}, "");
  Field flags = form_field_new("Flags", "ab1", FieldKind::Flags{{{'A', "Allowed"}}}, "");
  Field lines = form_field_new("Notes", "", FieldKind::List{40, nullptr}, "");
  Field two_lines = lines;
  two_lines.options = {"one", "two"};
  // In the toggling case a letter also moves the selection to its row. From AB, c turns on C and
  // goes there, Down and Space turn on D, a turns off A, and End and Enter turn on Z: BCDZ. Moving
  // a line down and up again counts as a change, because the form relies on the list editor's own
  // flag and does not compare the lines.
  const Case cases[] = {
      {"a value not among the options opens on the first", choice, {keys::enter, keys::down, keys::enter},
       FK::Changed, "Line"},
      {"picking the first (empty) option", choice, {keys::enter, keys::enter}, FK::Changed, ""},
      {"picking the current value is no change",
       form_field_new("Editor", "Full", FieldKind::Choice{{"Line", "Full"}}, ""),
       {keys::enter, keys::enter, keys::esc}, FK::Done, "Full"},
      {"esc in the picker", choice, {keys::enter, keys::esc, keys::esc}, FK::Done, "gone"},
      {"flags rewritten on esc", flags, {keys::enter, keys::esc}, FK::Changed, "AB"},
      {"flags toggled by letter, space and enter", flags,
       {keys::enter, "c", keys::down, " ", "a", keys::end, keys::enter, keys::esc}, FK::Changed,
       "BCDZ"},
      {"flags unchanged", form_field_new("Flags", "AB", FieldKind::Flags{}, ""),
       {keys::enter, keys::esc, keys::esc}, FK::Done, "AB"},
      {"lines added", lines, Keys{keys::enter, keys::insert, "x", keys::enter, keys::esc},
       FK::Changed, "", {"x"}},
      {"lines moved back and forth still changed", two_lines,
       Keys{keys::enter, "+", "-", keys::esc}, FK::Changed, "", {"one", "two"}},
      {"lines left alone", two_lines, Keys{keys::enter, keys::esc, keys::esc}, FK::Done, "",
       {"one", "two"}},
  };
  for (const auto& tc : cases) {
    UiRig r(tc.keys);
    FormRun run = run_form(r, {tc.field});
    EXPECT_EQ(run.result.kind, tc.kind) << tc.name;
    EXPECT_EQ(run.fields[0].value, tc.value) << tc.name;
    EXPECT_EQ(run.fields[0].options, tc.lines) << tc.name;
  }
  // The picker shows the empty option as "(none)"; flag rows show their marks.
  UiRig r(Keys{keys::enter, keys::esc, keys::down, keys::enter, keys::esc, keys::esc});
  // Runs both fields in one form, as the loop above checks only results and not what the picker
  // and the flag list look like.
  run_form(r, {choice, flags});
  EXPECT_TRUE(r.ever_showed("║ (none) "));
  EXPECT_TRUE(r.ever_showed("║ [√] A  Allowed "));
  // A letter without a description still gets a row, so it can be switched on.
  EXPECT_TRUE(r.ever_showed("║ [ ] C   "));
  EXPECT_TRUE(r.ever_showed(" Space/Enter On/off  A-Z On/off that letter  Esc Done"));
}

TEST(FormEditor, TerminalFailureGivesFailedWithTheError) {
  // The stream closes after the x, while the line editor is open inside the form, so the failure
  // has to come out through both. The x was never accepted and the field keeps "old".
  UiRig r(Keys{keys::enter, "x"}, 80, 24, ScriptedStream::AtEnd::Close);
  std::vector<Field> fields{text_field("Name", "old", 20, "")};
  FormResult result;
  // Begins the screen itself, so that s is destroyed when the coroutine ends, before paging is
  // checked below. The lambda is a temporary that holds the captures, so its coroutine has to
  // finish within this one statement.
  r.rig.run([&]() -> awaitable<void> {
    std::optional<UiScreen> s = co_await ui_begin(r.term(), "Editor");
    ListPos pos;
    result = co_await ui_edit_fields(*s, "Form", fields, "", "", CellPos{2, 2}, pos);
  }());
  EXPECT_EQ(result.kind, FK::Failed);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind(), ErrorKind::HungUp);
  EXPECT_EQ(fields[0].value, "old");
  EXPECT_TRUE(r.term().paging);  // the dropped screen gave paging back
}

TEST(DemoEditor, EditsThroughEveryWidgetAndTheTerminalFollowsTheCanvas) {
  // Each Down counts from the field edited last, as the demo goes back to its form with the
  // selection kept: Level is field 3, so two Downs reach field 5 and three more single steps reach
  // Notes at 8. A field added to the demo or moved there shifts these counts.
  const Keys keys =
      Keys{"*", keys::down, keys::down, keys::down, keys::enter, keys::ctrl('U'), "4", "2",
           keys::enter,                                             // Level 42
           keys::down, keys::down, "n",                             // Validated No
           keys::down, keys::enter, keys::up, keys::enter,          // Editor: Line
           keys::down, keys::enter, "c", keys::esc,                 // Flags ABC
           keys::down, keys::enter, keys::insert, "x", keys::enter, keys::esc,  // Notes
           keys::down, keys::enter, keys::ctrl('L'), "k",           // summary box
           keys::esc, "y"};
  UiRig r(keys);
  demo::DemoOutcome out = r.rig.run(demo::ui_demo(r.term()));
  EXPECT_TRUE(out.opened);
  EXPECT_TRUE(out.kept);
  // Looks a field up by its label; an unknown label gives "?", which matches none of the expected
  // values.
  auto value = [&](const std::string& label) {
    for (const Field& f : out.fields)
      if (f.label == label) return f.value;
    return std::string("?");
  };
  EXPECT_EQ(value("Level"), "42");
  EXPECT_EQ(value("Validated"), "No");
  EXPECT_EQ(value("Editor"), "Line");
  EXPECT_EQ(value("Flags"), "ABC");
  // Goes by position, since the helper above returns only the value and the lines are in options.
  // Insert added x after the selected first line.
  EXPECT_EQ(out.fields[8].options, (Items{"first", "x", "second"}));
  EXPECT_TRUE(r.ever_showed("Level: 42"));
  EXPECT_TRUE(r.ever_showed(" secret "));  // after "*"
  auto screens = r.screens();
  // A scroll would shift the terminal against the canvas, and writing the bottom-right cell can
  // cause one.
  for (const auto& m : screens) EXPECT_EQ(m.scrolls, 0);
}

TEST(DemoEditor, TheTerminalShowsTheCanvasAfterEveryPaint) {
  // Many small paints over boxes that open and close; the model of the
  // terminal must match the canvas at the end.
  const Keys keys = Keys{keys::down, keys::enter, keys::esc, keys::pgdn, keys::enter, keys::down,
                         keys::esc, keys::home, "*", keys::end, keys::up, keys::up, keys::enter,
                         "q", keys::esc, keys::esc};
  UiRig r(keys);
  r.run([&](UiScreen& s) -> awaitable<void> {
    std::vector<Field> fields = demo::demo_fields();
    ListPos pos;
    // The form returns when a field is changed or activated, so it is opened again with the same
    // position until Esc gives Done, at most three times.
    for (int i = 0; i < 3; ++i) {
      FormResult res = co_await ui_edit_fields(s, "User record", fields, "", "", CellPos{2, 2}, pos);
      if (res.kind == FK::Done) break;
    }
    // Closing the last box changed the canvas. Those changes have to be sent and flushed before
    // the comparison, or the terminal's picture would lag behind it. The check sits inside the
    // coroutine because it needs the live screen.
    ui_send_changes(s);
    co_await term_flush(*s.term);
    expect_screen_is_canvas(r.screens().back(), s.canvas);
  });
}

TEST(ShrinkingBoxes, ABoxThatGetsSmallerLeavesNothingOfItsOldSelf) {
  // What the terminal shows once the box has shrunk must be what a box
  // opened afresh on the smaller contents shows: no border or corner of the
  // wider, taller box left standing.
  const std::string long_entry = "an entry much longer than every other one";
  // Shown in full, 44 characters stretch the box; masked they take far fewer columns, so hiding
  // the secret must shrink it.
  const std::string secret(44, 'p');
  struct Case {
    const char* name;
    // Applied to the large box, these keys must end with the contents and the selection that fresh
    // and fresh_keys produce; otherwise the two pictures differ for reasons that have nothing to
    // do with leftovers.
    Keys shrink;                                    // keys that make the box smaller
    Keys fresh_keys;                                // the same selection on the fresh box
    std::function<awaitable<void>(UiScreen&)> run;  // what runs, on either rig
    std::function<awaitable<void>(UiScreen&)> fresh;
    const char* title;
  };
  // Returns a function that opens the editor on its own copy of the items: the editor changes them
  // in place, and the captured ones are const here.
  auto list_of = [](Items items) {
    return [items](UiScreen& s) -> awaitable<void> {
      Items copy = items;
      (void)co_await ui_edit_list(s, "Lines", copy, 60, nullptr);
    };
  };
  // Setting shown before the form opens decides whether the first paint is wide. With it on, the
  // star hides the secrets instead of revealing them.
  auto form_of = [](std::string value, bool shown) {
    return [value, shown](UiScreen& s) -> awaitable<void> {
      std::vector<Field> fields{form_field_new("Key", value, FieldKind::Secret{60}, ""),
                                text_field("Name", "n", 10, "")};
      s.show_secrets = shown;
      ListPos pos;
      (void)co_await ui_edit_fields(s, "Form", fields, "", "", CellPos{2, 2}, pos);
    };
  };
  // In the first case Down selects the long entry, which is removed, and End and Del remove c.
  // That leaves a and b with b selected, the same state as one Down on a fresh {a, b}.
  const Case cases[] = {
      {"the list editor loses its longest and last entries", Keys{keys::down, keys::del, "y", keys::end, keys::del, "y"},
       Keys{keys::down}, list_of({"a", long_entry, "b", "c"}), list_of({"a", "b"}), "Lines"},
      {"the form hides a long secret again", Keys{"*"}, Keys{}, form_of(secret, true), form_of(secret, false), "Form"},
  };
  // Finds the last picture that still shows the box, recognised by its title. The final picture
  // will not do, as Esc has taken the box away by then.
  auto last_screen_with = [](const UiRig& r, std::string_view text) {
    std::optional<ScreenModel> found;
    for (const ScreenModel& m : r.screens())
      for (int y = 0; y < m.rows; ++y)
        if (m.row_text(y).find(text) != std::string::npos) {
          // A later match replaces an earlier one; the break leaves only the row loop, so the
          // search goes on through the remaining pictures.
          found = m;
          break;
        }
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScreenModel> shrunk, fresh;
    {
      // The inner block ends this rig before the next one is made, since each installs the
      // process's fake time. The picture is copied out and outlives it.
      UiRig r(c.shrink + Keys{"x", keys::esc});
      r.run(c.run);
      shrunk = last_screen_with(r, c.title);
    }
    {
      UiRig r(c.fresh_keys + Keys{"x", keys::esc});
      r.run(c.fresh);
      fresh = last_screen_with(r, c.title);
    }
    // Stops here if either box was never seen, as the loop below reads both optionals.
    ASSERT_TRUE(shrunk && fresh);
    // Compares the text of whole rows, including what lies outside the smaller box, where a
    // leftover border would stand. Colours are not compared.
    for (int y = 0; y < fresh->rows; ++y) EXPECT_EQ(shrunk->row_text(y), fresh->row_text(y)) << "row " << y;
  }
}
