// The bulletin manager: the sysop's door for the logon bulletins. It lists
// them with what callers have seen, shows one, moves one to an archive
// folder, closes gaps in their numbers and shows them to everyone again.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "builtins/builtins.hpp"
#include "builtins/internal.hpp"
#include "config/config.hpp"
#include "db/call.hpp"
#include "db/readptrs.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/display.hpp"
#include "term/term.hpp"
#include "textkit/line.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace kestrove {

using namespace builtins;

namespace {

// Runs a loop that lists the logon bulletin files with their sizes, titles and seen counts, takes
// one key and hands over to viewing, deleting, renumbering or resetting seen marks. Each pass
// reads the folders again, so the result of an action reaches the next list, and the numbers typed
// at the prompts are positions in that one listing. Folder and database work goes out as jobs
// through run_blocking and db_call while the session waits. Seen marks are kept by file name, so
// archiving clears them and renumbering moves them, in both cases after the files themselves have
// moved.
constexpr const char* kArchiveFolder = "bulletin_archive";

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// One line of a screen file as plain words: colour codes and ANSI sequences
// out, every other non-printable byte a space, runs of spaces one space.
std::string clean_title_line(std::string_view line) {
  // Works in two passes: this one filters bytes, the second joins the words. Ctrl-A h, "Hi",
  // ESC[0m, two spaces and "all" come out as "Hi all".
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 1) {
      // A colour code is byte 1 and the byte after it, so both go. A byte 1 at the end of the line
      // just ends the loop.
      ++i;
    } else if (c == 0x1B && i + 1 < line.size() && line[i + 1] == '[') {
      // Steps over "ESC[" and the parameters and stops on the closing letter, which the loop's own
      // ++i then skips: in ESC[1;33mNews the next byte looked at is "N". A sequence that is never
      // closed takes the rest of the line with it.
      i += 2;
      while (i < line.size() && !is_ascii_letter(static_cast<unsigned char>(line[i]))) ++i;
    } else if (c >= 32 && c <= 126) {
      plain += char(c);
    } else {
      // A space rather than nothing, so that words parted by a tab stay apart. The carriage return
      // of a CRLF line also lands here and is trimmed by the second pass.
      plain += ' ';
    }
  }
  std::string out;
  size_t pos = 0;
  while (pos < plain.size()) {
    while (pos < plain.size() && plain[pos] == ' ') ++pos;
    const size_t end = plain.find(' ', pos);
    const size_t stop = end == std::string::npos ? plain.size() : end;
    // False when only trailing spaces were left, so no empty word and no closing space is added.
    if (stop > pos) {
      if (!out.empty()) out += ' ';
      out.append(plain, pos, stop - pos);
    }
    pos = stop;
  }
  return out;
}

// Tells a line of words from one of drawing or numbers. The letters must stand together: "12ab-c"
// never gets past a run of 2 and fails, while "News" passes at its third letter.
bool has_three_letters(std::string_view text) {
  int run = 0;
  for (char ch : text) {
    run = is_ascii_letter(static_cast<unsigned char>(ch)) ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

// Exists in any form (a dangling link counts: it still takes the name).
bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// File names and paths come from the folders, where a name may hold any
// byte: on the sysop's screen each control character and each byte that is
// not UTF-8 shows as "?", so a planted name can neither colour nor drive the
// terminal, and the sysop still sees that the name is not the one it reads
// as (taking the bytes out, as for a typed name, would show another file's).
std::string shown(std::string_view name) {
  std::string out;
  for (size_t pos = 0; pos < name.size();) {
    const size_t at = pos;
    // utf8_next moves pos past the character it reads, so `at` keeps the start and the original
    // bytes can be copied unchanged below.
    const char32_t c = utf8_next(name, pos);
    // Covers the control ranges below 0x20 and from 0x7F to 0x9F, and the characters that turn the
    // writing direction. A name that really holds U+FFFD shows "?" there too, as it cannot be told
    // from a bad byte.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == kReplacementChar || textkit::is_bidi_control(c)) out += '?';
    else out.append(name.substr(at, pos - at));
  }
  return out;
}

std::optional<std::string> read_bytes(const fs::path& p) { return read_whole_file(p); }

std::string renames_text(const std::vector<std::pair<std::string, std::string>>& renames) {
  std::string out;
  for (const auto& [from, to] : renames) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} -> {}", from, to);
  }
  return out;
}

