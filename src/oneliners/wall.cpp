// The oneliner wall: this BBS's own, or the shared one of the InterBBS
// server with this BBS's own as the fall-back for the visit.
#include <fmt/format.h>

#include <algorithm>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "oneliners/oneliners.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

namespace kestrove {

using boost::asio::awaitable;

namespace {

constexpr auto plog = &module_logger<"kestrove::builtins">;
constexpr const char* kFallbackNote = " (the shared wall can't be reached: this BBS's own)";
// The box's inside: with its two borders 79 columns, so that no 80-column
// terminal wraps a row on its own (one that wraps at once would break the
// borders with blank lines).
constexpr size_t kInside = 77;
// The inside of a row after " ", the name and ": ".
constexpr size_t kText = kInside - 3;

std::string wall_repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string row(std::string_view content) {
  return fmt::format("\001h\001b│\001n{}\001h\001w│", content);
}

std::string first_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) utf8_next(s, pos);
  return std::string(s.substr(0, pos));
}

// Own-wall lines were typed by callers here; older rows may predate the
// cleaning, so they are cleaned again before they are drawn.
std::vector<WallEntry> own_wall(const std::vector<std::pair<std::string, std::string>>& rows) {
  auto entries = wall_entries_from_local(rows);
  for (auto& e : entries) {
    e.alias = clean_caller_line(e.alias);
    e.text = clean_caller_line(e.text);
  }
  return entries;
}

}  // namespace

std::vector<WallEntry> wall_entries_from_local(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<WallEntry> out;
  out.reserve(rows.size());
  for (const auto& [alias, text] : rows) out.push_back({alias, "", text});
  return out;
}

std::pair<std::string, size_t> render_pipe_codes(std::string_view text, size_t width) {
  static const char kLetters[] = "kbgcrmyw";
  static const char kBackgrounds[] = "04261537";
  std::string out;
  size_t v = 0;
  if (width == 0 || text.empty()) return {out, 0};
  size_t pos = 0;
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  while (pos < text.size() && v < width) {
    if (text[pos] == '|' && digit(pos + 1) && digit(pos + 2)) {
      const int code = (text[pos + 1] - '0') * 10 + (text[pos + 2] - '0');
      if (code <= 7) out += fmt::format("\001n\001{}", kLetters[code]);
      else if (code <= 15) out += fmt::format("\001h\001{}", kLetters[code - 8]);
      else if (code <= 23) out += fmt::format("\001{}", kBackgrounds[code - 16]);
      pos += 3;
      continue;
    }
    const size_t start = pos;
    utf8_next(text, pos);
    out.append(text.substr(start, pos - start));
    ++v;
  }
  return {out, v};
}

std::string wall_row(const WallEntry& e) {
  const std::string name =
      e.system.empty() ? e.alias : e.alias + "@" + first_chars(e.system, 22);
  const size_t name_len = utf8_length(name);
  const size_t w = name_len > kText ? 0 : kText - name_len;
  const auto [shown, v] = render_pipe_codes(e.text, w);
  std::string coloured;
  if (const size_t at = name.find('@'); at != std::string::npos)
    coloured = "\001h\001w" + name.substr(0, at) + "\001n\001c@" + name.substr(at + 1);
  else
    coloured = "\001h\001w" + name;
  return row(" " + coloured + "\001h\001k: \001n\001w" + shown + "\001n" +
             std::string(w - v, ' '));
}

