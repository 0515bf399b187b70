// Message areas: finding them, read rights, the session's current group and
// area, the area list with its counts, and the caller's new-scan set.
#include <fmt/format.h>

#include "db/call.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

// Resolves the session's position in the message areas, moves it, and lets the caller list areas
// and edit new-scan flags. The position is a pair of indexes in msg_state that may no longer fit
// the settings, so the functions test them or fold them into range before subscripting. Rights are
// worked out from the session's access context, while counts and stored flags are read from the
// database by area code. The coroutines collect codes first, send one job to the pool, and match
// its results to the areas by position in the vector.
bool can_see_group(const Session& s, const Group& g) {
  return can_see_group(session_access_ctx(s), g);
}

// The group is an index into the session's present settings, so it must come from that same list
// and not from an older copy.
bool can_read_area(const Session& s, size_t group, const Area& a) {
  return can_read_area(s.settings->groups, session_access_ctx(s), group, a);
}

// Returns null when either index is out of range, which also covers a setup with no groups or a
// group with no areas. The pointer leads into the settings, so a caller that waits should first
// copy what it needs, as post_in_area does.
const Area* session_current_area(const Session& s) {
  const auto& groups = s.settings->groups;
  if (msg_state(s).group >= groups.size()) return nullptr;
  const auto& areas = groups[msg_state(s).group].area;
  return msg_state(s).area < areas.size() ? &areas[msg_state(s).area] : nullptr;
}

void step_group(Session& s, int delta) {
  const auto& groups = s.settings->groups;
  if (groups.empty()) return;
  const auto n = static_cast<int32_t>(groups.size());
  auto candidate = static_cast<int32_t>(msg_state(s).group);
  // At most one full round is made. With steps of one, the last try is the starting group itself,
  // so if no group is visible the position ends where it began.
  for (int32_t i = 0; i < n; ++i) {
    // The remainder of a negative number is negative in C++, hence the second addition and
    // remainder. With four groups, stepping back from 0 gives -1, then 3; stepping on from 3 gives
    // 4, then 0.
    candidate = ((candidate + delta) % n + n) % n;
    if (can_see_group(s, groups[size_t(candidate)])) break;
  }
  msg_state(s).group = size_t(candidate);
  msg_state(s).area = 0;
}

void step_area(Session& s, int delta) {
  const auto& groups = s.settings->groups;
  if (msg_state(s).group >= groups.size()) return;
  const auto count = static_cast<int64_t>(groups[msg_state(s).group].area.size());
  if (count == 0) return;
  // The stored index is folded into range before the step, in case it lies past the end of the
  // list. With five areas, going back from 0 gives -1, which the next line turns into 4; going on
  // from 4 gives 0.
  const int64_t v = (static_cast<int64_t>(msg_state(s).area % size_t(count)) + delta) % count;
  msg_state(s).area = size_t(v < 0 ? v + count : v);
}

awaitable<void> msgs_show_new_counts(Session& s, size_t group) {
  // A copy: the listing waits on the caller, and the areas must stay put.
  const auto settings = s.settings;
  if (group >= settings->groups.size()) co_return;
  const Group& g = settings->groups[group];
  Term& t = s.term;
  // The counts of all the readable areas in one trip to the pool.
  std::vector<size_t> shown;
  // Runs parallel to shown: entry k of codes, and later of counts, belongs to the area at index
  // shown[k]. Both must be filled together.
  std::vector<std::string> codes;
  for (size_t p = 0; p < g.area.size(); ++p)
    if (can_read_area(s, group, g.area[p])) {
      shown.push_back(p);
      codes.push_back(g.area[p].code);
    }
  auto count_job = [db = s.db, codes] {
    std::vector<int64_t> out;
    out.reserve(codes.size());
    for (const std::string& code : codes) out.push_back(area_counts(db, code).first);
    return out;
  };
  const std::vector<int64_t> counts = co_await db_call(std::move(count_job));
  co_await term_print(t, fmt::format("\r\n\001n\001h\001w{} \001n\001ymessage areas:\001n\r\n\r\n", g.name));
  co_await term_print(t, "\001n\001yNum \001r\xE2\x94\x82\001y  Msgs \001r\xE2\x94\x82\001y Name\001n\r\n");
  for (size_t k = 0; k < shown.size(); ++k) {
    const size_t p = shown[k];
    const Area& a = g.area[p];
    const bool current = group == msg_state(s).group && p == msg_state(s).area;
    // The number printed is the area's place in the whole group, not in the filtered list. If only
    // the first and third areas are readable they appear as 1 and 3, and typing 3 stores index 2.
    co_await term_print(
        t, fmt::format("{}\001n\001h\001y{:3}\001n\001r\xE2\x94\x82\001n\001w{:6} \001r\xE2\x94\x82\001n\001w {}\001n\r\n",
                       current ? "\001h\001y*" : " ", p + 1, counts[k], a.name));
    // Stops only the listing; the prompt below still appears.
    if (t.abort) break;
  }
  co_await term_print(t, fmt::format("\r\n{p}Which, \001hQ{p}uit or [\001h{}{p}]: {i}",
                                     msg_state(s).area + 1, fmt::arg("p", term_style(t, Style::Prompt)),
                                     fmt::arg("i", term_style(t, Style::Input))));
  auto n = co_await term_get_number(t, g.area.size(), std::nullopt);
  // Group and area are stored together, and only on an answer, so leaving the prompt keeps the old
  // position even when another group was listed.
  if (n) {
    msg_state(s).group = group;
    msg_state(s).area = size_t(*n - 1);
  }
}