// Used by the R key and after each delete. It prints its result but does not pause, so the caller
// must, or the next list clears the text away.
awaitable<void> renumber_and_report(Session& s) {
  Term& t = s.term;
  std::vector<std::pair<std::string, std::string>> renames;
  // Carries the message out of the catch block, because C++ allows no co_await inside a handler.
  std::optional<std::string> failed;
  try {
    auto job = [settings = s.settings, db = s.db] { return renumber_bulletins(*settings, db); };
    renames = co_await db_call(std::move(job));
  } catch (const Error& e) {
    // An error that ends the call must reach the session's own handling; only the others become a
    // message on the screen.
    if (e.ends_call()) throw;
    failed = e.joined();
  }
  if (failed) {
    const std::string text = term_styled_line(t, Style::Refusal, "Not renumbered: " + shown(*failed));
    co_await term_print(t, text);
    co_return;
  }
  // The numbers were already in order: nothing is printed or logged, which suits a delete that
  // left no gap.
  if (renames.empty()) co_return;
  std::string text = "\001n\001h\001cRenumbered:\001n\r\n";
  for (const auto& [from, to] : renames) text += fmt::format("  {} -> {}\r\n", shown(from), shown(to));
  co_await term_print(t, text);
  const std::string line = "Bulletin Manager: renumbered " + renames_text(renames);
  co_await db_log_async(s.db, s.node, line);
}

awaitable<std::optional<BulletinEntry>> choose_bulletin(Session& s, const std::vector<BulletinEntry>& entries,
                                                        std::string_view verb) {
  const std::string prompt =
      fmt::format("{2}{0} which bulletin (1-{1}) or \001h\001yQ{2}uit: {3}", verb, entries.size(),
                  term_style(s.term, Style::Prompt), term_style(s.term, Style::Input));
  co_await term_print(s.term, prompt);
  const uint64_t most = entries.size();
  const std::optional<uint64_t> none;
  const std::optional<uint64_t> n = co_await term_get_number(s.term, most, none);
  // The list counts from 1, so with 5 entries an answer of 3 gives entries[2]. Zero is refused
  // first because *n - 1 would wrap round on an unsigned number.
  if (!n || *n == 0 || *n > entries.size()) co_return std::nullopt;
  co_return entries[*n - 1];
}

// One row of the list: size and title from the file read whole, the seen
// count from the database (all on the blocking pool).
struct BulletinRow {
  uint64_t size = 0;
  std::string title;
  std::string changed;
  std::optional<int64_t> seen;  // none: the marks could not be counted
};

