// The information menu, the user list and the statistics table.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "builtins/builtins.hpp"
#include "builtins/internal.hpp"
#include "term/display.hpp"
#include "server/server.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "db/stats.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"
#include "term/term.hpp"
#include "base/version.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove {

using namespace builtins;

namespace {

// Each key letter is picked out in its own colour.
constexpr std::string_view kInfoKeys =
    "  \001h\001yY\001n Your statistics\r\n  \001h\001yI\001n System "
    "information\r\n  \001h\001yV\001n Version\r\n  \001h\001yS\001n This message area\r\n  \001h\001yL\001n "
    "Last callers\r\n  \001h\001yU\001n User list\r\n  \001h\001yQ\001n Quit\r\n";

// A session without a server gets the text for zero seconds, so the two callers below need no null
// check of their own.
std::string server_uptime(const Session& s) {
  return s.server ? uptime_text(*s.server) : uptime_text_for_seconds(0);
}

// The screen file menu/userinfo takes the place of the built-in figures, which are made only when
// show_screen returns false.
awaitable<void> your_statistics(Session& s) {
  Term& t = s.term;
  term_cls(t);
  const bool shown = co_await show_screen(s, "menu/userinfo");
  if (!shown) {
    const User& u = s.user;
    // These come from the session's copy in s.user, with no database read. First on takes the
    // later of created and first_on, so a zero in one gives way to the other: 0 and 86400 show the
    // date of 86400.
    const std::string figures =
        fmt::format("{}\r\nUser #{}: {}\r\nLevel: {}\r\nCalls: {} "
                    "(today {})\r\nPosts: {}\r\nUploads: {}  Downloads: {}\r\nFirst on: {}\r\n",
                    term_styled_line(t, Style::Heading, "Your statistics"), u.id, u.alias, u.level, u.calls,
                    u.calls_today, u.posts, u.uploads, u.downloads,
                    format_local_time(std::max(u.created, u.first_on), "%d %b %Y"));
    co_await term_print(t, figures);
  }
  co_await term_pause(t);
}

// Only the sysop, location and nodes block gives way to the screen file; the user count, uptime
// and totals are printed below it in both cases.
awaitable<void> system_information(Session& s) {
  Term& t = s.term;
  term_cls(t);
  const bool shown = co_await show_screen(s, "system");
  if (!shown) {
    const Bbs& b = s.settings->main.bbs;
    const std::string about = fmt::format("{}Sysop: {}\r\nLocation: {}\r\nNodes: {}\r\n",
                                          term_styled_line(t, Style::Heading, b.name), b.sysop, b.location, b.nodes);
    co_await term_print(t, about);
  }
  auto figures = [db = s.db] { return std::make_pair(count_users(db), stats_summary_text(db)); };
  const auto [users, summary] = co_await db_call(std::move(figures));
  co_await term_print(t, fmt::format("\r\n\001n\001yUsers: \001h{}\001n\001y  Up: \001h{}\001n\r\n{}", users,
                                     server_uptime(s), summary));
  co_await term_pause(t);
}

awaitable<void> this_message_area(Session& s) {
  Term& t = s.term;
  const auto& groups = s.settings->groups;
  const CallPlace place = session_place(s);
  // The group test must come first: the second test indexes groups with area_group, and is skipped
  // when that is out of range. With no such area the caller is back at the menu with nothing
  // printed.
  if (place.area_group >= groups.size() || place.area_index >= groups[place.area_group].area.size()) co_return;
  const Group& g = groups[place.area_group];
  const Area& a = g.area[place.area_index];
  struct Figures {
    std::pair<int64_t, int64_t> counts;
    int64_t lastread;
    bool scanned;
  };
  // The lambda copies the code, user id and default_scan, so it holds no reference to the area or
  // the session.
  auto read = [db = s.db, user_id = s.user.id, code = a.code, default_scan = a.default_scan] {
    return Figures{area_counts(db, code), get_lastread(db, user_id, code),
                   get_scan(db, user_id, code, default_scan)};
  };
  const Figures figures = co_await db_call(std::move(read));
  const int64_t count = figures.counts.first;
  const int64_t highest = figures.counts.second;
  const int64_t lastread = figures.lastread;
  std::string network;
  // The FTN name is tested first, so an area with both an ftn_network and a qwk_hub shows only the
  // echo. The network netA with the tag CHAT reads "netA echo CHAT".
  if (!a.ftn_network.empty()) network = fmt::format("{} echo {}", a.ftn_network, a.ftn_tag);
  else if (!a.qwk_hub.empty()) network = fmt::format("{} conference {}", a.qwk_hub, a.qwk_conf);
  else network = "local to this BBS";
  const bool scanned = figures.scanned;
  std::string_view note;
  if (!a.moderated.empty()) note = "\r\n\001yPosts are checked by the sysop before they appear.";
  const std::string about =
      fmt::format("\r\n{} ({}, code {})\r\n{}\r\n\r\n\001yMessages: \001h{}\001n\001y  "
                  "Highest number: \001h{}\001n\001y  You have read up to: \001h{}\001n\r\n\001yNetwork: "
                  "\001h{}\001n\r\n\001yIn your new-message scan: \001h{}\001n{}\r\n",
                  term_styled(t, Style::Heading, a.name), g.name, a.code, a.description, count, highest, lastread,
                  network, scanned ? "yes" : "no", note);
  co_await term_print(t, about);
  co_await term_pause(t);
}

}  // namespace

