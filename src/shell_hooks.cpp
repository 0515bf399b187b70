// Stand-ins and borrowed helpers of the shell; see shell_hooks.hpp.
#include "shell_hooks.hpp"

#include <fmt/format.h>

#include "charset.hpp"
#include "menus.hpp"
#include "server.hpp"
#include "session.hpp"
#include "term.hpp"

using boost::asio::awaitable;

namespace kestrove {

awaitable<void> show_unknown_command(Session& s, std::string_view action) {
  co_await term_print(s.term, fmt::format("\001n\001h\001rUnknown command {}.\001n\r\n", action));
}

// ---- Session services -----------------------------------------------------------

int64_t session_seconds_left(const Session& s) {
  if (s.user.level >= kSysopLevel || user_has_exemption(s.user, U'T')) return 86399;
  int64_t allowed = s.user.minutes_per_day - s.user.minutes_today;
  int64_t left = allowed * 60 - session_seconds_on(s);
  return left < 1 ? 0 : left;
}

AccessCtx session_access_ctx(const Session& s) {
  AccessCtx ctx;
  ctx.kind = s.via;
  ctx.user = &s.user;
  ctx.node = s.node;
  ctx.cols = s.term.cols;
  ctx.rows = s.term.rows;
  ctx.ansi = s.term.ansi;
  ctx.utf8 = s.term.utf8;
  ctx.expert = s.user.expert;
  const bool unlimited = s.user.level >= kSysopLevel || user_has_exemption(s.user, U'T');
  ctx.minutes_left = unlimited ? 1439 : session_seconds_left(s) / 60;
  ctx.minutes_used = session_seconds_on(s) / 60;
  return ctx;
}

bool session_allows(const Session& s, std::string_view access) {
  return access_allows(access, session_access_ctx(s));
}

bool session_is_restricted(const Session& s, char32_t letter) {
  return user_is_restricted(s.user, letter);
}

// The server's settings snapshot is not reachable from a session yet: the
// session keeps the snapshot it started with.
void session_refresh_settings(Session&) {}

void session_set_activity(Session& s, std::string_view text) {
  if (s.server) node_set_doing(*s.server, s.node, std::string(text));
}

void session_check_put_off(const Session& s) {
  if (s.put_off && s.put_off->load()) throw Error::disconnected("put off by the sysop");
}

Term& SessionScreens::term() { return s_->term; }
const Term& SessionScreens::term() const { return s_->term; }
const Config& SessionScreens::settings() const { return *s_->settings; }
const Db& SessionScreens::db() const { return s_->db; }
const User& SessionScreens::user() const { return s_->user; }
uint16_t SessionScreens::node() const { return s_->node; }
std::string_view SessionScreens::via() const { return s_->via; }
std::string_view SessionScreens::peer_address() const { return s_->peer.ip; }
std::string_view SessionScreens::term_type() const { return s_->term_type; }
Clock::steady_point SessionScreens::logon_at() const { return s_->logon_at; }
int64_t SessionScreens::prev_last_on() const { return s_->prev_last_on; }
int64_t SessionScreens::seconds_left() const { return session_seconds_left(*s_); }
size_t SessionScreens::area_group() const { return s_->area_group; }
size_t SessionScreens::area_index() const { return s_->area_index; }
size_t SessionScreens::file_area_index() const { return s_->file_area_index; }
const Msg* SessionScreens::current_msg() const {
  return s_->current_msg ? &*s_->current_msg : nullptr;
}
std::string_view SessionScreens::door_menu_text() const { return s_->door_menu_text; }
std::optional<std::filesystem::path> SessionScreens::theme_screens() const { return std::nullopt; }
std::string SessionScreens::uptime_text() const { return "0m"; }

awaitable<void> display_screen_text(Session& s, std::string_view bytes) {
  SessionScreens caller(s);
  co_await display_screen_text(caller, bytes, std::nullopt, false);
}

// ---- Doors ----------------------------------------------------------------------------

std::string door_section_trail(const std::vector<DoorSection>& sections, std::string_view code) {
  auto by_code = [&](std::string_view c) -> const DoorSection* {
    for (const auto& s : sections)
      if (codes_equal(s.code, c)) return &s;
    return nullptr;
  };
  std::vector<const DoorSection*> chain;
  for (const DoorSection* at = by_code(code); at;) {
    bool seen = false;
    for (const DoorSection* c : chain) seen = seen || c == at;
    if (seen) break;
    chain.push_back(at);
    std::string_view parent = trim_unicode_space(at->parent);
    at = parent.empty() ? nullptr : by_code(parent);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += " \xC2\xBB ";
    out += (*it)->name;
  }
  return out;
}

awaitable<void> door_sections_menu(Session& s) { co_await show_unknown_command(s, "doors"); }

awaitable<bool> open_door_section(Session& s, std::string code) {
  co_await show_unknown_command(s, "doorsection:" + code);
  co_return true;
}

awaitable<void> run_door(Session& s, Door door) {
  co_await show_unknown_command(s, "door:" + door.code);
}

// ---- Scripts ----------------------------------------------------------------------------

awaitable<bool> run_script(Session& s, std::string name) {
  if (!menu_script_exists(*s.settings, name)) {
    co_await term_print(s.term,
                        fmt::format("\001n\001h\001rThere is no menu called {}.\001n\r\n", name));
    co_return true;
  }
  co_await show_unknown_command(s, "script:" + name);
  co_return true;
}

awaitable<void> run_script_boxed(Session& s, std::string name) {
  co_await run_script(s, std::move(name));
}

}  // namespace kestrove
