// Message areas: finding them, read rights, the session's current group and
// area, the area list with its counts, and the caller's new-scan set.
#include <fmt/format.h>

#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "db/call.hpp"
#include "session/session.hpp"
#include "shell/hooks.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

std::optional<MsgAreaPlace> find_msg_area(const Config& c, std::string_view code) {
  for (size_t g = 0; g < c.groups.size(); ++g)
    for (size_t a = 0; a < c.groups[g].area.size(); ++a)
      if (codes_equal(c.groups[g].area[a].code, code))
        return MsgAreaPlace{g, a, &c.groups[g].area[a]};
  return std::nullopt;
}

bool can_see_group(const AccessCtx& ctx, const Group& g) {
  const uint8_t level = ctx.user ? ctx.user->level : 0;
  return level >= g.level && access_allows(g.access, ctx);
}

bool can_see_group(const Session& s, const Group& g) {
  return can_see_group(session_access_ctx(s), g);
}

bool can_read_area(const std::vector<Group>& groups, const AccessCtx& ctx, size_t group,
                   const Area& a) {
  if (group >= groups.size() || !can_see_group(ctx, groups[group])) return false;
  const uint8_t level = ctx.user ? ctx.user->level : 0;
  return level >= a.read_level && access_allows(a.read_access, ctx);
}

bool can_read_area(const Session& s, size_t group, const Area& a) {
  return can_read_area(s.settings->groups, session_access_ctx(s), group, a);
}

const Area* session_current_area(const Session& s) {
  const auto& groups = s.settings->groups;
  if (s.area_group >= groups.size()) return nullptr;
  const auto& areas = groups[s.area_group].area;
  return s.area_index < areas.size() ? &areas[s.area_index] : nullptr;
}

void step_group(Session& s, int delta) {
  const auto& groups = s.settings->groups;
  if (groups.empty()) return;
  const auto n = static_cast<int32_t>(groups.size());
  auto candidate = static_cast<int32_t>(s.area_group);
  for (int32_t i = 0; i < n; ++i) {
    candidate = ((candidate + delta) % n + n) % n;
    if (can_see_group(s, groups[size_t(candidate)])) break;
  }
  s.area_group = size_t(candidate);
  s.area_index = 0;
}

void step_area(Session& s, int delta) {
  const auto& groups = s.settings->groups;
  if (s.area_group >= groups.size()) return;
  const auto count = static_cast<int64_t>(groups[s.area_group].area.size());
  if (count == 0) return;
  const int64_t v = (static_cast<int64_t>(s.area_index % size_t(count)) + delta) % count;
  s.area_index = size_t(v < 0 ? v + count : v);
}

awaitable<void> msgs_show_new_counts(Session& s, size_t group) {
  // A copy: the listing waits on the caller, and the areas must stay put.
  const auto settings = s.settings;
  if (group >= settings->groups.size()) co_return;
  const Group& g = settings->groups[group];
  Term& t = s.term;
  co_await term_print(t, fmt::format("\r\n\001n\001h\001w{} \001n\001ymessage areas:\001n\r\n\r\n", g.name));
  co_await term_print(t, "\001n\001yNum \001r\xE2\x94\x82\001y  Msgs \001r\xE2\x94\x82\001y Name\001n\r\n");
  for (size_t p = 0; p < g.area.size(); ++p) {
    const Area& a = g.area[p];
    if (!can_read_area(s, group, a)) continue;
    const int64_t count = (co_await db_call(area_counts, s.db, a.code)).first;
    const bool current = group == s.area_group && p == s.area_index;
    co_await term_print(
        t, fmt::format("{}\001n\001h\001y{:3}\001n\001r\xE2\x94\x82\001n\001w{:6} \001r\xE2\x94\x82\001n\001w {}\001n\r\n",
                       current ? "\001h\001y*" : " ", p + 1, count, a.name));
    if (t.abort) break;
  }
  co_await term_print(t, fmt::format("\r\n\001n\001yWhich, \001hQ\001n\001yuit or [\001h{}\001n\001y]: \001h\001w",
                                     s.area_index + 1));
  auto n = co_await term_get_number(t, g.area.size(), std::nullopt);
  if (n) {
    s.area_group = group;
    s.area_index = size_t(*n - 1);
  }
}

std::vector<NewscanArea> newscan_areas(const Session& s) {
  std::vector<NewscanArea> out;
  const auto& groups = s.settings->groups;
  for (size_t g = 0; g < groups.size(); ++g)
    for (const Area& a : groups[g].area)
      if (can_read_area(s, g, a) && get_scan(s.db, s.user.id, a.code, a.default_scan))
        out.push_back(NewscanArea{g, a});
  return out;
}

awaitable<std::vector<NewscanArea>> load_newscan_areas(const Session& s) {
  std::vector<NewscanArea> readable;
  const auto& groups = s.settings->groups;
  for (size_t g = 0; g < groups.size(); ++g)
    for (const Area& a : groups[g].area)
      if (can_read_area(s, g, a)) readable.push_back(NewscanArea{g, a});
  auto job = [db = s.db, user = s.user.id, readable = std::move(readable)]() mutable {
    std::vector<NewscanArea> out;
    for (NewscanArea& na : readable)
      if (get_scan(db, user, na.area.code, na.area.default_scan)) out.push_back(std::move(na));
    return out;
  };
  co_return co_await db_call(std::move(job));
}

namespace {

// An optional "+" and decimal digits; none for anything else.
std::optional<uint64_t> plus_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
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
    const auto settings = s.settings;
    if (s.area_group >= settings->groups.size()) co_return;
    const Group& g = settings->groups[s.area_group];
    std::string text = fmt::format("\r\n\001n\001h\001wNew-scan areas in {}\001n\r\n", g.name);
    for (size_t p = 0; p < g.area.size(); ++p) {
      const Area& a = g.area[p];
      const bool on = co_await db_call(get_scan, s.db, s.user.id, a.code, a.default_scan);
      text += fmt::format("\001n\001h\001y{:3} \001n{} \001w{}\001n\r\n", p + 1,
                          on ? "\001h\001g[on] " : "\001k\001h[off]", a.name);
    }
    co_await term_print(t, text);
    co_await term_print(t,
                        "\r\n\001n\001yNumber to switch on/off, \001hA\001n\001yll on, \001hN\001n\001yone, "
                        "\001h[ ]\001n\001y group, or \001hQ\001n\001yuit: \001h\001w");
    const std::string line = co_await term_get_line(t, "", 4, LineOpts::upper);
    if (line.empty() || line == "Q") co_return;
    if (line == "A" || line == "N") {
      std::vector<std::string> codes;
      for (const Area& a : g.area) codes.push_back(a.code);
      auto job = [db = s.db, user = s.user.id, codes = std::move(codes), on = line == "A"] {
        for (const std::string& code : codes) set_scan(db, user, code, on);
      };
      co_await db_call(std::move(job));
    } else if (line == "[") {
      step_group(s, -1);
    } else if (line == "]") {
      step_group(s, +1);
    } else if (auto n = plus_number(line); n && *n >= 1 && *n <= g.area.size()) {
      const Area& a = g.area[*n - 1];
      const bool on = co_await db_call(get_scan, s.db, s.user.id, a.code, a.default_scan);
      co_await db_call(set_scan, s.db, s.user.id, a.code, !on);
    }
  }
}

}  // namespace kestrove
