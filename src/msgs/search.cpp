// Finding text in messages.
#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"
#include "base/textfit.hpp"
#include "msgs/internal.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "msgs/msgs.hpp"
#include "session/session.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

// Asks for the text, and an empty answer leaves at once. The areas to search are gathered before
// the first query: the newscan areas, or else the one the caller is in. Each area is then queried
// in turn, its matches printed a line each, and the total shown before the pause.
awaitable<void> message_search(Session& s) {
  Term& t = s.term;
  co_await term_print(t, term_prompt(t, "Text to search for: "));
  const std::string text = co_await term_get_line(t, "", 40, LineOpts{});
  if (text.empty()) co_return;
  const bool all = co_await term_yes_no(t, "Search all areas", false);

  std::vector<Area> areas;
  if (all) {
    std::vector<NewscanArea> scanned = co_await load_newscan_areas(s);
    for (auto& a : scanned) areas.push_back(std::move(a.area));
  } else {
    const auto& groups = s.settings->groups;
    // The stored place is checked against the current settings before it is used as an index. If
    // it is out of range, or the caller may not read the area, the list stays empty and the result
    // is "0 found."
    if (msg_state(s).group < groups.size() && msg_state(s).area < groups[msg_state(s).group].area.size()) {
      const Area& a = groups[msg_state(s).group].area[msg_state(s).area];
      if (can_read_area(s, msg_state(s).group, a)) areas.push_back(a);
    }
  }

  // The columns show what posters wrote: their control codes are taken out
  // first, so one caller's text cannot colour or clear another's screen.
  uint32_t found = 0;
  for (const Area& a : areas) {
    const std::vector<Msg> matches = co_await db_call(search_area_msgs, s.db, a.code, text, int64_t(200));
    for (const Msg& m : matches) {
      // Stops at the largest value instead of wrapping round to 0.
      if (found < std::numeric_limits<uint32_t>::max()) ++found;
      co_await term_print(t, fmt::format("\001n\001c{} \001h\001w{:5} \001n\001g{} \001h{}\001n\r\n",
                                         pad_cut(one_line_field(a.name), 20), m.num,
                                         pad_cut(one_line_field(m.from_name), 20),
                                         one_line_field(m.subject)));
      if (t.abort) break;
    }
  }
  // Cleared so that a stop asked for during the listing does not carry over to the count and the
  // pause.
  t.abort = false;
  co_await term_print(t, term_styled_line(t, Style::Notice, fmt::format("{} found.", found)));
  co_await term_pause(t);
}

}  // namespace kestrove