std::vector<BulletinRow> read_rows(const Db& db, const std::vector<BulletinEntry>& entries) {
  std::vector<BulletinRow> rows;
  for (const BulletinEntry& e : entries) {
    BulletinRow r;
    // A file that cannot be read keeps its row, with size 0 and no title, so that rows and entries
    // stay the same length and share one index.
    if (auto bytes = read_bytes(e.path)) {
      r.size = bytes->size();
      r.title = bulletin_title(*bytes);
    }
    // The title is plain ASCII by now, so bytes are columns. The columns before it take 57, and 22
    // more end the row at 79, inside an 80-column screen.
    if (r.title.size() > 22) r.title.resize(22);
    r.changed = bulletin_changed_text(e.path);
    r.seen = bulletin_seen_count(db, e);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Asks the same question as renumber_bulletins, by position in the list, so R is offered just when
// at least one name would change. An empty list gives false.
bool renumber_offered(const std::vector<BulletinEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (name_for_number(entries[i].name, i + 1) != entries[i].name) return true;
  return false;
}

// The key letter picked out, the rest of its word in the prompt's style.
std::string menu_item(const Term& t, std::string_view key, std::string_view rest) {
  return fmt::format("\001h\001y{}{}{}  ", key, term_style(t, Style::Prompt), rest);
}

// Holds `entries` by reference across its waits, so the caller must keep the list alive until this
// has finished, as bulletin_manager does by awaiting it at once.
awaitable<void> delete_action(Session& s, const std::vector<BulletinEntry>& entries) {
  Term& t = s.term;
  const std::optional<BulletinEntry> chosen = co_await choose_bulletin(s, entries, "Delete");
  if (!chosen) co_return;
  // The job takes its own copy of the path, and the read happens off the session's loop.
  auto read_job = [path = chosen->path] { return read_bytes(path); };
  const std::optional<std::string> bytes = co_await run_blocking(std::move(read_job));
  const std::string title = bytes ? bulletin_title(*bytes) : std::string();
  // The name goes through shown, but the title needs no such step: clean_title_line lets through
  // only bytes 32 to 126.
  const std::string heading = fmt::format("\r\n{}: {}\r\n", term_styled(t, Style::Heading, shown(chosen->name)), title);
  co_await term_print(t, heading);
  const std::string_view question = "Delete this bulletin (it is moved to the archive folder)";
  const bool yes = co_await term_yes_no(t, question, false);
  if (!yes) co_return;
  fs::path archived;
  std::optional<std::string> failed;
  try {
    archived = co_await db_call(archive_bulletin, s.db, *chosen);
  } catch (const Error& e) {
    if (e.ends_call()) throw;
    failed = e.joined();
  }
  if (failed) {
    const std::string text = term_styled_line(t, Style::Refusal, shown(*failed));
    co_await term_print(t, text);
    co_await term_pause(t);
    co_return;
  }
  const std::string where = lossy_utf8(archived.string());
  const std::string line = fmt::format("Bulletin Manager: {} archived as {}", chosen->name, where);
  co_await db_log_async(s.db, s.node, line);
  const std::string done = fmt::format("{} Kept as {}\r\n", term_styled(t, Style::Success, "Deleted."), shown(where));
  co_await term_print(t, done);
  // Closes the gap just made: with bulletins 1, 2 and 3, deleting 2 turns bulletin3.ans into
  // bulletin2.ans. It lists the folders afresh, so the outdated `entries` is not used.
  co_await renumber_and_report(s);
  co_await term_pause(t);
}

awaitable<void> seen_reset_action(Session& s, const std::vector<BulletinEntry>& entries) {
  Term& t = s.term;
  const std::string prompt = fmt::format(
      "{1}Reset seen for which bulletin (1-{0}), Enter for all, or \001h\001yQ{1}uit: {2}", entries.size(),
      term_style(t, Style::Prompt), term_style(t, Style::Input));
  co_await term_print(t, prompt);
  const uint64_t most = entries.size();
  // Zero stands for all bulletins, as the list starts at 1. It is the default answer, while no
  // number at all means quit.
  const std::optional<uint64_t> all = 0;
  const std::optional<uint64_t> n = co_await term_get_number(t, most, all);
  if (!n || *n > entries.size()) co_return;
  if (*n > 0) {
    const BulletinEntry& e = entries[*n - 1];
    const std::string question = fmt::format("Show {} to every caller again", shown(e.name));
    const bool yes = co_await term_yes_no(t, question, false);
    if (!yes) co_return;
    const int64_t removed = co_await db_call(reset_bulletin_seen, s.db, e);
    const std::string line = fmt::format("Bulletin Manager: seen marks reset for {} ({} removed)", e.name, removed);
    co_await db_log_async(s.db, s.node, line);
    const std::string done =
        fmt::format("{} {} is shown again at each caller's next logon.\r\n", term_styled(t, Style::Success, "Done."),
                    shown(e.name));
    co_await term_print(t, done);
  } else {
    const std::string_view question = "Show ALL bulletins to every caller again";
    const bool yes = co_await term_yes_no(t, question, false);
    if (!yes) co_return;
    // Adds up the rows removed by each bulletin's own database call, for the one log line after
    // the loop.
    int64_t removed = 0;
    for (const BulletinEntry& e : entries) {
      const int64_t one = co_await db_call(reset_bulletin_seen, s.db, e);
      removed += one;
    }
    const std::string line = fmt::format("Bulletin Manager: seen marks reset for all bulletins ({} removed)", removed);
    co_await db_log_async(s.db, s.node, line);
    const std::string done =
        term_styled(t, Style::Success, "Done.") + " Every bulletin is shown again at each caller's next logon.\r\n";
    co_await term_print(t, done);
  }
  co_await term_pause(t);
}

}  // namespace

// The order comes from list_bulletin_files and carries meaning: an entry's position plus one is
// the number typed at the prompts and the number that renumbering gives it.
std::vector<BulletinEntry> bulletin_entries(const Config& c) {
  std::vector<BulletinEntry> out;
  for (fs::path& p : list_bulletin_files(c)) {
    BulletinEntry e;
    // Name and number must be taken before the path is moved out of p below.
    e.name = lossy_utf8(p.filename().string());
    e.number = file_name_number(e.name);
    e.path = std::move(p);
    out.push_back(std::move(e));
  }
  return out;
}

// Puts n in place of the first digit of the stem and all that follows it there, and keeps the
// extension: bulletin7b.ans with 3 gives bulletin3.ans, and bulletin.old.ans with 2 gives
// bulletin.old2.ans. Leading zeros go as well, so bulletin02.ans with 2 gives bulletin2.ans.
std::string name_for_number(std::string_view name, uint64_t n) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  size_t digit = 0;
  while (digit < stem.size() && !is_ascii_digit(stem[digit])) ++digit;
  // A name without a digit already counts as number 1 in file_name_number, so bulletin.ans may
  // stay as it is in first place.
  if (n == 1 && digit == stem.size()) return std::string(name);
  std::string out(stem.substr(0, digit));
  out += std::to_string(n);
  if (dot != std::string_view::npos) out += name.substr(dot);
  return out;
}

