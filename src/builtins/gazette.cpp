// The gazette: one page of the board's news from live data.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "builtins/builtins.hpp"
#include "builtins/gazette.hpp"
#include "builtins/internal.hpp"
#include "db/call.hpp"
#include "db/callers.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"
#include "base/fsutil.hpp"
#include "base/blocking.hpp"
#include "base/safewrite.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace kestrove {

using namespace builtins;

namespace {

std::string repeat(std::string_view piece, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += piece;
  return out;
}

constexpr std::string_view kRule = "\u2500";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The whole file, or none when it does not exist; a file that exists but
// cannot be read is a warning and none.
std::optional<std::string> read_news_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string bytes;
  if (int err = read_file_into(file, bytes)) {
    spdlog::warn("gazette: reading {}: {}", file.string(), system_error_text(err));
    return std::nullopt;
  }
  return bytes;
}

// The news file as configured; else the file of that name in its folder
// found without regard to letter case.
std::optional<std::string> news_bytes(const Config& c, std::string_view setting) {
  const fs::path path = resolve_bbs_path(c, setting);
  if (!path.has_filename()) return std::nullopt;
  if (auto b = read_news_file(path)) return b;
  if (auto other = find_file_nocase(path.parent_path(), path.filename().string()))
    if (*other != path) return read_news_file(*other);
  return std::nullopt;
}

// The last `count` lines that are not empty.
std::vector<std::string> last_news_lines(std::string_view bytes, uint64_t count) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == bytes.size()) break;
    start = end + 1;
  }
  if (count == 0) count = 1;
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - int64_t(count));
  return lines;
}

// The game's colour codes (a back-quote and the byte after it) taken out.
std::string without_game_codes(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '`' && i + 1 < line.size()) {
      ++i;
      continue;
    }
    out += line[i];
  }
  return out;
}

// The next-turn line of a game whose maintenance runs daily at `hhmm` UTC;
// none when the setting is not two whole numbers joined by ":".
std::optional<std::string> next_turn_line(const Config& c, std::string_view hhmm, int64_t now) {
  const size_t colon = hhmm.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hours = parse_signed(hhmm.substr(0, colon));
  const auto minutes = parse_signed(hhmm.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  int64_t day_start = now - (((now % 86400) + 86400) % 86400);
  int64_t h_secs = 0;
  int64_t m_secs = 0;
  int64_t target = 0;
  if (__builtin_mul_overflow(*hours, int64_t(3600), &h_secs) ||
      __builtin_mul_overflow(*minutes, int64_t(60), &m_secs) ||
      __builtin_add_overflow(day_start, h_secs, &target) || __builtin_add_overflow(target, m_secs, &target))
    return std::nullopt;
  int64_t next = target;
  if (next <= now && __builtin_add_overflow(target, int64_t(86400), &next)) return std::nullopt;
  // A time of day written outside 0:00-23:59 could still lie in the past:
  // the next turn is its next occurrence after now.
  if (next <= now) {
    const int64_t days = (now - next) / 86400 + 1;
    int64_t step = 0;
    if (__builtin_mul_overflow(days, int64_t(86400), &step) || __builtin_add_overflow(next, step, &next))
      return std::nullopt;
  }
  const int64_t remaining = next - now;
  const int64_t hours_left = remaining / 3600;
  const int64_t minutes_left = (remaining - hours_left * 3600) / 60;
  const std::string when = fmt::format("{} {}", format_local_time(next, "%-I%P"), timezone_label(c));
  return fmt::format("  \001h\001yEsterian Conquest\001n: next turn in \001h{}h {}m\001n ({})", hours_left,
                     minutes_left, when);
}

}  // namespace

std::string gazette_heading(std::string_view title, std::string_view label) {
  const std::string head = fmt::format("\001n\001r\u2500\u2500\001h[ \001y{}\001r ]\001n\001r", title);
  const int64_t title_len = int64_t(utf8_length(title));
  if (label.empty()) return head + repeat(kRule, 79 - (title_len + 6)) + "\001n";
  const int64_t label_len = int64_t(utf8_length(label));
  return fmt::format("{}{} \001h\001y{}\001n\001r \u2500\u2500\001n", head,
                     repeat(kRule, 79 - (title_len + label_len + 10)), label);
}

