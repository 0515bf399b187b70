// Small services on a caller's Session that the session itself, the logon
// flow and nearly every feature use: flag letters, time left, the access
// context and checks, the activity text in the node table, the put-off
// check, the current areas, and taking up new settings and the theme.
// None waits on the network; only session_refresh_settings and
// session_apply_theme read files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "rules/access.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"

namespace kestrove {

// The letter is one of the caller's restriction letters; never for a sysop.
bool session_is_restricted(const Session& s, char32_t letter);
// The letter is one of the caller's exemption letters (sysops included).
bool session_has_exemption(const Session& s, char32_t letter);
// G (guest) is among the restriction letters, for sysops too.
bool session_restricted_g(const Session& s);

// Seconds the caller has left today, 0 or more; 86399 for sysops and for
// exemption T.
int64_t session_seconds_left(const Session& s);

// The caller as an access string sees them. The context borrows the
// session's user record: keep the session alive while it is used.
AccessCtx session_access_ctx(const Session& s);
// True when the access string admits the caller.
bool session_allows(const Session& s, std::string_view access);

// What the node table shows the caller doing.
void session_set_activity(Session& s, std::string_view text);

// Throws the Disconnected error "put off by the sysop" once the sysop has
// put the caller off; features call it between their steps.
void session_check_put_off(const Session& s);
// Ends the call (the Disconnected error "password changed", after a line
// that says why) when the account's password has changed since the log-on,
// wherever it was changed: another node, the web, the command line in
// another process. One read of the account's stamp, off the loop; the menus
// ask at each choice. A failed read is logged and the call goes on.
boost::asio::awaitable<void> session_check_credentials(Session& s);
inline constexpr std::string_view kPasswordChangedLine =
    "The password of this account has been changed, so this call ends. Call again with the new one.";

// The features' places from the user's record (after logon): the message
// area and the file area; a code that names no area leaves the position as
// it is.
void session_select_areas(Session& s);

// Where the caller is (registry.hpp), as the features that keep a place
// tell it; the defaults where none is registered.
CallPlace session_place(const Session& s);
// Moves the caller to the place, each feature taking its own part.
void session_move_to(Session& s, const CallPlace& p);
// The features' places into the user record saved at log-off.
void session_save_places(const Session& s, User& left);

// Takes up a newer settings snapshot of the server, keeping the caller in
// the same message area, file area and door section where they still
// exist; unchanged settings cost no file reads.
void session_refresh_settings(Session& s);

// The configured theme's colours into the terminal; a theme that cannot be
// loaded is a warning in the process log and leaves plain colours.
void session_apply_theme(Session& s);

// Tells the other logged-on callers who accept alerts, in green; who takes
// alerts is read on the blocking pool.
boost::asio::awaitable<void> alert_others(Session& s, std::string text);
// Publishes the session's screen size and character set to its node's tap.
void spy_set_geometry(Session& session);

// "^An^Ah^ArUnknown command {}.^An\r\n": what a caller sees for an action
// no feature of this build carries.
boost::asio::awaitable<void> show_unknown_command(Session& s, std::string_view action);

}  // namespace kestrove