// Numbers the bulletins 1, 2, 3 in list order and returns the old and new names, or nothing when
// all fit. The order of steps matters: every target is checked before the first file moves, then
// the files move in two rounds, and the seen marks follow last.
std::vector<std::pair<std::string, std::string>> renumber_bulletins(const Config& c, const Db& db) {
  const std::vector<BulletinEntry> entries = bulletin_entries(c);
  std::vector<RenumberStep> steps;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string target = name_for_number(entries[i].name, i + 1);
    if (target != entries[i].name) steps.push_back({entries[i], std::move(target)});
  }
  if (steps.empty()) return {};
  // Each file stays in its own folder, though the numbers run through the screens and text folders
  // as one series.
  auto target_of = [](const RenumberStep& st) { return st.entry.path.parent_path() / st.new_name; };
  // Every target is free or is itself one of the files that move away.
  for (const RenumberStep& st : steps) {
    const fs::path target = target_of(st);
    if (!something_at(target)) continue;
    // With bulletins 1, 3 and 4 the steps are 3 to 2 and 4 to 3. The name bulletin3.ans is taken,
    // but by a file that leaves it, so it does not block.
    bool moving = false;
    for (const RenumberStep& other : steps)
      if (other.entry.path == target) moving = true;
    if (!moving)
      throw Error(fmt::format("{} is in the way of renaming {} (move it away first)", lossy_utf8(target.string()),
                              st.entry.name));
  }
  // Through temporary names, so two bulletins can trade numbers.
  std::vector<fs::path> temps;
  // The index makes each temporary name unique, and the second loop relies on temps[i] belonging
  // to steps[i].
  for (size_t i = 0; i < steps.size(); ++i) {
    const fs::path temp = steps[i].entry.path.parent_path() / fmt::format("bulletin_renum_{}.tmp", i);
    std::error_code ec;
    fs::rename(steps[i].entry.path, temp, ec);
    if (ec) throw Error(fmt::format("renaming {}: {}", steps[i].entry.name, system_text(ec)));
    temps.push_back(temp);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    std::error_code ec;
    fs::rename(temps[i], target_of(steps[i]), ec);
    if (ec)
      throw Error(fmt::format("renaming {} to {}: {} (it is now {})", steps[i].entry.name, steps[i].new_name,
                              system_text(ec), lossy_utf8(temps[i].string())));
  }
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<std::pair<std::string, std::string>> renames;
  for (const RenumberStep& st : steps) {
    // A rename keeps the modification time from which the stamp is made, so marks carried to the
    // new name still match and callers are not shown the bulletin again.
    moves.emplace_back(bulletin_seen_item(st.entry.name), bulletin_seen_item(st.new_name));
    renames.emplace_back(st.entry.name, st.new_name);
  }
  rename_seen(db, moves);
  return renames;
}

