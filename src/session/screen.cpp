// The session as the screens see it, and the session's screen calls.

#include "base/fsutil.hpp"
#include "term/display.hpp"
#include "server/server.hpp"
#include "session/db_atcodes.hpp"
#include "session/session.hpp"
#include "session/internal.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"

namespace kestrove {

namespace {

// Answers the screens from the live session: values are read at each call, so a changed user
// record or reloaded settings show at once. It borrows the session by reference and must not
// outlive it.
class SessionScreens final : public ScreenCaller {
 public:
  explicit SessionScreens(Session& s) : s_(s), stored_(s.db) {}
  Term& term() override { return s_.term; }
  const Term& term() const override { return s_.term; }
  const Config& settings() const override { return *s_.settings; }
  // Shares ownership, so the snapshot survives session_refresh_settings putting a newer one in its
  // place; the plain reference from settings() does not keep it alive.
  std::shared_ptr<const Config> settings_handle() const override { return s_.settings; }
  const StoredAtCodes* stored_at_codes() const override { return &stored_; }
  const User& user() const override { return s_.user; }
  uint16_t node() const override { return s_.node; }
  std::string_view via() const override { return s_.via; }
  std::string_view peer_address() const override { return s_.peer.ip; }
  std::string_view term_type() const override { return s_.term_type; }
  Clock::steady_point logon_at() const override { return s_.logon_at; }
  int64_t prev_last_on() const override { return s_.prev_last_on; }
  int64_t seconds_left() const override { return session_seconds_left(s_); }
  int64_t minutes_per_day() const override { return session_minutes_per_day(s_); }
  // Each of these place getters runs every registered place hook and keeps one field; with no
  // hooks the index is 0 and the message null.
  size_t area_group() const override { return session_place(s_).area_group; }
  size_t area_index() const override { return session_place(s_).area_index; }
  size_t file_area_index() const override { return session_place(s_).file_area_index; }
  const Msg* current_msg() const override { return session_place(s_).current_msg; }
  // The CallPlace is a temporary gone on return, so the view has to point at text owned elsewhere.
  std::string_view door_menu_text() const override { return session_place(s_).door_menu_text; }
  std::string uptime_text() const override {
    return s_.server ? kestrove::uptime_text(*s_.server) : std::string("0m");
  }
  uint16_t node_count() const override { return s_.server ? s_.server->node_count : ScreenCaller::node_count(); }
  std::optional<std::string> feature_at_code(std::string_view name, std::string_view arg) const override {
    const AtCodeFn* value = session_registry(s_).at_code(name);
    // The registered function may return none as well, so either way the code is left as typed.
    if (!value) return std::nullopt;
    return (*value)(s_, arg);
  }

 private:
  Session& s_;
  DbAtCodes stored_;  // over the session's handle, opened after this is made
};

}  // namespace

std::unique_ptr<ScreenCaller> make_session_screens(Session& s) {
  return std::make_unique<SessionScreens>(s);
}

boost::asio::awaitable<bool> show_screen(Session& s, std::string name) {
  // Passing a ScreenCaller picks the other overload, so this does not call itself; s.screens must
  // be set by then.
  bool shown = co_await show_screen(*s.screens, std::move(name));
  co_return shown;
}

// None covers both a name found in no folder and a file that cannot be read.
std::optional<std::string> session_read_screen(const Config& settings, std::string_view name) {
  auto path = find_screen_in_folders(settings, name);
  if (!path) return std::nullopt;
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::nullopt;
  return decode_screen_bytes(*bytes);
}

}  // namespace kestrove
