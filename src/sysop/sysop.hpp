// The sysop menu: the operator's console inside an ordinary caller session
// (log, who's online, hang-ups, a line to all nodes, network runs, held
// posts, operator doors, spying, node control, quiet mode, message search,
// bulk mail, statistics and timed events).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "config/styles.hpp"
#include "db/stats.hpp"

namespace kestrove {

class Registry;
struct Session;

// The "sysop" action (level 90 and up).
void register_sysop(Registry& r);

// The menu loop, until Q (or Enter, Ctrl-C).
boost::asio::awaitable<void> sysop_menu(Session& s);

// S: watch a caller's screen, Ctrl-T takes over the keyboard, Ctrl-Z stops.
boost::asio::awaitable<void> spy_screen(Session& s);
// C: lock, unlock, take down or bring up a node.
boost::asio::awaitable<void> node_control(Session& s);
// I: quiet mode on or off.
boost::asio::awaitable<void> quiet_mode_toggle(Session& s);

// T: the statistics screen, and its pieces.
boost::asio::awaitable<void> sysop_statistics(Session& s);
// "█" repeated width * count / max times (rounded, 1 to width); empty for
// no count or no max.
std::string stats_bar(int64_t count, int64_t max, size_t width);
// "1023B", "1K", "1023K", "1.5M".
std::string size_text(int64_t bytes);
std::vector<std::string> node_calls_cells(const std::vector<NodeCalls>& rows);
// The screen's lines from the five reads (no database).
std::vector<std::string> statistics_lines(const StatCounters& today, const StatCounters& total,
                                          int64_t since, const std::vector<NodeCalls>& nodes,
                                          const std::vector<DailyStats>& days,
                                          const CallsByTime& times,
                                          const TermStyles& styles = standard_styles());

// E: the timed events, run one now.
boost::asio::awaitable<void> sysop_timed_events(Session& s);

// F, V, M: the message tools.
boost::asio::awaitable<void> sysop_find_messages(Session& s);
boost::asio::awaitable<void> sysop_held_messages(Session& s);
boost::asio::awaitable<void> sysop_bulk_mail(Session& s);

}  // namespace kestrove