// Moves the file into the archive folder beside it, then drops its seen marks, and returns the new
// path. It throws Error when the folder cannot be made or the move fails, and in those cases the
// marks are left alone.
fs::path archive_bulletin(const Db& db, const BulletinEntry& entry) {
  fs::path folder = entry.path.parent_path();
  if (folder.empty()) folder = ".";
  // Lies inside the bulletin's own folder. list_bulletin_files takes regular files only and does
  // not go into subfolders, so archived copies do not come back as bulletins.
  const fs::path archive = folder / kArchiveFolder;
  std::error_code ec;
  fs::create_directories(archive, ec);
  if (ec) throw Error(system_text(ec));
  const std::string base = lossy_utf8(entry.path.filename().string());
  // The name is the old one plus the local date and time. The first try has no suffix, the next
  // ones end in -2, -3 and so on, which covers two archivings within one second.
  auto candidate = [&](int counter) {
    std::string name = base + "." + format_local_time(now_unix(), "%Y%m%d-%H%M%S");
    if (counter > 1) name += fmt::format("-{}", counter);
    return archive / name;
  };
  int counter = 1;
  fs::path target = candidate(counter);
  while (something_at(target)) target = candidate(++counter);
  // A plain rename would replace a file that appeared since the check;
  // linking fails instead, so an archived copy is never overwritten.
  for (;;) {
    if (::link(entry.path.c_str(), target.c_str()) == 0) {
      // For a moment the file has both names. If the old one cannot be removed, the new one is
      // taken away again, so a failed move leaves the bulletin where it was.
      if (::unlink(entry.path.c_str()) != 0) {
        // Saved first, because the second unlink may change errno.
        const int err = errno;
        ::unlink(target.c_str());
        throw Error(fmt::format("moving {} to {}: {}", entry.name, lossy_utf8(archive.string()), std::strerror(err)));
      }
      break;
    }
    const int err = errno;
    // Another file took the name after the check, so the next suffix is tried.
    if (err == EEXIST) {
      target = candidate(++counter);
      continue;
    }
    // No hard links here (some file systems): a rename, after the check above.
    fs::rename(entry.path, target, ec);
    if (ec) throw Error(fmt::format("moving {} to {}: {}", entry.name, lossy_utf8(archive.string()), system_text(ec)));
    break;
  }
  // Keeps old marks from staying under a name that the renumbering after a delete may give to
  // another bulletin.
  clear_seen(db, bulletin_seen_item(entry.name));
  return target;
}

// Gives the first line that still has three letters in a row once cleaned, or an empty string. A
// file opening with a line of asterisks and then "Welcome" is titled "Welcome".
std::string bulletin_title(std::string_view bytes) {
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string line = clean_title_line(bytes.substr(start, end - start));
    if (has_three_letters(line)) return line;
    // The last line may lack a newline; it has been looked at by now, and the loop ends here.
    if (end == bytes.size()) break;
    start = end + 1;
  }
  return "";
}

// An empty string when the file cannot be looked at, which the list pads to a blank column.
std::string bulletin_changed_text(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  return format_local_time(int64_t(st.st_mtim.tv_sec), "%Y-%m-%d %H:%M");
}

// Passes the stamp of the file as it is now, the same text show_bulletins stores once a caller has
// had the bulletin on screen.
std::optional<int64_t> bulletin_seen_count(const Db& db, const BulletinEntry& entry) {
  try {
    return count_seen(db, bulletin_seen_item(entry.name), bulletin_stamp(entry.path));
  } catch (const Error& e) {
    // The list shows "?" for it, never 0; the cause is logged.
    spdlog::warn("bulletin manager: counting seen marks of {}: {}", entry.name, e.joined());
    return std::nullopt;
  }
}

// With no mark left, show_bulletins finds nothing to compare with the stamp and shows the bulletin
// again. The result is the count of removed marks that the manager logs.
int64_t reset_bulletin_seen(const Db& db, const BulletinEntry& entry) {
  return clear_seen(db, bulletin_seen_item(entry.name));
}

