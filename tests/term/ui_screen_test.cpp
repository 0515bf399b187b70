/*
 * Runs the screen layer against a scripted terminal and checks the exact bytes sent. ui_begin
 * opens a screen or refuses the terminal, drawing goes into the screen's canvas, and ui_read_key
 * sends the changes before it waits for a key. ui_end clears the terminal and hands back the
 * message receiver and paging that the screen held. The rig supplies the keys and records the
 * writes, and a screen model replays them so that the result can be compared with the canvas.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "term/ui.hpp"
#include "tests/support/ui_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Moves on by one character after a hit, so overlapping matches count too.
size_t count_in(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The last cursor move in a write, as (column, row) from 1.
std::pair<int, int> last_goto(const std::string& w) {
  // Starts from the last escape sequence and steps back until an 'H' follows. The write must hold
  // a move with both numbers.
  size_t p = w.rfind("\x1b[");
  while (p != std::string::npos && w.find('H', p) == std::string::npos) p = w.rfind("\x1b[", p - 1);
  // The sequence has the row first, so the pair is swapped: "\x1b[24;80H" gives 80, 24.
  size_t semi = w.find(';', p), h = w.find('H', p);
  return {std::stoi(w.substr(semi + 1, h - semi - 1)), std::stoi(w.substr(p + 2, semi - p - 2))};
}

}  // namespace

// A refused terminal gets one message and is otherwise left as it was. The ANSI check comes before
// the size check, so a terminal of 40 x 10 without ANSI gets the ANSI text, which itself holds no
// escape sequences.
TEST(UiScreen, RefusesTerminalsWithoutAnsiOrBelow80By24) {
  struct Case {
    bool ansi;
    uint16_t cols, rows;
    std::string out;
  };
  const std::string ansi_text = "\r\nThis program needs an ANSI terminal.\r\n";
  auto size_text = [](int c, int r) {
    return "\r\n\x1b[0;1;33;40mThis program needs a screen of at least 80 x 24 (yours is " +
           std::to_string(c) + " x " + std::to_string(r) + ").\r\n";
  };
  const Case cases[] = {
      {false, 80, 24, ansi_text},
      {false, 40, 10, ansi_text},
      {true, 79, 24, size_text(79, 24)},
      {true, 80, 23, size_text(80, 23)},
      {true, 20, 5, size_text(20, 5)},
  };
  for (const auto& tc : cases) {
    UiRig r({}, tc.cols, tc.rows);
    r.term().ansi = tc.ansi;
    auto [tx, rx] = make_channel<std::string>();
    // Gives the terminal a receiver, so that the test can see that a refused ui_begin has not kept
    // it.
    r.term().messages = std::move(rx);
    bool opened = r.rig.run([](Term& t) -> awaitable<bool> {
      std::optional<UiScreen> s = co_await ui_begin(t, "Editor");
      co_return s.has_value();
    }(r.term()));
    EXPECT_FALSE(opened);
    EXPECT_EQ(r.rig.log->written, tc.out) << tc.cols << "x" << tc.rows;
    EXPECT_TRUE(r.term().messages.has_value());
    EXPECT_TRUE(r.term().paging);
  }
}

TEST(UiScreen, OpensAt80By24AndLimitsTheCanvasTo200By100) {
  struct Case {
    uint16_t cols, rows;
    int canvas_cols, canvas_rows;
  };
  // Each side is limited separately from the terminal's own size: 250 x 120 gives a canvas of 200
  // x 100, while 132 x 50 is used in full.
  for (const Case& tc : {Case{80, 24, 80, 24}, Case{250, 120, 200, 100}, Case{132, 50, 132, 50}}) {
    UiRig r({"a"}, tc.cols, tc.rows);
    r.run([&](UiScreen& s) -> awaitable<void> {
      EXPECT_EQ(s.canvas.cols, tc.canvas_cols);
      EXPECT_EQ(s.canvas.rows, tc.canvas_rows);
      EXPECT_EQ(s.next_box, (CellPos{2, 2}));
      EXPECT_EQ(s.last_list, (ListGeometry{0, 0, 0, 1, 0}));
      EXPECT_FALSE(s.show_secrets);
      // Nothing reaches the terminal before the first key wait.
      EXPECT_TRUE(r.rig.log->written.empty());
      co_await ui_read_key(s);
      ScreenModel m = r.screen_after(0);
      expect_screen_is_canvas(m, s.canvas);
      // A cell written in the bottom right corner could scroll the terminal and shift the whole
      // picture, so the model counts scrolls.
      EXPECT_EQ(m.scrolls, 0);
      // The area outside the canvas stays blank after the clear.
      int painted_outside = 0;
      for (int y = 0; y < tc.rows; ++y)
        for (int x = 0; x < tc.cols; ++x)
          if ((x >= tc.canvas_cols || y >= tc.canvas_rows) && m.at(x, y).ch != U' ')
            ++painted_outside;
      EXPECT_EQ(painted_outside, 0);
    });
  }
}

TEST(UiScreen, FirstPaintSendsAllButTheBottomRightCellThenOnlyChanges) {
  UiRig r({"a", "b", "c", "d"});
  r.run([&](UiScreen& s) -> awaitable<void> {
    co_await ui_read_key(s);
    co_await ui_read_key(s);  // nothing changed
    canvas_put_text(s.canvas, 10, 5, "x", CellAttr{1, 0, 3, 4});
    canvas_put_text(s.canvas, 15, 5, "y", CellAttr{1, 0, 3, 4});
    co_await ui_read_key(s);
    canvas_put_text(s.canvas, 10, 5, "p", CellAttr{0, 0, 7, 4});
    canvas_put_text(s.canvas, 16, 5, "q", CellAttr{0, 0, 7, 4});
    co_await ui_read_key(s);
  }, "A title that is far longer than the eighty columns of this terminal, so it is cut off at the edge");
  auto w = r.writes();
  ASSERT_EQ(w.size(), 5u);  // four paints and the close
  // Normal colour and a clear first, then 24 rows of cells and the cursor.
  EXPECT_EQ(w[0].rfind("\x1b[0;37;40m\x1b[2J\x1b[H\x1b[1;1H", 0), 0u);
  // Counts the letter itself: one from the clear, one for each row and one for the final cursor
  // move. The title must therefore hold no capital H.
  EXPECT_EQ(count_in(w[0], "H"), 1u + 24u + 1u);
  ScreenModel first = r.screen_after(0);
  // The title starts in column 1, so 79 of its characters fit.
  EXPECT_EQ(first.row_text(0), " A title that is far longer than the eighty columns of this terminal, so it is c");
  EXPECT_EQ(first.at(79, 23).ch, U' ');
  EXPECT_EQ(first.at(78, 23).attr, ui_colours::hint);
  // The corner keeps the colour of the clear, where the cell beside it has the hint colour.
  EXPECT_EQ(first.at(79, 23).attr, (CellAttr{0, 0, 7, 0}));  // never painted
  EXPECT_EQ(last_goto(w[0]), std::make_pair(80, 24));
  // An unchanged canvas still costs a cursor move, and nothing else.
  EXPECT_EQ(w[1], "\x1b[24;80H");
  // Changes at columns 10 and 15 go out as one run, in one colour change.
  EXPECT_EQ(w[2], "\x1b[6;11H\x1b[0;1;33;44mx\x1b[0;34;40m░░░░\x1b[0;1;33;44my\x1b[24;80H");
  // At 10 and 16 they are two runs.
  EXPECT_EQ(w[3], "\x1b[6;11H\x1b[0;37;44mp\x1b[6;17Hq\x1b[24;80H");
}

// Ctrl-L is handled inside ui_read_key, which repaints and goes on waiting. The five keys make
// five paints and the close adds a sixth write; paints 1, 3 and 4 follow a Ctrl-L and are full
// ones.
TEST(UiScreen, CtrlLRepaintsEverythingAndIsNeverReturned) {
  UiRig r({keys::ctrl('L'), "x", keys::ctrl('L'), keys::ctrl('L'), "y"});
  std::vector<Key> got;
  r.run([&](UiScreen& s) -> awaitable<void> {
    got.push_back(co_await ui_read_key(s));
    canvas_put_text(s.canvas, 3, 3, "drawn", CellAttr{1, 0, 7, 4});
    got.push_back(co_await ui_read_key(s));
    expect_screen_is_canvas(r.screen_after(r.writes().size() - 1), s.canvas);
  });
  EXPECT_EQ(got, (std::vector<Key>{Key::character('x'), Key::character('y')}));
  auto w = r.writes();
  ASSERT_EQ(w.size(), 6u);
  for (size_t i : {1u, 3u, 4u}) {
    EXPECT_EQ(w[i].rfind("\x1b[0;37;40m\x1b[2J\x1b[H", 0), 0u) << i;
    EXPECT_EQ(count_in(w[i], "H"), 1u + 24u + 1u) << i;  // every row again
    EXPECT_EQ(r.screen_after(i).scrolls, 0);
  }
  // The paint after "x" sends the drawn word as a change, without a clear.
  EXPECT_EQ(w[2].find("\x1b[2J"), std::string::npos);
}

TEST(UiScreen, NodeMessagesAndPagingWaitWhileTheScreenIsOpen) {
  UiRig r({"a", "b"});
  Term& t = r.term();
  auto [tx, rx] = make_channel<std::string>();
  t.messages = std::move(rx);
  t.rows = 24;
  r.rig.run([&]() -> awaitable<void> {
    std::optional<UiScreen> s = co_await ui_begin(t, "Editor");
    // The screen has taken the receiver, so messages queue up in the channel and cannot write over
    // the picture.
    EXPECT_FALSE(t.messages.has_value());
    EXPECT_FALSE(t.paging);
    tx.send("Hello from node 2");
    co_await ui_read_key(*s);
    EXPECT_EQ(r.rig.log->written.find("Hello from node 2"), std::string::npos);
    // Gives the receiver back but does not print what is queued; that is left to the next key wait
    // outside the screen.
    co_await ui_end(*s);
    EXPECT_TRUE(t.messages.has_value());
    EXPECT_TRUE(t.paging);
    EXPECT_EQ(r.rig.log->written.find("Hello from node 2"), std::string::npos);
    // The next key wait shows what came while the screen was open.
    Key k = co_await term_get_key(t);
    EXPECT_EQ(k, Key::character('b'));
  }());
  std::string all = r.rig.log->written;
  size_t closed = all.rfind("\x1b[2J");
  ASSERT_NE(closed, std::string::npos);
  EXPECT_NE(all.find("Hello from node 2", closed), std::string::npos);
  // ui_end sends the colour whatever the terminal showed last.
  EXPECT_EQ(all.substr(closed - 10, 10), "\x1b[0;37;40m");
}

TEST(UiScreen, MessagesAndPagingComeBackOnErrorPaths) {
  // The caller hangs up while the screen waits; the screen is dropped without
  // ui_end, or closed with ui_end after the error.
  for (bool end_after_error : {false, true}) {
    // The stream closes once "a" is used up. The list ignores that key, so the next wait fails.
    UiRig r({"a"}, 80, 24, ScriptedStream::AtEnd::Close);
    Term& t = r.term();
    auto [tx, rx] = make_channel<std::string>();
    t.messages = std::move(rx);
    ErrorKind kind = ErrorKind::Failure;
    r.rig.run([&]() -> awaitable<void> {
      std::optional<UiScreen> s = co_await ui_begin(t, "Editor");
      ListPos pos;
      std::vector<ListRow> rows{ListRow{"one", {}, std::nullopt, false}};
      // Carries the failure out of the handler, because C++ does not allow co_await inside a catch
      // block.
      bool failed = false;
      // (Named: g++ 12 destroys aggregate temporaries in a co_await twice.)
      const ListOptions options;
      try {
        co_await ui_list_select(*s, "List", rows, 2, 2, pos, options);
      } catch (const Error& e) {
        kind = e.kind();
        failed = true;
      }
      EXPECT_TRUE(failed);
      if (end_after_error) co_await ui_end(*s);
    }());
    EXPECT_EQ(kind, ErrorKind::HungUp);
    ASSERT_TRUE(t.messages.has_value()) << end_after_error;
    EXPECT_TRUE(t.paging);
    // Sends through the original sender to show that the very same channel came back and still
    // works.
    tx.send("still here");
    EXPECT_EQ(t.messages->try_receive(), "still here");
  }
}

// The screen restores the receiver it took at the start and overwrites one set in between.
// Replacing rx2 destroys it, which closes tx2, while tx stays connected.
TEST(UiScreen, AReceiverTakenMeanwhileGivesWayToTheHeldOne) {
  UiRig r({"a"});
  Term& t = r.term();
  auto [tx, rx] = make_channel<std::string>();
  auto [tx2, rx2] = make_channel<std::string>();
  t.messages = std::move(rx);
  r.run([&](UiScreen& s) -> awaitable<void> {
    t.messages = std::move(rx2);
    co_await ui_read_key(s);
  });
  EXPECT_FALSE(tx2.is_open());
  EXPECT_TRUE(tx.is_open());
  tx.send("m");
  EXPECT_EQ(t.messages->try_receive(), "m");
}

// Each character becomes one CP437 byte, 0xC9 for the box corner and 0x82 for 'é'. The euro sign
// has no place in that set and is sent as '?'.
TEST(UiScreen, PaintsCp437TerminalsInCp437) {
  UiRig r({"a"});
  r.term().utf8 = false;
  r.run([&](UiScreen& s) -> awaitable<void> {
    canvas_put_text(s.canvas, 0, 5, "╔é€", CellAttr{});
    co_await ui_read_key(s);
  });
  std::string w = r.writes()[0];
  EXPECT_NE(w.find("\x1b[6;1H\x1b[0;37;40m\xC9\x82?"), std::string::npos);
  EXPECT_EQ(w.find("\xE2\x95"), std::string::npos);  // no UTF-8 box characters
}
