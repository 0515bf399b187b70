// File lists and searches, the batch, file details, new files and the viewer.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"
#include "files/files.hpp"
#include "files/internal.hpp"
#include "base/fsutil.hpp"
#include "rules/msgs/msgbase.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/services.hpp"
#include "term/term.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "term/styled.hpp"

namespace kestrove {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Shows the files of an area and lets the caller pick from them. The name search, the text search
// and the new-file scan each walk the usable areas, probe for a match and hand a filter to
// show_file_list, which prints the rows, reads the numbers typed and passes them to add_to_batch.
// The batch lives in the session's file state, so it gathers files from several areas until
// download_files sends it. Details and the viewer instead ask for one name among the visible
// files.
constexpr size_t kNameWidth = 24;
constexpr size_t kDescIndent = 47;
constexpr size_t kMaxDescLines = 10;

// Expects a name already in lower case; the endings are compared byte for byte.
bool ends_with_any(std::string_view lname) {
  static constexpr std::string_view kTextEndings[] = {".txt", ".nfo", ".diz", ".asc", ".ans",
                                                      ".doc", ".1st", ".me",  ".msg"};
  for (std::string_view e : kTextEndings)
    if (lname.ends_with(e)) return true;
  return false;
}

awaitable<void> print_entry(Session& s, size_t k, const FileRec& f) {
  Term& t = s.term;
  // An 80-column screen leaves 33 columns for the description; 57 columns or fewer give 10.
  // Testing before subtracting keeps the unsigned width from wrapping.
  const size_t width = t.cols > kDescIndent + 10 ? size_t(t.cols) - kDescIndent : 10;
  std::string desc = f.description;
  // Has to come before printable_text, which would turn each line feed into "?".
  std::replace(desc.begin(), desc.end(), '\n', ' ');
  // A FILE_ID.DIZ is the uploader's text: its control bytes (escape
  // sequences, Ctrl-A codes) never reach other callers as such.
  desc = printable_text(desc);
  const std::vector<std::string> lines = desc.empty() ? std::vector<std::string>{} : wrap_message_lines(desc, width);

  const std::string name = printable_text(f.name);
  std::string out;
  // A name over 24 columns gets a line to itself; the 28 spaces on the next line stand for the
  // number (3), a blank and the name column (24), so the size stays in its column.
  if (utf8_length(name) > kNameWidth) {
    out = fmt::format("\x01h\x01y{:>3} \x01w{}\r\n{}", k, name, std::string(28, ' '));
  } else {
    out = fmt::format("\x01h\x01y{:>3} \x01w{}", k, pad_right(name, kNameWidth));
  }
  // The literal is split before "c" because a hex escape takes every hex digit that follows:
  // "\x01c" would be the single byte 0x1C.
  out += fmt::format("\x01n\x01" "c{:>7} \x01h\x01k{} \x01n\x01w", format_byte_size(f.size), utc_date_short(f.date));
  if (!lines.empty()) out += lines[0];
  out += "\r\n";
  // Starts at 1, since the first line already stands beside the date; at most ten lines are shown
  // in all.
  for (size_t i = 1; i < lines.size() && i < kMaxDescLines; ++i)
    out += std::string(kDescIndent, ' ') + "\x01n\x01w" + lines[i] + "\r\n";
  co_await term_print(t, out);
}

}  // namespace

awaitable<void> add_to_batch(Session& s, const FileArea& area, const FileRec& row) {
  const fs::path path = file_area_folder(*s.settings, area) / row.name;
  // Compared by path, not by area code: where two areas share a folder, a file is queued once and
  // keeps the code it was first added with, which is the one batch_credit_cost goes by.
  for (const BatchEntry& e : file_state(s).batch)
    if (same_path(e.path, path)) co_return;
  file_state(s).batch.push_back({area.code, path});
  const size_t queued = file_state(s).batch.size();
  co_await term_print(s.term,
                      term_styled_line(s.term, Style::Success, fmt::format("{} added to your batch ({} files).", row.name, queued)));
}

awaitable<std::vector<FileRec>> show_file_list(Session& s, const FileArea& area, FileFilter filter) {
  std::vector<FileRec> all = co_await visible_files_of(s, area);
  std::vector<FileRec> list;
  if (filter) {
    for (FileRec& f : all)
      if (filter(f)) list.push_back(std::move(f));
  } else {
    list = std::move(all);
  }
  Term& t = s.term;
  co_await term_print(t, fmt::format("\r\n{}{}{} \x01" "c({} files){}\r\n\r\n", term_style(t, Style::Heading), area.name,
                                     term_style(t, Style::Plain), list.size(), term_style(t, Style::Plain)));
  for (size_t k = 0; k < list.size(); ++k) {
    co_await print_entry(s, k + 1, list[k]);
    // Stopping the listing early does not shorten `list`, so numbers that were not shown can still
    // be typed below.
    if (t.abort) break;
  }
  // Cleared so that the stop ends only the listing and does not carry over to the prompts after
  // it.
  t.abort = false;
  if (list.empty()) co_return list;

  co_await term_print(t, "\r\n" + term_prompt(t, "Numbers to add to your download batch (e.g. 1 3 5), or Enter: "));
  const std::string answer = co_await term_get_line(t, "", 40, {});
  size_t start = 0;
  // "1, 3" is cut into "1", an empty piece and "3"; the empty one is no number and is passed over.
  // After the last piece, start is set past the end, which stops the loop.
  while (start <= answer.size()) {
    size_t end = answer.find_first_of(", ", start);
    std::string_view piece = std::string_view(answer).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? answer.size() + 1 : end + 1;
    // "+12" and "12" are numbers; anything else (or past 64 bits) is not.
    std::optional<uint64_t> v = parse_unsigned(piece);
    if (v && *v >= 1 && *v <= list.size()) co_await add_to_batch(s, area, list[size_t(*v - 1)]);
  }
  // Enter alone goes back without the question. Any other answer brings it up while the batch
  // holds something, even if that was queued earlier or from another area.
  if (!file_state(s).batch.empty() && !trim_unicode_space(answer).empty()) {
    const bool now = co_await term_yes_no(t, "Download the batch now", true);
    if (now) co_await download_files(s);
  }
  co_return list;
}

