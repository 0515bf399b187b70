// The caller's own settings screen.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "builtins/builtins.hpp"
#include "builtins/internal.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/users.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/services.hpp"
#include "term/term.hpp"
#include "base/charset.hpp"
#include "base/text.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove {

using namespace builtins;

namespace {

const char* yes_no_word(bool b) { return b ? "Yes" : "No"; }

// Reads back the single letter that the F choice stores. Any other value, an empty one included,
// shows as Zmodem.
const char* protocol_name(const std::string& p) {
  if (p == "X") return "Xmodem";
  if (p == "Y") return "Ymodem";
  return "Zmodem";
}

// Only the exact word "full" means the full-screen editor; the E choice makes the same test, and
// the two must agree.
const char* editor_name(const std::string& e) {
  return e == "full" ? "Full-screen (line editor on plain-text terminals)" : "Line";
}

// The T and S lines show the terminal as it is now, from t, while "set:" shows the stored choice,
// so "auto" can stand beside the ANSI and UTF-8 in use. The prompt is part of the text, so one
// print draws the whole screen.
std::string settings_screen(const User& u, const Term& t) {
  std::string out = term_styled_line(t, Style::Heading, "Your settings") + "\r\n";
  out += fmt::format("\001h\001yT\001n Terminal       \001h{} {}\001n (set: {})\r\n", t.ansi ? "ANSI" : "TTY",
                     t.utf8 ? "UTF-8" : "CP437", u.charset);
  out += fmt::format("\001h\001yS\001n Screen size    \001h{} x {}\001n\r\n", t.cols, t.rows);
  out += fmt::format("\001h\001yP\001n Pause at end of screen  \001h{}\001n\r\n", yes_no_word(u.pause));
  out += fmt::format("\001h\001yX\001n Expert mode (no menus)  \001h{}\001n\r\n", yes_no_word(u.expert));
  out += fmt::format("\001h\001yF\001n File transfer protocol  \001h{}\001n\r\n", protocol_name(u.protocol));
  out += fmt::format("\001h\001yE\001n Message editor \001h{}\001n\r\n", editor_name(u.editor));
  out += fmt::format("\001h\001yL\001n Location       \001h{}\001n\r\n", u.location);
  out += fmt::format("\001h\001yR\001n Real name      \001h{}\001n\r\n", u.real_name);
  out += "\001h\001yW\001n Change your password\r\n";
  out += "\001h\001yQ\001n Quit\r\n\r\n";
  out += term_prompt(t, "Which: ");
  return out;
}

// A typed screen dimension: empty leaves it, otherwise held to the range.
uint16_t typed_size(const std::string& line, uint16_t current, uint16_t low, uint16_t high) {
  if (line.empty()) return current;
  const auto v = parse_digits(line);
  if (!v) return current;
  // Clamped while still 64 bits wide, then narrowed: 65600 cut to 16 bits first would become 64.
  // For rows, 5 gives 10 and 999 gives 255. std::clamp needs low to be no greater than high.
  return uint16_t(std::clamp<uint64_t>(*v, low, high));
}

// To be called after the terminal's type or size has changed, as choose_terminal and choose_size
// do at their end. Without a server there is nothing to tell.
void tell_spy(Session& s) {
  if (s.server) spy_set_geometry(s);
}

// Each choice has two sides: s.user.charset is what user_settings saves afterwards, and the flags
// in t take effect at once for this call.
awaitable<void> choose_terminal(Session& s) {
  Term& t = s.term;
  co_await term_print(t,
                      "\001n\001yA\001nuto, \001yC\001nP437 (SyncTERM, NetRunner), \001yU\001nTF-8 (most "
                      "modern terminals), \001yP\001nlain text: ");
  const char32_t k = co_await term_get_key_from(t, "ACUP", U'A');
  switch (k) {
    case 'A':
      s.user.charset = "auto";
      co_await term_probe_size(t, std::nullopt);
      break;
    // Both flags are set, whatever they were: after plain text, ansi is off and has to come back
    // on.
    case 'C':
      s.user.charset = "cp437";
      t.ansi = true;
      t.utf8 = false;
      break;
    case 'U':
      s.user.charset = "utf8";
      t.ansi = true;
      t.utf8 = true;
      break;
    default:
      s.user.charset = "ascii";
      t.ansi = false;
      break;
  }
  tell_spy(s);
}

// Only the Term is changed and nothing in s.user, so the save that follows has no size to write.
awaitable<void> choose_size(Session& s) {
  Term& t = s.term;
  const std::string ask_cols = term_prompt(t, "Columns: ");
  co_await term_print(t, ask_cols);
  const std::string cols = co_await term_get_line(t, std::to_string(t.cols), 3, LineOpts::digits);
  // The new width is in force before the rows are asked for. An empty or unreadable answer keeps
  // the current value, without holding it to the range.
  t.cols = typed_size(cols, t.cols, 40, 255);
  const std::string ask_rows = term_prompt(t, "Rows: ");
  co_await term_print(t, ask_rows);
  const std::string rows = co_await term_get_line(t, std::to_string(t.rows), 3, LineOpts::digits);
  t.rows = typed_size(rows, t.rows, 10, 255);
  tell_spy(s);
}

// False when the current password was wrong (nothing to save then).
awaitable<bool> change_password(Session& s) {
  // The result is true even when the new password is refused; user_settings then saves with before
  // and s.user alike. The password itself is written by set_password_async, not by that save.
  Term& t = s.term;
  const std::string ask_current = term_prompt(t, "Current password: ");
  co_await term_print(t, ask_current);
  const std::string current = co_await term_get_line(t, "", 40, LineOpts::hidden);
  const bool right = co_await check_password_async(s.db, s.user.id, current);
  if (!right) {
    const std::string wrong = term_styled_line(t, Style::Refusal, "That isn't right.");
    co_await term_print(t, wrong);
    co_await term_pause(t);
    co_return false;
  }
  const std::string ask_new = term_prompt(t, "New password (6 or more): ");
  co_await term_print(t, ask_new);
  const std::string first = co_await term_get_line(t, "", 40, LineOpts::hidden);
  const std::string ask_again = term_prompt(t, "Again: ");
  co_await term_print(t, ask_again);
  const std::string second = co_await term_get_line(t, "", 40, LineOpts::hidden);
  // Both entries are read before either test, so a short password is refused only after it has
  // been typed twice, with one message for both reasons.
  if (first.size() >= 6 && first == second) {
    // The caller's other calls and web sessions end; this one stays.
    if (const std::optional<int64_t> stamp = co_await set_password_async(s.db, s.user.id, first))
      s.cred_stamp = *stamp;
    const std::string changed = term_styled_line(t, Style::Success, "Password changed.");
    co_await term_print(t, changed);
  } else {
    const std::string refused = term_styled_line(t, Style::Refusal, "Not changed: too short, or the two were different.");
    co_await term_print(t, refused);
  }
  co_await term_pause(t);
  co_return true;
}

}  // namespace

