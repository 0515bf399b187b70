// Screen files to grids and back: colour-code translation, SAUCE, width,
// iCE, the clear-screen test, row counting, the end cursor; the encoder's
// colour changes, trimming and cursor ending; the exported file and its
// SAUCE record byte for byte; and decode(encode(g)) keeping what shows.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/clock.hpp"
#include "term/screenfile.hpp"

namespace kestrove {
namespace {

using namespace std::string_literals;

std::string grid_row_text(const ScreenGrid& g, size_t r) {
  std::string s;
  for (const auto& c : g.cells.at(r)) s.push_back(char(c.ch));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A 128-byte SAUCE record with the given width, data type and flags.
std::string sauce_record(uint16_t width, uint8_t data_type = 1, uint8_t flags = 0,
                         std::string title = "", std::string author = "", std::string group = "") {
  std::string r = "SAUCE00";
  title.resize(35, ' ');
  author.resize(20, ' ');
  group.resize(20, ' ');
  r += title + author + group + "20250302";
  r += std::string(4, '\0');
  r.push_back(char(data_type));
  r.push_back(1);
  r.push_back(char(width & 0xFF));
  r.push_back(char(width >> 8));
  r += std::string(7, '\0');  // lines, two more numbers, comments
  r.push_back(char(flags));
  r += std::string(22, '\0');
  EXPECT_EQ(r.size(), 128u);
  return r;
}

// The attribute of the first cell holding `ch` in row 0.
int attr_of(const ScreenGrid& g, char ch, size_t row = 0) {
  for (const auto& c : g.cells.at(row))
    if (c.ch == uint8_t(ch)) return c.attr;
  return -1;
}

TEST(ScreenDecode, ColourCodesBecomeAttributes) {
  struct Case {
    std::string bytes;
    std::string kind;
    std::string text;  // row 0 as drawn
    int attr;          // of the cell holding 'A'
  };
  const Case cases[] = {
      // PC order: 0e is yellow (ANSI 3), bright, on black.
      {"@x0eA", "ans", "A", 0x0B},
      {"@X1FA", "msg", "A", 0x4F},
      {"@X8FA", "txt", "A", 0x8F},
      {"@X47A", "pcb", "A", 0x17},
      // Not codes: copied as text.
      {"@XG1A", "pcb", "@XG1A", 7},
      {"A@X1", "pcb", "A@X1", 7},
      {"@A", "pcb", "@A", 7},
      // Pipe codes only in pipe-coded files, whatever the extension's case.
      {"|07A", "ans", "|07A", 7},
      {"\x1b[1;31m|07A", "pip", "A", 0x07},
      {"\x1b[1;31m|07A", "PiP", "A", 0x07},
      {"|12A", "pip", "A", 0x09},
      {"|17A", "pip", "A", 0x47},
      {"|99A|50", "pip", "A", 7},
      {"|7A", "pip", "|7A", 7},
      {"A|0", "pip", "A|0", 7},
      // Ctrl-A codes and ANSI land the same way.
      {"\x01h\x01r\x01" "4A", "msg", "A", 0x49},
      {"\x1b[5;32;46mA", "ans", "A", 0xE2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes + " as " + c.kind);
    DecodedScreen d = screen_file_to_grid(c.bytes, c.kind, std::nullopt);
    EXPECT_EQ(grid_row_text(d, 0), c.text);
    EXPECT_EQ(attr_of(d, 'A'), c.attr);
  }
}

TEST(ScreenDecode, WidthFromCallerSauceOrDefault) {
  const std::string body = "Hi\x1a"s;
  struct Case {
    std::string bytes;
    std::optional<size_t> width;
    size_t cols;
    std::optional<uint16_t> sauce_width;
  };
  const Case cases[] = {
      {body + sauce_record(100), std::nullopt, 100, 100},
      {body + sauce_record(100), 132, 132, 100},
      {body + sauce_record(20), std::nullopt, 80, std::nullopt},
      {body + sauce_record(133), std::nullopt, 80, std::nullopt},
      {body + sauce_record(100, 2), std::nullopt, 80, std::nullopt},  // not character data
      {body, 200, 132, std::nullopt},  // the caller's width is clamped too
      {body, 10, 40, std::nullopt},
      {body, std::nullopt, 80, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cols);
    DecodedScreen d = screen_file_to_grid(c.bytes, "ans", c.width);
    EXPECT_EQ(d.cols, c.cols);
    EXPECT_EQ(d.sauce_width, c.sauce_width);
    for (const auto& row : d.cells) ASSERT_EQ(row.size(), c.cols);
    EXPECT_EQ(grid_row_text(d, 0), "Hi");
  }
}

TEST(ScreenDecode, SauceTextsAndFlags) {
  // Type 2 (not character data): the width is ignored, the texts and the
  // iCE flag still count. The title is CP437 (0x82 is e acute).
  std::string file = "x\x1a"s + sauce_record(90, 2, 1, "Caf\x82 \x01", "Ann\0\0"s, "Grp");
  DecodedScreen d = screen_file_to_grid(file, "ans", std::nullopt);
  EXPECT_EQ(d.title, "Caf\xc3\xa9 \x01");
  EXPECT_EQ(d.author, "Ann");
  EXPECT_EQ(d.group, "Grp");
  EXPECT_TRUE(d.sauce_ice);
  EXPECT_TRUE(d.ice);
  EXPECT_EQ(d.cols, 80u);

  // A record with no Ctrl-Z before it is drawn as text and still read.
  std::string bare = "x" + sauce_record(100, 1, 0, "T");
  DecodedScreen b = screen_file_to_grid(bare, "ans", std::nullopt);
  EXPECT_EQ(b.cols, 100u);
  EXPECT_EQ(b.title, "T");
  EXPECT_EQ(grid_row_text(b, 0).substr(0, 8), "xSAUCE00");

  // Too short, or the wrong signature: no record.
  for (std::string f : {"SAUCE00"s, "x"s + std::string(128, 'S'), "\x1a"s + "SAUCE01" + sauce_record(100).substr(7)}) {
    DecodedScreen n = screen_file_to_grid(f, "ans", std::nullopt);
    EXPECT_EQ(n.sauce_width, std::nullopt);
    EXPECT_EQ(n.title, "");
    EXPECT_FALSE(n.sauce_ice);
  }
}

TEST(ScreenDecode, ClearScreenTest) {
  const std::pair<std::string, bool> cases[] = {
      {"\r\n\x01n\x01lHi", true},
      {"\x01L", true},
      {"\x1b[0m\x1b[2JHi", true},
      {"\x0cHi", true},
      {"\r\n\r\n\x0c", true},
      {"\x1b[JHi", false},
      {" \x1b[2J", false},
      {"", false},
      {"\x01", false},
      {"\x1b", false},
      {"\x1bX\x1b[2J", false},
      {"\x1b[0", false},
      {"\x1b[02J", false},
      {"@X07\x1b[2J", true},  // the @X code has become an SGR sequence
  };
  for (const auto& [bytes, cls] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(screen_file_to_grid(bytes, "ans", std::nullopt).cls, cls);
  }
}

TEST(ScreenDecode, RowsKeptAndEndCursor) {
  // Empty file.
  DecodedScreen e = screen_file_to_grid("", "ans", std::nullopt);
  EXPECT_EQ(e.cols, 80u);
  EXPECT_EQ(e.cells.size(), 25u);
  EXPECT_EQ(e.end, std::make_pair(size_t(0), size_t(0)));
  EXPECT_FALSE(e.cls);
  EXPECT_FALSE(e.ice);

  // 3000 lines keep 2000 rows; the cursor row is limited to 1999.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "line " + std::to_string(i) + "\r\n";
  DecodedScreen m = screen_file_to_grid(many, "txt", std::nullopt);
  EXPECT_EQ(m.cells.size(), 2000u);
  EXPECT_EQ(m.end->second, 1999u);
  EXPECT_EQ(grid_row_text(m, 1999), "line 1999");

  // Blue spaces at the bottom are kept; black ones go, down to the cursor.
  std::string blue = "top";
  for (int i = 0; i < 30; ++i) blue += "\r\n";
  blue += "\x1b[44m";
  for (int i = 0; i < 10; ++i) blue += "     \r\n";
  blue += "\x1b[0m";
  DecodedScreen b = screen_file_to_grid(blue, "ans", std::nullopt);
  EXPECT_EQ(b.cells.size(), 41u);  // 30 + 10 blue rows + the cursor's row
  EXPECT_EQ(b.cells[39][0].attr, 0x47);

  std::string black = "top";
  for (int i = 0; i < 30; ++i) black += "\r\n";
  black += "\x1b[5m     \x1b[H";  // blinking spaces on black show nothing
  DecodedScreen k = screen_file_to_grid(black, "ans", std::nullopt);
  EXPECT_EQ(k.cells.size(), 25u);
  EXPECT_EQ(k.end, std::make_pair(size_t(0), size_t(0)));

  std::string down = "x\x1b[40;1H";
  EXPECT_EQ(screen_file_to_grid(down, "ans", std::nullopt).cells.size(), 40u);

  // With iCE, bit 7 is a background: a row of such spaces is not blank.
  std::string ice = "\x1b[?33h";
  for (int i = 0; i < 29; ++i) ice += "\r\n";
  ice += "\x1b[5m \x1b[H";
  DecodedScreen i = screen_file_to_grid(ice, "ans", std::nullopt);
  EXPECT_TRUE(i.ice);
  EXPECT_EQ(i.cells.size(), 30u);

  // The end column may equal the width: a full last column, or a tab.
  std::string full(80, '#');
  EXPECT_EQ(screen_file_to_grid(full, "ans", std::nullopt).end, std::make_pair(size_t(80), size_t(0)));
  std::string tab = std::string(99, '.') + "\t";
  EXPECT_EQ(screen_file_to_grid(tab, "ans", 100).end, std::make_pair(size_t(100), size_t(0)));
}

TEST(ScreenDecode, AnyBytesGiveAGrid) {
  std::mt19937 rng(46);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(size_t(rng() % 3000), '\0');
    for (auto& c : bytes) c = char(rng() % 256);
    if (round % 3 == 0) bytes += "\x1b[" + std::to_string(rng()) + ";" + std::to_string(rng()) + "H";
    DecodedScreen d = screen_file_to_grid(bytes, round % 2 ? "pip" : "ans", std::nullopt);
    ASSERT_GE(d.cols, 40u);
    ASSERT_LE(d.cols, 132u);
    ASSERT_GE(d.cells.size(), 25u);
    ASSERT_LE(d.cells.size(), 2000u);
    for (const auto& row : d.cells) ASSERT_EQ(row.size(), d.cols);
    ASSERT_TRUE(d.end);
    ASSERT_LE(d.end->first, d.cols);
    ASSERT_LE(d.end->second, 1999u);
  }
}

TEST(ScreenPaths, ExtensionLower) {
  const std::pair<std::string, std::string> cases[] = {
      {"menu/main.ANS", "ans"}, {"logo.PCB", "pcb"}, {"a.b.Msg", "msg"}, {"noext", ""},
      {".profile", ""},         {"dir.d/file", ""},  {"..", ""},         {"x.", ""},
      {"dir\\MAIN.Txt", "txt"}, {"", ""},           {"a/.b.c", "c"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(path_ext_lower(path), ext) << path;
}

TEST(ScreenPaths, SafeFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Main Men\xc3\xbc", "Main_Men_"},
      {"ok-name_1.ans", "ok-name_1.ans"},
      {"a/b\\c:d", "a_b_c_d"},
      {"\xe2\x82\xac", "_"},
      {"\xff\xfe", "__"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
}

// A grid of `cols` columns and `rows` blank rows.
ScreenGrid blank_grid(size_t cols, size_t rows) {
  ScreenGrid g;
  g.cols = cols;
  g.cells.assign(rows, std::vector<ScreenCell>(cols));
  return g;
}

void put(ScreenGrid& g, size_t row, size_t col, std::string_view text, uint8_t attr) {
  for (size_t i = 0; i < text.size(); ++i) g.cells[row][col + i] = ScreenCell{uint8_t(text[i]), attr};
}

TEST(ScreenEncode, Table) {
  struct Case {
    std::string what;
    ScreenGrid grid;
    std::string ansi;
    std::string ctrl_a;
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, ScreenGrid g, std::string ansi, std::string ctrl_a) {
    cases.push_back({std::move(what), std::move(g), std::move(ansi), std::move(ctrl_a)});
  };
  {
    ScreenGrid g = blank_grid(40, 3);
    put(g, 0, 0, "Hi", 0x49);
    g.end = {0, 1};
    add("example", g, "\x1b[0m\x1b[1;31;44mHi\r\n\x1b[0m", "\x01n\x01h\x01r\x01" "4Hi\r\n\x01n");
  }
  add("blank, no end", blank_grid(80, 25), "\x1b[0m\x1b[0m", "\x01n\x01n");
  {
    ScreenGrid g = blank_grid(80, 25);
    g.end = {0, 3};
    add("blank, end (0,3)", g, "\x1b[0m\r\n\r\n\r\n\x1b[0m", "\x01n\r\n\r\n\r\n\x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 2);
    put(g, 0, 0, "ab   ", 0x07);
    put(g, 0, 5, "  ", 0x47);
    put(g, 0, 7, "   ", 0x07);
    add("trailing black spaces go, blue ones stay", g, "\x1b[0mab   \x1b[44m  \r\n\x1b[0m",
        "\x01nab   \x01" "4  \r\n\x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 1);
    put(g, 0, 0, "A", 0x07);
    put(g, 0, 1, " ", 0x0C);  // bright red space: nothing to show
    put(g, 0, 2, " ", 0x87);  // blink space, iCE off: nothing to show
    put(g, 0, 3, "B", 0x07);
    add("invisible changes on spaces", g, "\x1b[0mA  B\r\n\x1b[0m", "\x01nA  B\r\n\x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 1);
    put(g, 0, 0, "A", 0x0F);
    put(g, 0, 1, "B", 0x07);
    put(g, 0, 2, "C", 0x47);
    put(g, 0, 3, "D", 0x07);
    add("bright off is a reset; background back to black", g,
        "\x1b[0m\x1b[1mA\x1b[0mB\x1b[44mC\x1b[40mD\r\n\x1b[0m",
        "\x01n\x01hA\x01nB\x01" "4C\x01" "0D\r\n\x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 1);
    put(g, 0, 0, "A", 0x89);
    put(g, 0, 1, "B", 0x09);
    add("blink to bright red", g, "\x1b[0m\x1b[1;5;31mA\x1b[0;1;31mB\r\n\x1b[0m",
        "\x01n\x01h\x01i\x01rA\x01n\x01h\x01rB\r\n\x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 1);
    put(g, 0, 0, "\x1b\n\t\x01\x1a\x0b\x7f", 0x02);
    add("control bytes as spaces, colour kept", g, "\x1b[0m\x1b[32m     \x0b\x7f\r\n\x1b[0m",
        "\x01n\x01g     \x0b\x7f\r\n\x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 3);
    put(g, 2, 0, "abcd", 0x07);
    g.end = {10, 2};
    add("end past the text of the last row", g, "\x1b[0m\r\n\r\nabcd      \x1b[0m",
        "\x01n\r\n\r\nabcd      \x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 3);
    put(g, 2, 0, std::string(20, 'z'), 0x07);
    g.end = {10, 2};
    add("end inside the text of the last row", g,
        "\x1b[0m\r\n\r\n" + std::string(20, 'z') + "\x1b[3;11H\x1b[0m", "\x01n\r\n\r\n" + std::string(20, 'z') + "\x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 3);
    put(g, 0, 0, "one", 0x07);
    put(g, 1, 0, "two", 0x07);
    g.end = {0, 0};
    add("end above the last line", g, "\x1b[0mone\r\ntwo\x1b[1;1H\x1b[0m", "\x01none\r\ntwo\x01n");
  }
  {
    ScreenGrid g = blank_grid(40, 1);
    put(g, 0, 0, std::string(40, 'w'), 0x07);
    g.end = {40, 0};
    add("end after a full row", g, "\x1b[0m" + std::string(40, 'w') + "\x1b[0m", "\x01n" + std::string(40, 'w') + "\x01n");
  }
  {
    ScreenGrid g = blank_grid(80, 1);
    put(g, 0, 0, "A", 0x07);
    put(g, 0, 1, " ", 0x87);
    g.ice = true;
    g.cls = true;
    add("iCE and clear-screen headers; bit 7 shows on a space", g,
        "\x1b[0m\x1b[?33h\x1b[2J\x1b[HA\x1b[5m \r\n\x1b[0m", "\x01n\x01lA\x01i \r\n\x01n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(grid_to_screen_text(c.grid, false), c.ansi);
    EXPECT_EQ(grid_to_screen_text(c.grid, true), c.ctrl_a);
  }
}

SubmittedGrid submitted(size_t cols, size_t rows) {
  SubmittedGrid s;
  s.cols = cols;
  s.rows = rows;
  s.ch.assign(cols * rows, ' ');
  s.at.assign(cols * rows, 7);
  return s;
}

TEST(ScreenExport, RefusesInconsistentGrids) {
  EXPECT_FALSE(export_screen_file(submitted(39, 1)));
  EXPECT_FALSE(export_screen_file(submitted(133, 1)));
  EXPECT_FALSE(export_screen_file(submitted(80, 2001)));
  SubmittedGrid short_at = submitted(80, 2);
  short_at.at.pop_back();
  EXPECT_FALSE(export_screen_file(short_at));
  SubmittedGrid long_ch = submitted(80, 2);
  long_ch.ch.push_back(' ');
  EXPECT_FALSE(export_screen_file(long_ch));
  EXPECT_TRUE(export_screen_file(submitted(40, 0)));
  EXPECT_TRUE(export_screen_file(submitted(132, 2000)));
}

TEST(ScreenExport, FormatsAndSauceRecord) {
  SubmittedGrid g = submitted(100, 30);
  for (size_t r = 0; r < 25; ++r) g.ch[r * 100] = 'x';
  g.title = std::string(40, 'T');
  g.author = "Ann";
  g.group = "Gr\xe2\x82\xac";  // the euro sign has no CP437 byte
  g.ice = true;
  g.sauce = true;
  g.format = "ans";
  const int64_t when = 1740916800;  // 2 March 2025, midday UTC
  auto out = export_screen_file(g, when);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, "ans");
  const std::string text = grid_to_screen_text(
      [&] {
        ScreenGrid s;
        s.cols = 100;
        s.ice = true;
        s.cells.assign(30, std::vector<ScreenCell>(100));
        for (size_t r = 0; r < 25; ++r) s.cells[r][0].ch = 'x';
        return s;
      }(),
      false);
  ASSERT_EQ(out->bytes.size(), text.size() + 1 + 128);
  EXPECT_EQ(out->bytes.substr(0, text.size()), text);
  const std::string rec = out->bytes.substr(text.size() + 1);
  EXPECT_EQ(out->bytes[text.size()], '\x1a');
  std::string want = "SAUCE00" + std::string(35, 'T') + "Ann" + std::string(17, ' ') + "Gr?" + std::string(17, ' ') +
                     std::to_string(local_yyyymmdd(when));
  want.push_back(char(text.size() & 0xFF));
  want.push_back(char((text.size() >> 8) & 0xFF));
  want += "\0\0"s;
  want += "\x01\x01"s;
  want += "\x64\x00"s;  // width 100
  want += "\x19\x00"s;  // 25 lines: the 5 blank rows do not count
  want += "\0\0\0\0"s;
  want += "\0"s;        // no comments
  want += "\x01"s;      // iCE
  want += "IBM VGA" + std::string(15, '\0');
  EXPECT_EQ(rec, want);

  // A title of one e acute: byte 0x82 and 34 spaces.
  g.title = "\xc3\xa9";
  auto acute = export_screen_file(g, when);
  EXPECT_EQ(acute->bytes.substr(text.size() + 1 + 7, 35), "\x82" + std::string(34, ' '));

  // Ctrl-A files never get a record; the format is compared exactly.
  struct F {
    std::string format;
    std::string kind;
    bool has_sauce;
  };
  for (const F& f : {F{"msg", "msg", false}, F{"asc", "asc", false}, F{"MSG", "ans", true}, F{"", "ans", true},
                     F{"pcb", "ans", true}}) {
    g.format = f.format;
    auto o = export_screen_file(g, when);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, f.kind) << f.format;
    EXPECT_EQ(o->bytes.find("SAUCE00") != std::string::npos, f.has_sauce) << f.format;
  }
  g.format = "ans";
  g.sauce = false;
  EXPECT_EQ(export_screen_file(g, when)->bytes, text);

  // The row of the end is limited to 2000, its column to the width.
  SubmittedGrid far = submitted(40, 1);
  far.end = std::pair<size_t, size_t>(500, 5000);
  far.format = "ans";
  auto f = export_screen_file(far, when);
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "\r\n";
  EXPECT_EQ(f->bytes, "\x1b[0m" + lines + std::string(40, ' ') + "\x1b[0m");
}

// What shows: spaces keep only the bits a space shows.
ScreenGrid visible(ScreenGrid g) {
  for (auto& row : g.cells)
    for (auto& c : row)
      if (c.ch == ' ') c.attr &= g.ice ? 0xF0 : 0x70;
  return g;
}

void expect_same_screen(const ScreenGrid& a, const ScreenGrid& b) {
  EXPECT_EQ(a.cols, b.cols);
  EXPECT_EQ(a.cls, b.cls);
  EXPECT_EQ(a.ice, b.ice);
  EXPECT_EQ(a.end, b.end);
  ASSERT_EQ(a.cells.size(), b.cells.size());
  ScreenGrid va = visible(a), vb = visible(b);
  for (size_t r = 0; r < va.cells.size(); ++r) EXPECT_EQ(va.cells[r], vb.cells[r]) << "row " << r;
}

TEST(ScreenRoundTrip, FixtureFilesKeepTheirLook) {
  struct Fixture {
    std::string name;
    std::string bytes;
    std::string kind;
  };
  const Fixture fixtures[] = {
      {"logo.ans",
       "\x1b[2J\x1b[H\x1b[1;33;44m \xdb\xdb\xb2\xb1\xb0 Kestrove \x1b[0m\r\n"
       "\x1b[31m\xc9\xcd\xcd\xbb \x1b[1;5mBlink\x1b[0m \x1b[42m   \x1b[0m\r\n"
       "\x1b[36m\xc8\xcd\xcd\xbc\x1b[0m\r\n\r\n  prompt: \x1b[5;12H"s,
       "ans"},
      {"ice.ans",
       "\x1b[?33h\x1b[5;41m bright red back \x1b[0m\r\n\x1b[1;5;37;40mwhite\x1b[0m" + std::string(60, ' ') + "x\x1b[25;1H"s,
       "ans"},
      {"menu.msg",
       "\x01n\x01l\x01h\x01y[\x01wM\x01y] \x01n\x01" "cMessages\r\n\x01h\x01" "4\x01w  Blue bar  \x01n\r\n"
       "\x01iblink\x01n end\r\nChoice: "s,
       "msg"},
      {"wide.ans", "\x1b[1;44m" + std::string(132, '=') + "\x1b[0mnext"s, "ans"},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    DecodedScreen g = screen_file_to_grid(f.bytes, f.kind, f.name == "wide.ans" ? std::optional<size_t>(132) : std::nullopt);
    for (bool ctrl_a : {false, true}) {
      if (ctrl_a && g.ice) continue;  // Ctrl-A has no iCE switch
      SCOPED_TRACE(ctrl_a ? "ctrl-a" : "ansi");
      std::string text = grid_to_screen_text(g, ctrl_a);
      DecodedScreen back = screen_file_to_grid(text, ctrl_a ? "msg" : "ans", g.cols);
      ScreenGrid want = g;
      // Ctrl-A cannot place the cursor: only an end on the last line written
      // survives (the fixtures end on their last line).
      expect_same_screen(back, want);
    }
  }
  // The fixtures decode as drawn.
  DecodedScreen logo = screen_file_to_grid(fixtures[0].bytes, "ans", std::nullopt);
  EXPECT_TRUE(logo.cls);
  EXPECT_EQ(logo.cells[0][1], (ScreenCell{0xdb, 0x4B}));
  EXPECT_EQ(logo.end, std::make_pair(size_t(11), size_t(4)));
  // Ctrl-A c turns the word cyan; the code's letter is no cell of its own.
  DecodedScreen menu = screen_file_to_grid(fixtures[2].bytes, "msg", std::nullopt);
  EXPECT_EQ(menu.cells[0][4], (ScreenCell{'M', 0x06}));
  EXPECT_EQ(menu.cells[0][5], (ScreenCell{'e', 0x06}));
}

TEST(ScreenRoundTrip, RandomGridsKeepEveryVisibleCell) {
  std::mt19937 rng(4610);
  const std::string skip = "\x00\x01\x07\x08\x09\x0a\x0c\x0d\x1a\x1b@"s;
  for (int round = 0; round < 60; ++round) {
    ScreenGrid g;
    g.cols = 40 + rng() % 93;
    g.ice = round % 2 == 1;
    g.cls = round % 3 == 0;
    const size_t rows = 25 + rng() % 20;
    g.cells.assign(rows, std::vector<ScreenCell>(g.cols));
    for (auto& row : g.cells)
      for (auto& c : row) {
        // Mostly spaces and box characters, so UTF-8 lookalikes stay rare.
        uint8_t ch = rng() % 4 == 0 ? uint8_t(rng() % 256) : (rng() % 2 ? ' ' : uint8_t(0xB0 + rng() % 4));
        while (skip.find(char(ch)) != std::string::npos) ch = uint8_t(rng() % 256);
        c = ScreenCell{ch, uint8_t(rng() % 4 == 0 ? rng() % 256 : 7)};
      }
    g.cells.back()[0] = ScreenCell{'#', 0x1E};
    const size_t ey = rng() % rows;
    g.end = std::pair<size_t, size_t>(ey == rows - 1 ? rng() % (g.cols + 1) : rng() % g.cols, ey);
    SCOPED_TRACE(round);
    std::string text = grid_to_screen_text(g, false);
    DecodedScreen back = screen_file_to_grid(text, "ans", g.cols);
    expect_same_screen(back, g);
  }
}

}  // namespace
}  // namespace kestrove