namespace {

// The areas the caller may read, in group and then area order.
std::vector<NewscanArea> readable_areas(const Session& s) {
  std::vector<NewscanArea> out;
  const auto& groups = s.settings->groups;
  for (size_t g = 0; g < groups.size(); ++g)
    for (const Area& a : groups[g].area)
      if (can_read_area(s, g, a)) out.push_back(NewscanArea{g, a});
  return out;
}

// Those of the areas whose new-scan flag is on.
std::vector<NewscanArea> scanned_areas(const Db& db, int64_t user, std::vector<NewscanArea> areas) {
  std::vector<NewscanArea> out;
  for (NewscanArea& na : areas)
    if (get_scan(db, user, na.area.code, na.area.default_scan)) out.push_back(std::move(na));
  return out;
}

}  // namespace

// Reads the flags directly on the calling thread, unlike load_newscan_areas, which hands the same
// filtering to the pool.
std::vector<NewscanArea> newscan_areas(const Session& s) {
  return scanned_areas(s.db, s.user.id, readable_areas(s));
}

awaitable<std::vector<NewscanArea>> load_newscan_areas(const Session& s) {
  // The rights are the session's and are read here; the flags on the pool.
  auto job = [db = s.db, user = s.user.id, areas = readable_areas(s)] {
    // The captured list is const inside this lambda, so scanned_areas receives its own copy, from
    // which it can move the entries.
    return scanned_areas(db, user, areas);
  };
  co_return co_await db_call(std::move(job));
}

namespace {

// An optional "+" and decimal digits; none for anything else.
std::optional<uint64_t> plus_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Eighteen digits at most stay below 10^18, which fits in 64 bits, so the loop cannot overflow.
  // A lone "+" is empty by now and gives no number.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

}  // namespace

awaitable<void> edit_new_scan(Session& s) {
  Term& t = s.term;
  for (;;) {
    // Taken afresh on each turn, so a settings reload or a group step shows in the next listing;
    // holding it keeps g valid across the waits of this turn.
    const auto settings = s.settings;
    if (msg_state(s).group >= settings->groups.size()) co_return;
    const Group& g = settings->groups[msg_state(s).group];
    // Built in the order of g.area, so flags, on and g.area can all be indexed with the same
    // number.
    std::vector<std::pair<std::string, bool>> flags;  // code, default
    for (const Area& a : g.area) flags.emplace_back(a.code, a.default_scan);
    auto flags_job = [db = s.db, user = s.user.id, flags] {
      std::vector<bool> on;
      for (const auto& [code, dflt] : flags) on.push_back(get_scan(db, user, code, dflt));
      return on;
    };
    const std::vector<bool> on = co_await db_call(std::move(flags_job));
    std::string text = "\r\n" + term_styled_line(t, Style::Heading, fmt::format("New-scan areas in {}", g.name));
    for (size_t p = 0; p < g.area.size(); ++p)
      text += fmt::format("\001n\001h\001y{:3} \001n{} \001w{}\001n\r\n", p + 1,
                          on[p] ? "\001h\001g[on] " : "\001k\001h[off]", g.area[p].name);
    co_await term_print(t, text);
    co_await term_print(t, fmt::format("\r\n{p}Number to switch on/off, \001hA{p}ll on, \001hN{p}one, "
                                       "\001h[ ]{p} group, or \001hQ{p}uit: {i}",
                                       fmt::arg("p", term_style(t, Style::Prompt)),
                                       fmt::arg("i", term_style(t, Style::Input))));
    const std::string line = co_await term_get_line(t, "", 4, LineOpts::upper);
    // Only an empty line or Q leaves the loop. Input that matches none of the branches below just
    // brings the listing up again.
    if (line.empty() || line == "Q") co_return;
    if (line == "A" || line == "N") {
      // Covers the whole group in one job, writing a flag for each area whatever its previous
      // state.
      auto set_job = [db = s.db, user = s.user.id, flags, flag = line == "A"] {
        for (const auto& f : flags) set_scan(db, user, f.first, flag);
      };
      co_await db_call(std::move(set_job));
    } else if (line == "[") {
      // Moves the session's own current group and resets its area to the first, so the change
      // remains after this screen is left.
      step_group(s, -1);
    } else if (line == "]") {
      step_group(s, +1);
    } else if (auto n = plus_number(line); n && *n >= 1 && *n <= g.area.size()) {
      // Flipped against the flag as stored now, not as listed.
      auto flip_job = [db = s.db, user = s.user.id, f = flags[*n - 1]] {
        set_scan(db, user, f.first, !get_scan(db, user, f.first, f.second));
      };
      co_await db_call(std::move(flip_job));
    }
  }
}

}  // namespace kestrove