// Expert callers skip the clear and the menu and get just the prompt. Q has no case of its own: it
// falls to default, the one return in the loop.
awaitable<void> info_menu(Session& s) {
  Term& t = s.term;
  for (;;) {
    if (!s.user.expert) {
      term_cls(t);
      const bool shown = co_await show_screen(s, "menu/maininfo");
      if (!shown) {
        const std::string menu = term_styled_line(t, Style::Heading, "Information") + std::string(kInfoKeys);
        co_await term_print(t, menu);
      }
    }
    // The prompt names every key the menu takes.
    co_await term_print(t, "\r\n\001n\001h\001y\u25A0 \001wInfo \001y\u25A0 \001n\001c[Y,I,V,S,L,U,Q]: \001h\001w");
    const char32_t key = co_await term_get_key_from(t, "IYLVUSQ", U'Q');
    co_await term_print(t, fmt::format("{}\r\n", char(key)));
    switch (key) {
      case 'Y': co_await your_statistics(s); break;
      case 'I': co_await system_information(s); break;
      // The braces give version its own scope; without them the later case labels would jump past
      // its initialisation, which C++ refuses.
      case 'V': {
        const std::string version =
            "\r\n" + term_styled_line(t, Style::Heading, product_line()) + version_build_lines(server_uptime(s));
        co_await term_print(t, version);
        co_await term_pause(t);
        break;
      }
      case 'S': co_await this_message_area(s); break;
      case 'L': co_await show_last_callers(s); break;
      case 'U': co_await show_user_list(s); break;
      default: co_return;
    }
  }
}

awaitable<void> show_user_list(Session& s) {
  Term& t = s.term;
  // The spacing is set by hand to match the rows below: 3 columns for the number, 20 for the name
  // and 26 for the location, with two spaces between. Change a width there and this line must
  // follow.
  const std::string heading =
      "\r\n" + term_styled_line(t, Style::Heading, "  #  Name                  Location                    Last on");
  co_await term_print(t, heading);
  const std::vector<User> users = co_await db_call(list_users, s.db);
  for (const User& u : users) {
    std::string last_on = "never";
    if (u.last_on > 0) last_on = format_local_time(u.last_on, "%d %b %Y");
    co_await term_print_line(t, fmt::format("\001h\001y{:3}  \001w{}  \001n\001y{}  \001c{}\001n", u.id,
                                            pad_cut_shown(u.alias, 20), pad_cut_shown(u.location, 26), last_on));
    if (t.abort) break;
  }
  // The flag outlives the loop that it stopped; left set, it could cut the next list after one
  // row.
  t.abort = false;
  co_await term_pause(t);
}

// The reads here are plain calls that block, so a coroutine runs this inside db_call, as
// system_information does.
std::string stats_summary_text(const Db& db) {
  // A table that cannot be read is the shell's to report, not six zeros.
  const StatCounters today = stats_day_row(db);
  const StatCounters total = stats_total_row(db).first;
  // Labels are padded to 10 characters and figures set right in 10 more, so 42 gets eight spaces
  // before it.
  return fmt::format(
      "\001n\001y             \001hToday     Total\001n\r\n\001yCalls     \001h{:>10}{:>10}\001n\r\n\001yNew "
      "users \001h{:>10}{:>10}\001n\r\n\001yPosts     \001h{:>10}{:>10}\001n\r\n",
      today.calls, total.calls, today.new_users, total.new_users, today.posts, total.posts);
}

}  // namespace kestrove
