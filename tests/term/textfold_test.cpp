#include <gtest/gtest.h>

#include "term/textfold.hpp"
#include "tests/support/width_check.hpp"

using namespace kestrove;

TEST(FoldWords, FoldsAtTheLastSpaceBeforeTheEdge) {
  struct Case {
    std::string text;
    size_t width, indent;
    std::string want;
  };
  const Case cases[] = {
      // Short lines and lines of exactly width - 1 stay as they are.
      {"one two", 10, 0, "one two"},
      {"123456789", 10, 0, "123456789"},
      {"1234 6789", 10, 0, "1234 6789"},
      // One character more moves the last word down.
      {"1234 67890", 10, 0, "1234\r\n67890"},
      {"aa bb cc dd ee", 9, 0, "aa bb cc\r\ndd ee"},
      // The edge on a space: the space becomes the line end.
      {"12345678 abc", 9, 0, "12345678\r\nabc"},
      // Every line of a longer text, each counted afresh after CR LF.
      {"ab cd\r\nef gh ij kl", 6, 0, "ab cd\r\nef gh\r\nij kl"},
      {"aaa bbb ccc ddd", 8, 0, "aaa bbb\r\nccc ddd"},
      // Continuation lines start with the indent, which takes room.
      {"  1: aaa bbb ccc", 10, 5, "  1: aaa\r\n     bbb\r\n     ccc"},
      // A word longer than a line is left whole.
      {"x 0123456789abc", 8, 0, "x\r\n0123456789abc"},
      {"0123456789abc", 8, 0, "0123456789abc"},
      // Colour codes and escape sequences take no room; UTF-8 one column each.
      {"\001h\001yab \001ncd\001w ef", 6, 0, "\001h\001yab \001ncd\001w\r\nef"},
      {"\x1b[1;33mab cd ef", 6, 0, "\x1b[1;33mab cd\r\nef"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9", 6, 0, "\xC3\xA9\xC3\xA9\xC3\xA9\r\n\xC3\xA9\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_words(c.text, c.width, c.indent), c.want) << c.text;
}

TEST(FoldWords, ALongPromptFitsEightyColumnsWithEveryWordKept) {
  const std::string text =
      "\001n\001h\001gQuiet mode is on:\001n callers don't see you online and get no logon/logoff alerts for "
      "you (until a restart).\r\n";
  const std::string folded = fold_words(text, 80);
  std::string plain;
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded[i] == '\001') {
      ++i;
      continue;
    }
    if (folded[i] != '\r') plain += folded[i];
  }
  EXPECT_TRUE(kestrove::testing::fits_columns(plain));
  std::string rejoined = plain;
  for (char& c : rejoined)
    if (c == '\n') c = ' ';
  EXPECT_EQ(rejoined,
            "Quiet mode is on: callers don't see you online and get no logon/logoff alerts for you (until a "
            "restart). ");
}
