/*
 * Checks the models behind the screen UI with plain function calls, so no terminal or coroutine is
 * involved. A line editor is a value that keys change and a view function scrolls; a list position
 * is a selected row and a first shown row, kept in step by the key and clamp functions; form
 * fields are built, parsed and turned into display rows. Most tests run a table of cases, and each
 * case starts from a fresh value, so cases do not depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "term/ui.hpp"

using namespace kestrove;

namespace {

Key ch(char32_t c) { return Key::character(c); }
Key k(KeyKind kind) { return Key::of(kind); }

std::string text_of(const LineEdit& e) { return line_edit_text(e); }

}  // namespace

// A limit of 0 is raised to 1, so "abc" keeps "a" and the editor can still hold one character. The
// cut happens on creation, and the cursor lands after the last character kept.
TEST(LineEditModel, NewCutsToTheLimitWithTheCursorAtTheEnd) {
  LineEdit e = line_edit_new("abcdefghijklmnopqrstuvwxyz0123", 10);
  EXPECT_EQ(text_of(e), "abcdefghij");
  EXPECT_EQ(e.cursor, 10u);
  EXPECT_TRUE(e.insert);
  EXPECT_EQ(text_of(line_edit_new("abc", 0)), "a");
  EXPECT_EQ(line_edit_new("abc", 0).max_len, 1u);
}

// Feeds the keys of each case to one editor and compares the text, the cursor and the outcome at
// the end. A key with nothing to act on, such as Backspace at 0 or Delete at the end, must leave
// the text and cursor alone and still give Continue.
TEST(LineEditModel, KeyTable) {
  struct Case {
    const char* name;
    const char* start;
    size_t cursor;
    std::vector<Key> keys;
    const char* text;
    size_t cursor_after;
    // Rows that leave this out expect the editor to go on; the accepting and cancelling rows name
    // their outcome.
    LineEditOutcome outcome = LineEditOutcome::Continue;
  };
  // Word moves land on the first letter of a word and treat a run of spaces as one gap. In "one
  // two  three" the words start at 0, 4 and 9, so from 14 the cursor goes to 9, 4, 0 and then
  // stays. A tab or hyphen does not end a word: in "a-b\tc d" the next word starts at 6.
  const Case cases[] = {
      {"insert in the middle", "abc", 1, {ch('X')}, "aXbc", 2},
      {"overtype in the middle", "abc", 1, {k(KeyKind::Insert), ch('X')}, "aXc", 2},
      {"Ctrl-V switches too", "abc", 1, {Key::ctrl('V'), ch('X')}, "aXc", 2},
      {"overtype at the end appends", "abc", 3, {k(KeyKind::Insert), ch('d')}, "abcd", 4},
      {"backspace", "abc", 2, {k(KeyKind::Backspace)}, "ac", 1},
      {"backspace at the start", "abc", 0, {k(KeyKind::Backspace)}, "abc", 0},
      {"delete", "abc", 1, {k(KeyKind::Delete)}, "ac", 1},
      {"Ctrl-D at the end", "abc", 3, {Key::ctrl('D')}, "abc", 3},
      {"left and right stop at the ends", "ab", 0,
       {k(KeyKind::Left), k(KeyKind::Right), k(KeyKind::Right), k(KeyKind::Right)}, "ab", 2},
      {"home and Ctrl-E", "abc", 2, {k(KeyKind::Home)}, "abc", 0},
      {"Ctrl-A and End", "abc", 1, {Key::ctrl('A')}, "abc", 0},
      {"Ctrl-E", "abc", 1, {Key::ctrl('E')}, "abc", 3},
      {"Ctrl-K cuts to the end", "abcdef", 3, {Key::ctrl('K')}, "abc", 3},
      {"Ctrl-U clears", "abcdef", 3, {Key::ctrl('U')}, "", 0},
      {"Ctrl-X clears", "abcdef", 3, {Key::ctrl('X')}, "", 0},
      {"Ctrl-Y clears", "abcdef", 3, {Key::ctrl('Y')}, "", 0},
      {"other keys do nothing", "abc", 1,
       {k(KeyKind::Tab), k(KeyKind::Up), k(KeyKind::Down), k(KeyKind::PgUp), k(KeyKind::PgDn),
        Key::ctrl('B'), Key::ctrl('Z'), ch(U'\t'), ch(U'\x1f')},
       "abc", 1},
      {"Enter accepts", "abc", 1, {k(KeyKind::Enter)}, "abc", 1, LineEditOutcome::Accept},
      {"Esc cancels", "abc", 1, {k(KeyKind::Esc)}, "abc", 1, LineEditOutcome::Cancel},
      {"Ctrl-C cancels", "abc", 1, {Key::ctrl('C')}, "abc", 1, LineEditOutcome::Cancel},
      {"word left from the end", "one two  three", 14, {k(KeyKind::CtrlLeft)}, "one two  three", 9},
      {"word left twice", "one two  three", 14, {k(KeyKind::CtrlLeft), k(KeyKind::CtrlLeft)},
       "one two  three", 4},
      {"word left to the start", "one two  three", 14,
       {k(KeyKind::CtrlLeft), k(KeyKind::CtrlLeft), k(KeyKind::CtrlLeft), k(KeyKind::CtrlLeft)},
       "one two  three", 0},
      {"word left twice in alpha beta gamma", "alpha beta gamma", 16,
       {k(KeyKind::CtrlLeft), k(KeyKind::CtrlLeft)}, "alpha beta gamma", 6},
      {"word right from the start", "alpha beta gamma", 0, {k(KeyKind::CtrlRight)},
       "alpha beta gamma", 6},
      {"word right over two spaces", "one two  three", 4, {k(KeyKind::CtrlRight)},
       "one two  three", 9},
      {"word right to the end", "one two", 4, {k(KeyKind::CtrlRight), k(KeyKind::CtrlRight)},
       "one two", 7},
      {"only the space separates words", "a-b\tc d", 0, {k(KeyKind::CtrlRight)}, "a-b\tc d", 6},
  };
  for (const auto& tc : cases) {
    // The limit of 40 is longer than the start texts with their typed characters, so a full field
    // cannot influence these cases.
    LineEdit e = line_edit_new(tc.start, 40);
    // Set after creation, because a new editor has its cursor at the end.
    e.cursor = tc.cursor;
    LineEditOutcome out = LineEditOutcome::Continue;
    // Keeps the outcome of the last key alone, so a case that expects Accept or Cancel must end
    // with the key that causes it.
    for (const Key& key : tc.keys) out = line_edit_key(e, key);
    EXPECT_EQ(text_of(e), tc.text) << tc.name;
    EXPECT_EQ(e.cursor, tc.cursor_after) << tc.name;
    EXPECT_EQ(out, tc.outcome) << tc.name;
  }
}

// Checks which typed characters are taken. The order of the rules matters: a character is
// upper-cased first, then looked up in the allowed set, and the length limit applies to what is
// left.
TEST(LineEditModel, TypingRules) {
  struct Case {
    const char* name;
    const char* start;
    size_t max_len;
    // No value means any character except control characters; a set narrows that further.
    std::optional<std::u32string> allowed;
    bool upper;
    bool overtype;
    size_t cursor;
    std::u32string typed;
    const char* text;
  };
  // With the set "ABC" and upper-casing, "abcd" gives "ABC": 'a' passes because it is already 'A'
  // when looked up, and 'D' is refused. The set says nothing about position, so "1a 2-b" gives
  // "12-" with the minus last. Upper-casing leaves 'é' as it is. Overtyping works in a full field
  // as long as a character stands under the cursor: from 2 in "abc", 'x' replaces 'c' and 'y' has
  // no place.
  const Case cases[] = {
      {"digits only", "", 20, U"-0123456789", false, false, 0, U"1a 2-b", "12-"},
      {"upper then allowed", "", 20, U"ABC", true, false, 0, U"abcd", "ABC"},
      {"upper without a set", "", 20, std::nullopt, true, false, 0, U"aZé1", "AZé1"},
      {"full in insert mode", "abc", 3, std::nullopt, false, false, 1, U"x", "abc"},
      {"full in overtype mode", "abc", 3, std::nullopt, false, true, 1, U"xy", "axy"},
      {"overtype at the limit stops at the end", "abc", 3, std::nullopt, false, true, 2, U"xy",
       "abx"},
      {"control characters refused", "", 10, std::nullopt, false, false, 0, U"\t\x01z", "z"},
      {"unicode counts as one", "", 2, std::nullopt, false, false, 0, U"€日本", "€日"},
  };
  for (const auto& tc : cases) {
    LineEdit e = line_edit_new(tc.start, tc.max_len);
    e.allowed = tc.allowed;
    e.upper = tc.upper;
    e.insert = !tc.overtype;
    // Must follow line_edit_new, which would otherwise leave the cursor at the end of the start
    // text.
    e.cursor = tc.cursor;
    for (char32_t c : tc.typed) line_edit_key(e, ch(c));
    EXPECT_EQ(text_of(e), tc.text) << tc.name;
  }
}

// Calling the view also updates the editor's scroll, and the cursor needs a cell of its own even
// past the last character. With 25 characters, the cursor at 25 and a width of 10, the scroll
// becomes 25 - 9 = 16, which shows the nine characters 16 to 24 and puts the cursor in column 9.
TEST(LineEditModel, ViewScrollsToKeepTheCursorInside) {
  LineEdit e = line_edit_new("abcdefghijklmnopqrstuvwxy", 40);  // 25 characters
  auto [visible, col] = line_edit_view(e, 10);
  EXPECT_EQ(visible, U"qrstuvwxy");
  EXPECT_EQ(col, 9u);
  EXPECT_EQ(e.scroll, 16u);
  line_edit_key(e, k(KeyKind::Home));
  std::tie(visible, col) = line_edit_view(e, 10);
  EXPECT_EQ(visible, U"abcdefghij");
  EXPECT_EQ(col, 0u);
  // Moving inside the window leaves the scroll alone.
  e.cursor = 5;
  // Called for its effect on the scroll; the returned text and column are not needed.
  line_edit_view(e, 10);
  EXPECT_EQ(e.scroll, 0u);
  // Width below 3 counts as 2.
  e.cursor = 25;
  // A width of 1 is treated as 2: the scroll becomes 24, which shows "y" and leaves column 1 for
  // the cursor. Width 0 gives the same column below.
  std::tie(visible, col) = line_edit_view(e, 1);
  EXPECT_EQ(visible, U"y");
  EXPECT_EQ(col, 1u);
  std::tie(visible, col) = line_edit_view(e, 0);
  EXPECT_EQ(col, 1u);
}

// Positions are written as selected row, then first shown row. After a move the first row shifts
// just far enough to show the selected one: with 100 rows and a page of 20, page down from 5
// selects 25, and 25 - 19 = 6 becomes the first row. Up and Down wrap round the ends, while the
// page keys stop there.
TEST(ListModel, MovesWrapAndPage) {
  struct Case {
    const char* name;
    size_t count, page;
    ListPos start;
    KeyKind key;
    ListPos after;
  };
  const Case cases[] = {
      {"down from the last wraps", 5, 3, {4, 2}, KeyKind::Down, {0, 0}},
      {"up from the first wraps", 5, 3, {0, 0}, KeyKind::Up, {4, 2}},
      {"page down stops on the last", 5, 3, {3, 1}, KeyKind::PgDn, {4, 2}},
      {"page down by a page", 100, 20, {5, 0}, KeyKind::PgDn, {25, 6}},
      {"page up stops at the first", 100, 20, {5, 0}, KeyKind::PgUp, {0, 0}},
      {"end", 100, 20, {5, 0}, KeyKind::End, {99, 80}},
      {"home", 100, 20, {99, 80}, KeyKind::Home, {0, 0}},
      {"page of 0 counts as 1", 3, 0, {0, 0}, KeyKind::PgDn, {1, 1}},
      {"empty list", 0, 5, {3, 2}, KeyKind::Down, {0, 0}},
  };
  for (const auto& tc : cases) {
    ListPos p = tc.start;
    // True means the key is a moving key, not that the position changed; the empty list returns
    // true as well and resets the position to 0, 0.
    EXPECT_TRUE(list_view_key(p, k(tc.key), tc.count, tc.page)) << tc.name;
    EXPECT_EQ(p, tc.after) << tc.name;
  }
  ListPos p{2, 0};
  EXPECT_FALSE(list_view_key(p, k(KeyKind::Enter), 5, 3));
  // A key that does not move returns false and leaves the position untouched, even when the list
  // is empty and row 2 does not exist.
  EXPECT_FALSE(list_view_key(p, ch('a'), 0, 3));
  EXPECT_EQ(p, (ListPos{2, 0}));
}

// The selected row is brought into range first, and the first shown row then follows it. With 4
// rows and a page of 3, a selection of 8 becomes 3 and the first row 3 - 2 = 1. A first row below
// the selection, as in 0 and 7, is pulled up to it.
TEST(ListModel, ClampAfterTheListShrinks) {
  ListPos p{8, 5};
  list_view_clamp(p, 4, 3);
  EXPECT_EQ(p, (ListPos{3, 1}));
  p = {0, 7};
  list_view_clamp(p, 10, 3);
  EXPECT_EQ(p, (ListPos{0, 0}));
  p = {9, 0};
  list_view_clamp(p, 10, 3);
  EXPECT_EQ(p, (ListPos{9, 7}));
  p = {4, 4};
  list_view_clamp(p, 0, 3);
  EXPECT_EQ(p, (ListPos{0, 0}));
}

// The search starts after the current item, wraps, and tries the current item last. From 1, 'b'
// finds "Bravo" at 2, and from 2 it wraps to "beta" at 1, so repeated presses step through the
// matches. Case is ignored, and leading spaces are skipped, which is how "  apple" answers to 'a'.
TEST(ListModel, JumpToTheNextItemStartingWithTheLetter) {
  std::vector<std::string_view> items{"Alpha", "beta", "Bravo", "  apple", "", "   ", "1st"};
  EXPECT_EQ(list_jump(items, 1, U'b'), 2u);
  EXPECT_EQ(list_jump(items, 2, U'b'), 1u);
  EXPECT_EQ(list_jump(items, 0, U'a'), 3u);
  EXPECT_EQ(list_jump(items, 3, U'A'), 0u);
  EXPECT_EQ(list_jump(items, 0, U'1'), 6u);
  EXPECT_EQ(list_jump(items, 0, U'z'), std::nullopt);
  EXPECT_EQ(list_jump(items, 0, U' '), std::nullopt);  // blank items never match
  std::vector<std::string_view> one{"alpha"};
  EXPECT_EQ(list_jump(one, 0, U'a'), 0u);  // the current item itself, last
}

// The first flag adds the insert and remove keys, the second the moving keys. The tildes mark key
// names and do not appear on the screen.
TEST(ListModel, HintText) {
  EXPECT_EQ(list_hint_text(false, false), "~Enter~ Select  ~Esc~ Back");
  EXPECT_EQ(list_hint_text(true, true),
            "~Enter~ Select  ~Esc~ Back  ~Ins~ Add  ~Del~ Remove  ~+~/~-~ Move");
  EXPECT_EQ(list_hint_text(false, true), "~Enter~ Select  ~Esc~ Back  ~+~/~-~ Move");
}

// Checks that the builders store numbers and choices as the text the form edits, along with the
// limits of each kind.
TEST(FormFields, Builders) {
  EXPECT_EQ(number_field("N", -5, -10, 10, "").value, "-5");
  EXPECT_EQ(number_field("N", 0, -10, 10, "").value, "0");
  // The smallest value has no positive counterpart in int64_t, so text made by negating first
  // would overflow here.
  Field smallest = number_field("N", INT64_MIN, INT64_MIN, 0, "h");
  EXPECT_EQ(smallest.value, "-9223372036854775808");
  // An assertion that stops the test, because the next line reads through the pointer that get
  // returns.
  ASSERT_TRUE(smallest.kind.is<FieldKind::Integer>());
  EXPECT_EQ(smallest.kind.get<FieldKind::Integer>()->min, INT64_MIN);
  EXPECT_EQ(smallest.help, "h");
  EXPECT_EQ(yes_no_field("Y", true, "").value, "Yes");
  EXPECT_EQ(yes_no_field("Y", false, "").value, "No");
  // The test looks at whether the checker is kept with the field, not at its answer.
  Field t = text_field_checked("T", "v", 12, [](std::string_view) -> std::optional<std::string> {
    return std::string("no");
  }, "");
  ASSERT_TRUE(t.kind.is<FieldKind::Text>());
  EXPECT_EQ(t.kind.get<FieldKind::Text>()->max_len, 12u);
  EXPECT_NE(t.kind.get<FieldKind::Text>()->check, nullptr);
  EXPECT_TRUE(action_field("A", "", "").kind.is<FieldKind::Action>());
  EXPECT_TRUE(form_field_owned("L", std::string("x"), FieldKind::List{}, "").options.empty());
}

// Spaces around the number are dropped but not inside it, one sign is allowed, and leading zeros
// do not change the base. Both ends of the 64-bit range are read, and one step beyond either end
// gives no value.
TEST(FormFields, IntegerReading) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {" 42 ", 42},
      {"+7", 7},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"4 2", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parse_field_integer(tc.text), tc.value) << tc.text;
    // Reading straight from a field turns text that is no number into 0, so a caller that must
    // tell the two apart needs parse_field_integer.
    EXPECT_EQ(field_int_value(form_field_new("n", tc.text, FieldKind::Integer{}, "")),
              tc.value.value_or(0))
        << tc.text;
  }
}

// Checks that decimal text is read strictly and written without an exponent.
TEST(FormFields, DecimalReadingAndWriting) {
  struct Read {
    const char* text;
    std::optional<double> value;
  };
  // Digits are needed on at least one side of the point, and after an exponent letter. Too large a
  // number gives no value, but one too small to hold, 1e-999, reads as 0. The words inf and nan
  // and hexadecimal are refused, though the C library's strtod would accept them.
  const Read reads[] = {
      {"0.5", 0.5},      {" 2 ", 2.0},    {"-1.25", -1.25}, {"1.", 1.0},
      {".5", 0.5},       {"1e3", 1000.0}, {"2E-2", 0.02},   {"+3", 3.0},
      {"1e999", std::nullopt},            {"-1e999", std::nullopt},
      {"1e-999", 0.0},   {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt},
      {"1e", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"0x10", std::nullopt}, {"1.2.3", std::nullopt}, {"1-2", std::nullopt},
  };
  for (const auto& tc : reads) EXPECT_EQ(parse_field_decimal(tc.text), tc.value) << tc.text;
  std::string huge = "1" + std::string(400, '0');
  EXPECT_EQ(parse_field_decimal(huge), std::nullopt);  // infinite without an exponent

  struct Write {
    double value;
    const char* text;
  };
  // A whole number gets ".0" up to 999999999999999 and plain digits from 1e15 on. Small values are
  // spelled out too: 1.5e-7 becomes "0.00000015".
  const Write writes[] = {
      {3.0, "3.0"},
      {-12.0, "-12.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e16, "10000000000000000"},
      {1e15, "1000000000000000"},
      {999999999999999.0, "999999999999999.0"},
      {1.5e-7, "0.00000015"},
      {123.456, "123.456"},
      {-0.001, "-0.001"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& tc : writes) {
    EXPECT_EQ(decimal_text(tc.value), tc.text) << tc.value;
    // The text must hold enough digits to read back as exactly the same double, which is why 1/3
    // takes sixteen of them.
    EXPECT_EQ(std::stod(decimal_text(tc.value)), tc.value);
  }
}

// One flag per letter, at its distance from 'A', so index 10 is 'K'. Reading ignores order, case
// and characters outside the range; writing goes in letter order, so "zax" comes back as "AXZ".
TEST(FormFields, FlagsBothWays) {
  std::vector<bool> on(26, false);
  on[0] = on[2] = on[10] = true;
  EXPECT_EQ(flags_to_text('A', 'Z', on), "ACK");
  EXPECT_EQ(flags_from_text('A', 'Z', "kca"), on);
  EXPECT_EQ(flags_to_text('A', 'Z', flags_from_text('A', 'Z', "zax")), "AXZ");
  EXPECT_EQ(flags_to_text('A', 'Z', flags_from_text('A', 'Z', "ab1!")), "AB");
  EXPECT_EQ(flags_to_text('A', 'Z', std::vector<bool>(26, false)), "");
}

// Checks what a form row displays for each kind of field, which can differ from the stored value.
TEST(FormFields, RowsAsShown) {
  std::vector<Field> fields{
      form_field_new("P2", "ab", FieldKind::Secret{20}, "help"),
      form_field_new("P20", std::string(20, 'x'), FieldKind::Secret{30}, ""),
      form_field_new("P0", "", FieldKind::Secret{20}, ""),
      form_field_new("Pé", "éé€", FieldKind::Secret{20}, ""),
      form_field_new("L", "", FieldKind::List{}, ""),
      form_field_new("L0", "", FieldKind::List{}, ""),
      form_field_new("I", "12", FieldKind::ReadOnly{}, ""),
      form_field_new("C", "", FieldKind::Choice{{"", "x"}}, ""),
  };
  // Set after building, since form_field_new takes no options. A list field shows these joined by
  // commas and not its value.
  fields[4].options = {"first", "second"};
  auto rows = field_rows(fields, false);
  ASSERT_EQ(rows.size(), fields.size());
  // Hidden text shows between 4 and 12 bullets, so the row does not give away a very short or long
  // length. An empty secret shows "(none)" instead.
  EXPECT_EQ(*rows[0].value, "∙∙∙∙");
  EXPECT_EQ(rows[0].help, "help");
  EXPECT_EQ(*rows[1].value, "∙∙∙∙∙∙∙∙∙∙∙∙");
  EXPECT_EQ(*rows[2].value, "(none)");
  // Three characters in seven bytes: counting bytes would give seven bullets here instead of the
  // least number of four.
  EXPECT_EQ(*rows[3].value, "∙∙∙∙");
  EXPECT_EQ(*rows[4].value, "first, second");
  EXPECT_EQ(*rows[5].value, "(none)");
  EXPECT_TRUE(rows[6].heading);
  EXPECT_FALSE(rows[0].heading);
  EXPECT_EQ(*rows[7].value, "");
  // With secrets shown, the value appears as stored, and an empty one is blank and not "(none)".
  auto shown = field_rows(fields, true);
  EXPECT_EQ(*shown[0].value, "ab");
  EXPECT_EQ(*shown[1].value, std::string(20, 'x'));
  EXPECT_EQ(*shown[2].value, "");

  std::vector<bool> on(26, false);
  on[0] = true;
  // When a letter is described twice, the first description is used. A letter without one keeps
  // its two separating spaces, as row B shows.
  auto flags = flag_rows('A', 'Z', on, {{'A', "Allowed"}, {'A', "second A"}});
  ASSERT_EQ(flags.size(), 26u);
  EXPECT_EQ(flags[0].label, "[√] A  Allowed");
  EXPECT_EQ(flags[1].label, "[ ] B  ");
  EXPECT_FALSE(flags[1].value);

  // An empty string is named in a picker but becomes a single space in a list.
  EXPECT_EQ(pick_option_labels({"", "a"}), (std::vector<std::string>{"(none)", "a"}));
  EXPECT_EQ(list_item_labels({"", "a"}), (std::vector<std::string>{" ", "a"}));
  EXPECT_EQ(yes_no_text(true), "Yes");
}