awaitable<void> list_area_files(Session& s, bool by_name) {
  // Named: g++ 12 mishandles a conditional's temporary in a co_await.
  const std::string question =
      term_prompt(s.term, by_name ? "File name to find (* and ? work): " : "Text to find in descriptions: ");
  co_await term_print(s.term, question);
  const std::string typed = lower_ascii(co_await term_get_line(s.term, "", 30, {}));
  if (typed.empty()) co_return;
  FileSearch search;
  search.text = typed;
  search.by_name = by_name;
  // A plain word matches anywhere in the name: "doom" becomes "*doom*", while "doom*.zip" is used
  // as typed.
  search.pattern = typed.find_first_of("*?") != std::string::npos ? typed : "*" + typed + "*";
  for (const auto& [index, area] : usable_file_areas(s)) {
    const std::vector<FileRec> rows = co_await visible_files_of(s, area);
    bool any = false;
    // Probes first so that an area without a match prints no heading; show_file_list then reads
    // the area again for itself.
    for (const FileRec& r : rows)
      if (file_search_matches(search, r)) {
        any = true;
        break;
      }
    if (!any) continue;
    FileFilter filter = [search](const FileRec& r) { return file_search_matches(search, r); };
    co_await show_file_list(s, area, std::move(filter));
  }
}

awaitable<void> show_file_details(Session& s, const FileArea& area) {
  const std::string question = term_prompt(s.term, "File name: ");
  std::optional<FileRec> f = co_await ask_for_visible_file(s, area, question);
  if (!f) co_return;
  // Shown as text only: a description's control bytes are no codes here.
  std::string desc;
  size_t start = 0;
  // Cleans the text line by line, so the line feeds survive as CR LF instead of turning into "?".
  for (;;) {
    const size_t lf = f->description.find('\n', start);
    desc += printable_text(std::string_view(f->description).substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    desc += "\r\n";
    start = lf + 1;
  }
  co_await term_print(
      s.term,
      fmt::format("\r\n\x01n\x01yName:      \x01h\x01w{}\r\n\x01n\x01ySize:      \x01h\x01w{} bytes\r\n"
                  "\x01n\x01yUploaded:  \x01h\x01w{} by {}\r\n\x01n\x01yDownloads: \x01h\x01w{}\r\n"
                  "\x01n\x01y\r\n{}\x01n\r\n",
                  printable_text(f->name), f->size, utc_date_long(f->date), printable_text(f->uploader),
                  f->downloads, desc));
  co_await term_pause(s.term);
}

awaitable<void> list_new_files(Session& s) {
  // The time of the previous call, not of this one, which would leave nothing new to show.
  const int64_t since = s.prev_last_on;
  for (const auto& [index, area] : usable_file_areas(s)) {
    const std::vector<FileRec> rows = co_await visible_files_of(s, area);
    bool any = false;
    for (const FileRec& r : rows)
      if (file_is_newer(since, r)) {
        any = true;
        break;
      }
    if (!any) continue;
    FileFilter filter = [since](const FileRec& r) { return file_is_newer(since, r); };
    co_await show_file_list(s, area, std::move(filter));
  }
  co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "End of the new files."));
}

awaitable<void> view_text_file(Session& s, const FileArea& area) {
  const std::string question = term_prompt(s.term, "File to view: ");
  std::optional<FileRec> f = co_await ask_for_visible_file(s, area, question);
  if (!f) co_return;
  Term& t = s.term;
  // Built from the stored name of the row that was found, not from what the caller typed.
  const fs::path path = file_area_folder(*s.settings, area) / f->name;
  const std::string lname = lower_ascii(f->name);
  if (lname.ends_with(".zip")) {
    auto job = [path] { return zip_entries(path); };
    const std::vector<ZipEntry> entries = co_await run_blocking(job);
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Heading, "Inside " + f->name + ":"));
    for (const ZipEntry& e : entries) {
      // An entry's name is the archive maker's text, never codes for the terminal.
      co_await term_print(t, fmt::format("\x01n\x01" "c{:>10}\x01n  {}\r\n", e.size, printable_text(e.name)));
      if (t.abort) break;
    }
  } else if (ends_with_any(lname) || f->name.find('.') == std::string::npos) {
    term_cls(t);
    // Whoever wrote it, a file of an area is shown without @-code actions.
    try {
      co_await show_screen_file(*s.screens, path, ScreenTrust::Caller);
    } catch (const Error& e) {
      // Errors that end the call must go on up; the others cost the caller only this one file.
      if (e.ends_call()) throw;
      // The caller is back at the pause with what was shown; the reason is logged.
      spdlog::warn("files: {} could not be shown to {}: {}", path.string(), s.user.alias, e.joined());
    }
  } else {
    co_await term_print(t, term_styled_line(t, Style::Notice, "Only text files and zips can be viewed here."));
  }
  // A stop during the listing or the screen must not reach the pause.
  t.abort = false;
  co_await term_pause(t);
}

}  // namespace kestrove
