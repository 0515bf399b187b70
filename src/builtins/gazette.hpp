// The gazette's page, made apart from the terminal so that what goes on one
// screen can be seen without a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "server/server.hpp"

namespace kestrove {

struct Config;

// One line of the page: UTF-8 text with Ctrl-A codes, or (cp437) a line of
// the door game's news file as its own bytes.
struct GazetteLine {
  std::string text;
  bool cp437 = false;
};

// The live data one page shows.
struct GazetteFacts {
  NodeList on;                      // the occupied nodes, in node order
  uint16_t own_node = 0;            // the reader's node, left out
  std::vector<RecentCall> calls;    // newest first
  std::optional<std::string> news;  // the news file's bytes, when it was read
  int64_t now = 0;                  // Unix seconds
};

// The whole page for a screen of `cols` x `rows`, without its closing pause:
// it takes at most rows - 1 screen rows whenever the sections other than
// the callers leave room for one line of them. Callers that do not fit are
// counted on one line (gazette_more_line) instead of listed.
std::vector<GazetteLine> gazette_page(const Config& c, const GazetteFacts& facts, uint16_t cols, uint16_t rows);
// The line that counts the callers on that the page had no room for.
std::string gazette_more_line(size_t more);

}  // namespace kestrove
