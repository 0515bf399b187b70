#include "session/services.hpp"

#include <limits>
#include "base/error.hpp"
#include "base/saturate.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "db/call.hpp"
#include "db/chat.hpp"
#include "db/users.hpp"
#include "server/server.hpp"
#include "session/internal.hpp"
#include "session/registry.hpp"
#include "config/theme.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"
#include "rules/users/guest.hpp"

namespace kestrove {

namespace {

bool is_sysop(const User& u) { return u.level >= kSysopLevel; }

// The day's allowance in seconds less this call so far, never below 0.
int64_t allowance_left(const Session& s) {
  const User& u = s.user;
  int64_t left = sat_sub(sat_mul(sat_sub(u.minutes_per_day, u.minutes_today), 60), session_seconds_on(s));
  return left < 1 ? 0 : left;
}

bool unlimited_time(const User& u) { return is_sysop(u) || user_has_exemption(u, U'T'); }

std::optional<std::string> section_code_at(const Config& c, size_t index) {
  if (index >= c.door_sections.size()) return std::nullopt;
  return c.door_sections[index].code;
}

template <class List>
std::optional<size_t> find_code(const List& list, std::string_view code) {
  for (size_t i = 0; i < list.size(); ++i)
    if (codes_equal(list[i].code, code)) return i;
  return std::nullopt;
}

// The idle warning and hang-up of [bbs], as the call took them at its start;
// a caller exempt from idle hang-ups keeps a day.
void take_idle_limits(Session& s) {
  Term& t = s.term;
  if (session_has_exemption(s, U'H')) {
    t.idle_warn = std::chrono::seconds(86400);
    t.idle_hangup = std::chrono::seconds(86400);
    return;
  }
  const Bbs& bbs = s.settings->main.bbs;
  t.idle_warn = std::chrono::minutes(bbs.idle_warn_minutes);
  t.idle_hangup = std::chrono::minutes(bbs.idle_hangup_minutes == 0 ? 1 : bbs.idle_hangup_minutes);
}

}  // namespace

bool session_is_restricted(const Session& s, char32_t letter) { return user_is_restricted(s.user, letter); }

bool session_has_exemption(const Session& s, char32_t letter) { return user_has_exemption(s.user, letter); }

bool session_restricted_g(const Session& s) { return is_guest(s.user); }

// A caller whose time is not limited (a sysop, exemption T) has the whole
// day: @TPERD@ then agrees with the time left, not with a stored figure that
// counts for nothing.
int64_t session_minutes_per_day(const Session& s) {
  return unlimited_time(s.user) ? 24 * 60 : s.user.minutes_per_day;
}

int64_t session_seconds_left(const Session& s) {
  if (unlimited_time(s.user)) return 86399;
  return allowance_left(s);
}

AccessCtx session_access_ctx(const Session& s) {
  AccessCtx c;
  c.kind = s.via;
  c.user = &s.user;
  c.node = s.node;
  c.cols = s.term.cols;
  c.rows = s.term.rows;
  c.ansi = s.term.ansi;
  c.utf8 = s.term.utf8;
  c.expert = s.user.expert;
  c.minutes_left = unlimited_time(s.user) ? 1439 : allowance_left(s) / 60;
  c.minutes_used = session_seconds_on(s) / 60;
  return c;
}

bool session_allows(const Session& s, std::string_view access) {
  return access_allows(access, session_access_ctx(s));
}

void session_set_activity(Session& s, std::string_view text) {
  if (s.server) node_set_doing(*s.server, s.node, std::string(text));
}

void session_check_put_off(const Session& s) {
  if (s.put_off && s.put_off->load()) throw Error::disconnected("put off by the sysop");
}

boost::asio::awaitable<void> session_check_credentials(Session& s) {
  if (s.user.id < 1) co_return;
  std::optional<int64_t> stored;
  try {
    stored = co_await db_call(user_cred_stamp, s.db, s.user.id);
  } catch (const std::exception& e) {
    spdlog::warn("node {}: the credentials of {} could not be checked: {}", s.node, s.user.alias,
                 to_error(e).joined());
    co_return;
  }
  if (!stored || *stored == s.cred_stamp) co_return;
  co_await term_print(s.term, "\r\n" + term_styled_line(s.term, Style::Refusal, kPasswordChangedLine));
  co_await term_flush(s.term);
  throw Error::disconnected("password changed");
}

void session_select_areas(Session& s) {
  if (!s.settings) return;
  for (const CallStateHooks& h : session_registry(s).call_states())
    if (h.logged_on) h.logged_on(s);
}

CallPlace session_place(const Session& s) {
  CallPlace p;
  for (const CallStateHooks& h : session_registry(s).call_states())
    if (h.place) h.place(s, p);
  return p;
}

void session_move_to(Session& s, const CallPlace& p) {
  for (const CallStateHooks& h : session_registry(s).call_states())
    if (h.move) h.move(s, p);
}

void session_save_places(const Session& s, User& left) {
  for (const CallStateHooks& h : session_registry(s).call_states())
    if (h.logging_off) h.logging_off(s, left);
}

void session_refresh_settings(Session& s) {
  if (!s.server) return;
  std::shared_ptr<const Config> fresh = current_config(*s.server);
  if (!fresh || fresh == s.settings) return;

  std::optional<std::string> section;
  if (s.settings) section = section_code_at(*s.settings, s.section_index);
  // Kept alive until every feature has found its place again.
  const std::shared_ptr<const Config> before = std::exchange(s.settings, std::move(fresh));
  const Config& c = *s.settings;

  for (const CallStateHooks& h : session_registry(s).call_states())
    if (h.reloaded) h.reloaded(s, before.get());
  auto d = section ? find_code(c.door_sections, *section) : std::nullopt;
  s.section_index = d.value_or(0);

  take_idle_limits(s);
  session_apply_theme(s);
}

void session_apply_theme(Session& s) {
  auto plain = [&] {
    s.term.recolour = ThemePalette{};
    s.term.recolour_screens = false;
    s.term.styles = standard_styles();
  };
  if (!s.settings) return plain();
  try {
    Theme t = load_theme(*s.settings);
    s.term.recolour = t.palette;
    s.term.recolour_screens = t.recolour_screens;
    s.term.styles = std::move(t.styles);
  } catch (const std::exception& e) {
    // The call goes on in the standard look.
    spdlog::warn("node {}: the theme {} could not be loaded, so the standard look is used: {}", s.node,
                 s.settings->main.bbs.theme, to_error(e).joined());
    plain();
  }
}

boost::asio::awaitable<void> alert_others(Session& s, std::string text) {
  if (!s.server) co_return;
  // The callers logged on now, each told by the channel of the slot in this
  // list: a node can change hands while the switches are read, and its next
  // caller is not the one this was meant for.
  const NodeList on = online_nodes(*s.server);
  const bool anyone = std::any_of(on.begin(), on.end(),
                                  [&](const NodeSlot& slot) { return slot.node != s.node && slot.user > 0; });
  if (!anyone) co_return;
  auto job = [db = s.db] {
    try {
      return users_with_alerts_off(db);
    } catch (const std::exception& e) {
      // Unreadable switches count as on: everyone hears of it.
      spdlog::warn("alerts: {}", to_error(e).joined());
      return std::vector<int64_t>();
    }
  };
  const std::vector<int64_t> off = co_await db_call_urgent(std::move(job));
  // Sent from here, not from the pool: the receivers wake on this runtime.
  send_alert(on, s.node, off, text);
}

void spy_set_geometry(Session& session) {
  if (!session.server) return;
  spy_set_geometry(*session.server, session.node, session.term.cols, session.term.rows, session.term.utf8);
}

boost::asio::awaitable<void> show_unknown_command(Session& s, std::string_view action) {
  // The whole action text, as written; its control codes are shown as "?"
  // (a script's action may carry what a caller typed).
  const std::string shown = outside_text(action, std::numeric_limits<size_t>::max());
  co_await term_print(s.term, term_styled_line(s.term, Style::Refusal, fmt::format("Unknown command {}.", shown)));
}

}  // namespace kestrove
