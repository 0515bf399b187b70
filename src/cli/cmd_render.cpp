#include <iostream>

#include "base/fsutil.hpp"
#include "term/ansi.hpp"
#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "term/display.hpp"

namespace kestrove {

namespace {

// The whole file; a failure names it.
std::string read_render_file(const std::string& path) {
  std::string bytes;
  if (int err = read_file_into(path, bytes)) throw Error(system_error_text(err)).with("reading " + path);
  return bytes;
}

}  // namespace

int cmd_render(const std::vector<std::string>& args) {
  // The file is the first word: the options may come before it.
  const std::vector<std::string> words = command_words(args);
  if (words.size() < 2) throw Error::usage("kestrove render FILE");
  std::string bytes = read_render_file(words[1]);
  const bool utf8 = has_arg(args, "--utf8");
  const bool term = has_arg(args, "--term");
  const bool html = has_arg(args, "--html");
  if (!utf8) bytes = decode_screen_bytes(bytes);
  // A terminal's 24 scrolling rows, or a page that grows to hold it all.
  AnsiGrid grid = term ? ansi_grid_new(80, 24, false) : ansi_grid_new(80, 25, true);
  ansi_render(grid, bytes, utf8);
  if (html)
    std::cout << "<html><body style=\"background:#222\">" << ansi_grid_to_html(grid)
              << "</body></html>\n";
  else
    std::cout << ansi_grid_to_text(grid) << '\n';
  return 0;
}

}  // namespace kestrove