awaitable<void> user_settings(Session& s) {
  Term& t = s.term;
  // Guests are turned away before the loop, so none of the choices below can be reached.
  if (session_restricted_g(s)) {
    const std::string guest = term_styled_line(
        t, Style::Notice, "The guest account's settings can't be changed. Sign up as a new user to choose your own.");
    co_await term_print(t, guest);
    co_await term_pause(t);
    co_return;
  }
  for (;;) {
    term_cls(t);
    co_await term_print(t, settings_screen(s.user, t));
    const char32_t key = co_await term_get_key_from(t, "TSPXFELRWQ", U'Q');
    co_await term_print(t, fmt::format("{}\r\n", char(key)));
    // What this choice changes is written alone: a sysop's edit of another
    // column of this user during the call is not put back.
    const User before = s.user;
    // Stays true except after a wrong current password; Q returns before the save.
    bool save = true;
    switch (key) {
      case 'T': co_await choose_terminal(s); break;
      case 'S': co_await choose_size(s); break;
      case 'P':
        // The stored preference and the live paging flag change together; with the first alone,
        // this call would go on paging as before.
        s.user.pause = !s.user.pause;
        t.paging = s.user.pause;
        break;
      case 'X': s.user.expert = !s.user.expert; break;
      case 'F': {
        co_await term_print(t, "\001n\001yZ\001nmodem, \001yY\001nmodem or \001yX\001nmodem: ");
        const char32_t p = co_await term_get_key_from(t, "ZYX", U'Z');
        s.user.protocol = std::string(1, char(p));
        break;
      }
      case 'E': {
        co_await term_print(t, "\001n\001yF\001null-screen or \001yL\001nine editor: ");
        // An editor value other than "full" counts as L here, just as the settings screen shows
        // it.
        const char32_t current = s.user.editor == "full" ? U'F' : U'L';
        const char32_t e = co_await term_get_key_from(t, "FL", current);
        co_await term_print(t, fmt::format("{}\r\n", char(e)));
        s.user.editor = e == 'F' ? "full" : "line";
        break;
      }
      case 'L': {
        const std::string ask_location = term_prompt(t, "Location: ");
        co_await term_print(t, ask_location);
        // Up to 30 characters are kept, though the user list shows 26 of them and the last callers
        // 24. An emptied line is stored as an empty location.
        const std::string typed = co_await term_get_line(t, s.user.location, 30, LineOpts{});
        // Other callers see the location in their lists.
        s.user.location = std::string(trim_unicode_space(strip_control_codes(typed)));
        break;
      }
      case 'R': {
        const std::string ask_name = term_prompt(t, "Real name: ");
        co_await term_print(t, ask_name);
        const std::string typed = co_await term_get_line(t, s.user.real_name, 40, LineOpts::capitalise);
        s.user.real_name = std::string(trim_unicode_space(strip_control_codes(typed)));
        break;
      }
      case 'W': save = co_await change_password(s); break;
      default: co_return;  // Q: every change is saved already
    }
    // The copy in before is taken anew on each pass, so one save covers the one choice just made.
    if (save) co_await db_call(save_user_changes, s.db, before, s.user);
  }
}

}  // namespace kestrove