awaitable<void> bulletin_manager(Session& s) {
  Term& t = s.term;
  if (s.user.level < 90) {
    const std::string refused = term_styled_line(t, Style::Refusal, "The Bulletin Manager is for the sysop only.");
    co_await term_print(t, refused);
    co_await term_pause(t);
    co_return;
  }
  for (;;) {
    session_check_put_off(s);
    auto list_job = [settings = s.settings] { return bulletin_entries(*settings); };
    const std::vector<BulletinEntry> entries = co_await run_blocking(std::move(list_job));
    term_cls(t);
    std::string screen = term_styled_line(t, Style::Heading, "Bulletin Manager") + "\r\n";
    if (entries.empty()) {
      screen += fmt::format(
          "\001n\001yThere are no logon bulletins. A screen named bulletin1.ans (.msg, .asc), bulletin2.ans ...\r\n"
          "in {} is shown once to each caller at logon.\001n\r\n\r\n",
          shown(lossy_utf8(screens_dir(*s.settings).string())));
    } else {
      // The job holds its own copy of the entries, while the originals stay here for drawing and
      // for the actions.
      auto rows_job = [db = s.db, entries] { return read_rows(db, entries); };
      const std::vector<BulletinRow> rows = co_await run_blocking(std::move(rows_job));
      const fs::path texts = text_dir(*s.settings);
      // The widths must match those of the rows below: five columns for the number, then 18, 7, 16
      // and 4 with their gaps, so that Title starts at column 58 in both.
      screen += fmt::format("{}  #  {:<18} {:>7}  {:<16}  {:>4}  Title\r\n", term_style(t, Style::Heading), "File",
                            "Size", "Changed", "Seen");
      std::string rule;
      for (int i = 0; i < 76; ++i) rule += "\u2500";
      screen += fmt::format("\001n\001b  {}\r\n", rule);
      for (size_t i = 0; i < entries.size(); ++i) {
        const BulletinEntry& e = entries[i];
        // As list_bulletin_files names them: the folder joined with the name.
        const bool in_texts = e.path == texts / e.path.filename();
        const std::string file = in_texts ? shown(e.name) + " (text)" : shown(e.name);
        screen += fmt::format("\001h\001y {:2}  \001n\001w{} \001c{:>7}  \001g{}  \001m{:>4}  \001h\001w{}\001n\r\n",
                              i + 1, pad_cut_shown(file, 18), rows[i].size, pad_cut_shown(rows[i].changed, 16),
                              rows[i].seen ? std::to_string(*rows[i].seen) : std::string("?"),
                              rows[i].title);
      }
      screen += "\r\n";
    }
    const bool offer_renumber = renumber_offered(entries);
    std::string items;
    // Grows together with the menu text. An empty list leaves V, D and S out, so their prompts
    // never have to offer a range of 1 to 0.
    std::string allowed = "Q";
    if (!entries.empty()) {
      items += menu_item(t, "V", "iew") + menu_item(t, "D", "elete (to the archive)") + menu_item(t, "S", "een reset");
      allowed += "VDS";
    }
    if (offer_renumber) {
      items += menu_item(t, "R", "enumber");
      allowed += "R";
    }
    screen += fmt::format("{}{}{}: {}", term_style(t, Style::Plain), items, menu_item(t, "Q", "uit"),
                          term_style(t, Style::Input));
    co_await term_print(t, screen);
    const std::optional<char32_t> enter = U'Q';
    const char32_t key = co_await term_get_key_from(t, allowed, enter);
    // The cast to char loses nothing, as the keys on offer are plain ASCII letters.
    const std::string echo = fmt::format("{}\r\n", char(key));
    co_await term_print(t, echo);
    if (key == U'Q') co_return;
    if (key == U'V') {
      const std::optional<BulletinEntry> chosen = co_await choose_bulletin(s, entries, "View");
      if (!chosen) continue;
      term_cls(t);
      const std::string_view what = "bulletin manager";
      co_await show_sysop_file(s, chosen->path, what);
      const std::string plain = fmt::format("{}\r\n", term_style(t, Style::Plain));
      co_await term_print(t, plain);
      co_await term_pause(t);
    } else if (key == U'D') {
      co_await delete_action(s, entries);
    } else if (key == U'R') {
      co_await renumber_and_report(s);
      // The next pass clears the screen, so the report has to wait for the sysop here. The delete
      // and reset actions pause for themselves.
      co_await term_pause(t);
    } else if (key == U'S') {
      co_await seen_reset_action(s, entries);
    }
  }
}

}  // namespace kestrove
