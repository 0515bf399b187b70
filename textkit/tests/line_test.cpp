#include "textkit/line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace textkit {
namespace {

// What a stranger can send as a name or a one-line field, and what is left
// to log, store or show.
TEST(CleanLine, NothingLeftThatDrivesATerminalOrForgesALine) {
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"title, clear screen, colour codes and a second line",
       "ghost\x1b]0;pwned\x07\x1b[2J\x01r\x01hRED\r\nFAKE LINE", 80, "ghost]0;pwnedREDFAKE LINE"},
      {"a client's banner as the SSH library reports it",
       "SSH client banner: SSH-2.0-\x1b[2J\x1b]0;owned\x07", 80, "SSH client banner: SSH-2.0-]0;owned"},
      {"the other C0 controls, DEL", std::string("a\0b\tc\x7f" "d\x1b" "e\x1a", 10), 80, "abcde"},
      {"C1 controls, the one-byte CSI among them", "c1 \xC2\x9B" "1m\xC2\x85" "x\xC2\x9F", 80, "c1 1mx"},
      {"a colour code of a character beyond ASCII goes whole", "a\x01\xC3\xA9" "b", 80, "ab"},
      {"a lone Ctrl-A at the end", "end\x01", 80, "end"},
      {"an unfinished control sequence stops at a byte that cannot be in one", "a\x1b[12\xC3\xA9z", 80,
       "a\xC3\xA9z"},
      {"direction overrides and isolates", "Ab\xE2\x80\xAE" "cd\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9" "e", 80,
       "Abcde"},
      {"the direction marks go, the characters next to them stay",
       "a\xE2\x80\x8F" "b\xE2\x80\x8E" "c\xE2\x80\xAF" "d\xE2\x81\xA5", 80,
       "abc\xE2\x80\xAF" "d\xE2\x81\xA5"},
      {"the line and paragraph separators forge no second line", "one\xE2\x80\xA8" "FAKE\xE2\x80\xA9" "two", 80,
       "oneFAKEtwo"},
      {"bytes that are not UTF-8 become U+FFFD", "raw \x9b" "1m \xff\xfe\xC3", 80,
       "raw \xEF\xBF\xBD" "1m \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"letters, accents, box drawing stay", "caf\xC3\xA9 \xE2\x94\x80 #5 @x", 80, "caf\xC3\xA9 \xE2\x94\x80 #5 @x"},
      {"cut at the cap, between characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"removed characters do not count", "\x01r\x1b[1mab\x7f" "cd", 3, "abc"},
      {"empty", "", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_line(c.text, c.max), c.want) << c.what;
  // A 10 KB name is no longer than the cap, and the work stops there.
  EXPECT_EQ(clean_line(std::string(10240, 'x'), kNameChars), std::string(kNameChars, 'x'));
}

}  // namespace
}  // namespace textkit