awaitable<void> oneliners_wall(Session& s) {
  // Every awaited call gets named arguments: g++ 12 frees temporaries inside
  // a co_await expression twice.
  Term& t = s.term;
  const std::shared_ptr<const Config> settings = s.settings;
  const Config& cfg = *settings;
  const auto& o = cfg.main.oneliners;
  const uint64_t n = std::clamp<uint64_t>(o.show, 3, 18);
  std::vector<WallEntry> entries;
  bool shared = false;
  std::string note;
  auto read_own = [db = s.db, n] { return own_wall(recent_oneliners(db, n)); };
  if (!o.interbbs) {
    entries = co_await db_call(read_own);
  } else {
    const std::string fetching = "\001n\001cFetching the InterBBS oneliners...\001n";
    co_await term_print(t, fetching);
    co_await term_flush(t);
    std::string failure;
    try {
      const std::vector<Line> lines = co_await ibol_fetch_lines(cfg, n, t.waits());
      for (const Line& l : lines) entries.push_back({l.alias, l.systemName, l.oneliner});
      shared = true;
    } catch (const Error& e) {
      failure = e.joined();
    } catch (const std::exception& e) {
      failure = error_words(e);
    }
    if (!shared) {
      plog()->warn("InterBBS oneliners: {}", failure);
      note = kFallbackNote;
      entries = co_await db_call(read_own);
    }
  }

  term_cls(t);
  const std::string title = shared ? " InterBBS oneliners " : " oneliners ";
  // The edge meets the rows' right border, as wide as every row: its
  // corners, the runs of 18 and 20 and the title's ┤ ├── take 44 columns.
  const size_t third = kInside + 2 - 44 - utf8_length(title);
  std::vector<std::string> lines;
  lines.push_back("\001h\001b┌" + wall_repeat("─", 18) + "\001n\001c" + wall_repeat("─", 20) + "\001h" +
                  wall_repeat("─", third) + "\001w┤" + title + "├──┐");
  const std::string blank = row(std::string(kInside, ' '));
  lines.push_back(blank);
  if (entries.empty()) {
    std::string empty = " The wall is empty. Be the first.";
    empty.resize(kInside, ' ');
    lines.push_back(row(empty));
  }
  for (const auto& e : entries) lines.push_back(wall_row(e));
  lines.push_back(blank);
  if (!note.empty()) lines.push_back(fmt::format("\001n\001y{}\001n", trim_unicode_space(note)));
  for (const std::string& line : lines) co_await term_print_line(t, line);

  if (session_is_restricted(s, U'W')) co_return;
  if (shared && session_restricted_g(s)) co_return;
  const std::string edge = "\001h\001b│\001n";
  co_await term_print(t, edge);
  const std::string question =
      shared ? "Add a oneliner to the shared wall" : "Add a oneliner to the wall";
  const bool add = co_await term_yes_no(t, question, false);
  if (!add) co_return;
  const std::string ask =
      fmt::format("{}Your line: {}", term_style(t, Style::Prompt), term_style(t, Style::Input));
  co_await term_print(t, ask);
  const size_t alias_bytes = s.user.alias.size();
  // A line that fits its row whole.
  const size_t max = alias_bytes >= kText ? 0 : kText - alias_bytes;
  const std::string initial;
  const LineOpts plain{};
  const std::string typed = co_await term_get_line(t, initial, max, plain);
  const std::string line(trim_unicode_space(typed));
  if (line.empty()) co_return;
  // Every caller sees the own wall: no control codes go on it.
  const std::string clean = clean_caller_line(line);
  auto store = [db = s.db, alias = s.user.alias, clean] {
    if (!clean.empty()) add_oneliner(db, alias, clean);
  };
  if (!shared) {
    co_await db_call(store);
    co_return;
  }
  std::string failure;
  try {
    const std::string alias = s.user.alias;
    const std::string client = s.peer.ip;
    co_await ibol_push_line(cfg, alias, client, line, t.waits());
  } catch (const Error& e) {
    failure = e.joined();
  } catch (const std::exception& e) {
    failure = error_words(e);
  }
  if (failure.empty()) {
    const std::string logged = fmt::format("{} posted an InterBBS oneliner", s.user.alias);
    co_await db_log_async(s.db, s.node, logged);
    co_return;
  }
  plog()->warn("InterBBS oneliners: {}", failure);
  const std::string refused =
      fmt::format("\r\n{}The shared wall didn't take it; it went on this BBS's own wall.{}\r\n",
                  term_style(t, Style::Refusal), term_style(t, Style::Plain));
  co_await term_print(t, refused);
  co_await db_call(store);
  co_await term_pause(t);
}

}  // namespace kestrove