namespace {

// The columns a line takes on the screen: its characters without the
// Ctrl-A codes (UTF-8 text, or CP437 bytes one a column).
size_t shown_columns(const GazetteLine& line) {
  size_t n = 0;
  const std::string& text = line.text;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = uint8_t(text[i]);
    if (b == 1) {
      ++i;
      continue;
    }
    if (line.cp437 || (b & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The screen rows a line takes, wrapped at `cols`.
size_t screen_rows(const GazetteLine& line, uint16_t cols) {
  const size_t width = shown_columns(line);
  if (cols == 0 || width <= cols) return 1;
  return (width + cols - 1) / cols;
}

size_t screen_rows(const std::vector<GazetteLine>& lines, uint16_t cols) {
  size_t n = 0;
  for (const GazetteLine& l : lines) n += screen_rows(l, cols);
  return n;
}

GazetteLine text_line(std::string text) { return GazetteLine{std::move(text), false}; }

}  // namespace

std::string gazette_more_line(size_t more) {
  return fmt::format("  \001h...and {} more\001n\001w online now (who's online lists everyone)\001n", more);
}

std::vector<GazetteLine> gazette_page(const Config& c, const GazetteFacts& facts, uint16_t cols, uint16_t rows) {
  const Gazette& g = c.main.gazette;
  std::vector<GazetteLine> head;
  const std::string stamp =
      fmt::format("{} {}", format_local_time(facts.now, "%a %-d %b, %H:%M"), timezone_label(c));
  head.push_back(text_line(
      fmt::format("\001h\001y  \u2584\u2580\u2580\u2580\u2584  \001r{}   \001n\001y{}\001n", g.title, stamp)));
  const std::string subtitle = replace_all(g.subtitle, "@BBS@", c.main.bbs.name);
  head.push_back(text_line(fmt::format("\001h\001y  \u2580\u2584\u2584\u2584\u2580  \001n{}", subtitle)));
  head.push_back(text_line(gazette_heading("ON THE BOARD RIGHT NOW", "")));

  std::vector<GazetteLine> others;
  for (const NodeSlot& n : facts.on) {
    if (n.node == facts.own_node || n.user <= 0) continue;
    others.push_back(text_line(fmt::format("  \001h{} \001n\001y{} \001w{}\001n", pad_shown(n.alias, 20),
                                           pad_cut_shown(n.location, 24), n.doing)));
  }

  std::vector<GazetteLine> tail;
  tail.push_back(text_line(gazette_heading("LAST FEW CALLERS", "")));
  // The alias is cut to its column, as in the last callers list, so the
  // columns stay in line.
  for (const RecentCall& call : facts.calls)
    tail.push_back(text_line(fmt::format("  \001h{} \001n\001y{} \001w{} \001h\001k{}\001n",
                                         pad_cut_shown(call.alias, 20), pad_cut_shown(call.location, 24),
                                         pad_shown(call.conn, 8), format_local_time(call.time, "%a %-d %b %H:%M"))));
  if (facts.news) {
    tail.push_back(text_line(gazette_heading("DAILY HAPPENINGS", g.lord_news_title)));
    for (const std::string& line : last_news_lines(*facts.news, g.lord_news_lines))
      tail.push_back(GazetteLine{without_game_codes(line), true});
  }
  if (!g.notes.empty() || !g.ec_maint_utc.empty()) {
    tail.push_back(text_line(gazette_heading("DOOR GAMES", "")));
    if (std::optional<std::string> line = next_turn_line(c, g.ec_maint_utc, facts.now))
      tail.push_back(text_line(std::move(*line)));
    for (const std::string& note : g.notes) tail.push_back(text_line(fmt::format("  {}\001n", note)));
  }
  tail.push_back(text_line("\001n\001r" + repeat("\u2580", 79) + "\001n"));

  // One screen: the pause prompt takes the last row, the other sections
  // keep theirs, and the callers get what is left. When more are on than
  // fit, those that fit are listed and one line says how many more there
  // are; a board with a thousand callers would otherwise make every caller
  // page through all of them at each log-on.
  const size_t fixed = screen_rows(head, cols) + screen_rows(tail, cols);
  const size_t budget = rows > 1 ? size_t(rows) - 1 : 1;
  const size_t room = budget > fixed ? budget - fixed : 0;
  std::vector<GazetteLine> page = std::move(head);
  if (others.empty()) {
    page.push_back(text_line("  Nobody else is online right now."));
  } else if (screen_rows(others, cols) <= room) {
    for (GazetteLine& l : others) page.push_back(std::move(l));
  } else {
    size_t shown = 0;
    size_t used = 0;
    // The count line takes one row (it is short); a caller's line may take more.
    while (shown < others.size() && used + screen_rows(others[shown], cols) + 1 <= room)
      used += screen_rows(others[shown++], cols);
    for (size_t i = 0; i < shown; ++i) page.push_back(std::move(others[i]));
    page.push_back(text_line(gazette_more_line(others.size() - shown)));
  }
  for (GazetteLine& l : tail) page.push_back(std::move(l));
  return page;
}

awaitable<void> show_gazette(Session& s) {
  Term& t = s.term;
  const Config& c = *s.settings;
  const Gazette g = c.main.gazette;
  if (!g.enabled) co_return;
  term_cls(t);

  GazetteFacts facts;
  facts.now = now_unix();
  facts.own_node = s.node;
  if (s.server) facts.on = online_nodes_list(*s.server);
  facts.calls = co_await db_call(recent_callers, s.db, 4);
  if (!g.lord_news.empty()) {
    // The game's news file is read by the blocking pool: a slow disk must
    // not hold up the loop's other callers.
    auto read_news = [settings = s.settings, file = g.lord_news] { return news_bytes(*settings, file); };
    facts.news = co_await run_blocking(std::move(read_news));
  }
  const std::vector<GazetteLine> page = gazette_page(c, facts, t.cols, t.rows);

  // A page that fits needs no page breaks: its one pause is the last row's.
  // One that does not (a tiny screen, long notes) keeps the caller's paging.
  struct KeepPaging {
    Term& t;
    bool was;
    ~KeepPaging() { t.paging = was; }
  } keep{t, t.paging};
  if (t.rows > 1 && screen_rows(page, t.cols) <= size_t(t.rows) - 1) t.paging = false;
  for (const GazetteLine& line : page) {
    if (line.cp437) {
      co_await term_print_bytes(t, line.text);
      co_await term_print(t, "\001n\r\n");
    } else {
      co_await term_print_line(t, line.text);
    }
  }
  t.paging = keep.was;
  co_await term_pause(t);
}

}  // namespace kestrove
