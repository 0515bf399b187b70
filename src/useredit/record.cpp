// The line-mode user record of the sysop menu, for terminals that can't
// show the full-screen editor: one field per key. After every key the
// columns that key changed are written (against the record as last read),
// and the record is read again, so the user's own session keeps what it
// changed meanwhile.
#include <fmt/format.h>

#include "base/error.hpp"
#include "rules/users/inactive.hpp"
#include "server/server.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/users.hpp"
#include "session/session.hpp"
#include "rules/users/userrules.hpp"
#include "term/term.hpp"
#include "useredit/screens.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are passed over, so "é", two
// bytes long, counts as one. The password minimum below rests on this.
size_t char_count(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8)
    if ((uint8_t(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Reads plain digits, with no sign or spaces. The limit of 18 digits makes an overflow check
// needless: 999999999999999999 still fits in an int64_t. An empty entry gives nullopt, which the
// callers below take as "leave the field as it was".
std::optional<int64_t> digits_value(std::string_view t) {
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// One format string for the whole screen, its placeholders filled by position, so a field added to
// the text needs its argument at the same place in the list. `u.deleted` sets both the mark after
// the calls and the word beside the D key.
std::string record_text(const Term& t, const User& u) {
  return fmt::format(
      "\r\n{}#{} {}{}  level \001h{}\001n  minutes/day \001h{}\001n  calls {}  {}\r\n"
      "\001n{} / {} / {}\r\n"
      "\001nFlags \001h{}\001n/\001h{}\001n/\001h{}\001n/\001h{}\001n  Exempt \001h{}\001n  Restrict \001h{}\001n  "
      "Credits \001h{}\001n  Expires \001h{}\001n  Born \001h{}\001n\r\n"
      "\001nNote: {}\r\n"
      "\001h\001yL\001n Level  \001h\001yT\001n Minutes  \001h\001yF\001n Flags  \001h\001yE\001n Exemptions  "
      "\001h\001yZ\001n Restrictions  \001h\001y$\001n Credits\r\n"
      "\001h\001yX\001n Expiry  \001h\001yB\001n Birth date  \001h\001yN\001n Note  \001h\001yP\001n Password  "
      "\001h\001yD\001n {}  \001h\001yQ\001n Done: ",
      term_style(t, Style::Heading), u.id, u.alias, term_style(t, Style::Plain), u.level, u.minutes_per_day, u.calls,
      u.deleted ? "\001h\001r(deleted)" : "", u.real_name,
      u.location, u.email, u.flags[0], u.flags[1], u.flags[2], u.flags[3], u.exempt, u.restrict, u.credits,
      date_or_never(u.expire), u.birth.empty() ? std::string("?") : u.birth, u.note,
      u.deleted ? "Undelete" : "Delete");
}

constexpr std::string_view kExemptQuestion =
    "Exemptions (A anon, C chat, D downloads, E never expires, G many nodes, H no idle hang-up,\r\n L "
    "logons, N locked nodes, P permanent (never expires or removed), R manage files, T no time limit, X free "
    "doors): ";
constexpr std::string_view kRestrictQuestion =
    "Restrictions (A codes, B beeps, C chat, D download, E e-mail, G guest, J quote, K sent mail,\r\n L "
    "once a day, M netmail, N network posts, P post, S mail sysop, T files, U upload, W automsg, X doors): ";

// Called with string views of named texts only (no temporaries in an
// awaited expression with this compiler).
awaitable<std::string> ask(Session& s, std::string_view prompt, std::string_view initial, size_t max, LineOpts opts) {
  co_await term_print(s.term, prompt);
  std::string got = co_await term_get_line(s.term, initial, max, opts);
  co_return got;
}

}  // namespace

// Works with two copies of the record: `as_read` is what the database last gave, `u` what the key
// pressed makes of it. A case that refuses or drops an entry leaves `u` equal to `as_read`, and
// then nothing is written. Q leaves the loop, and so does an account that is gone.
awaitable<void> sysop_user_record(Session& s) {
  Term& t = s.term;
  const std::string ask_user = term_prompt(t, "User name or number: ");
  co_await term_print(t, ask_user);
  const std::string typed = co_await term_get_line(t, "", 25, LineOpts{});
  std::optional<User> found;
  if (!typed.empty()) found = co_await db_call(find_user, s.db, typed);
  const std::string no_such = term_styled_line(t, Style::Refusal, "No such user.");
  if (!found) {
    co_await term_print(t, no_such);
    co_return;
  }
  User as_read = *found;
  const int64_t id = as_read.id;
  for (;;) {
    User u = as_read;
    {
      const std::string shown = record_text(t, u);
      co_await term_print(t, shown);
    }
    const char32_t key = co_await term_get_key_from(t, "LTFEZ$XBNPDQ", U'Q');
    {
      std::string echo;
      echo += char(key);
      echo += "\r\n";
      co_await term_print(t, echo);
    }
    // Nothing is left to save here: each earlier key's change was written in its own pass.
    if (key == U'Q') co_return;
    switch (key) {
      case U'L': {
        const std::string now = fmt::format("{}", u.level);
        const std::string prompt = term_prompt(t, "Level (0-99, 90+ is sysop): ");
        const std::string got = co_await ask(s, prompt, now, 2, LineOpts::digits);
        const std::optional<int64_t> v = digits_value(got);
        if (!v) break;
        // On the sysop's own record 89 is refused and 95 is taken; on another user's record both
        // are taken. The `break` goes past the assignment, so `u` keeps its level.
        if (u.id == s.user.id && *v < 90) {
          const std::string refused = term_styled_line(t, Style::Refusal, "You can't take your own sysop level away.");
          co_await term_print(t, refused);
          break;
        }
        u.level = user_level(*v);
        break;
      }
      case U'T': {
        const std::string now = fmt::format("{}", u.minutes_per_day);
        const std::string prompt = term_prompt(t, "Minutes per day: ");
        const std::string got = co_await ask(s, prompt, now, 4, LineOpts::digits);
        if (const std::optional<int64_t> v = digits_value(got)) u.minutes_per_day = *v;
        break;
      }
      case U'F': {
        const std::string ask_set = term_prompt(t, "Flag set (1-4): ");
        co_await term_print(t, ask_set);
        const char32_t set = co_await term_get_key_from(t, "1234", U'1');
        // Keys 1 to 4 become indexes 0 to 3: U'3' - U'1' is 2, the third set.
        const size_t i = size_t(set - U'1');
        const std::string prompt = fmt::format("{}\r\n{}", char(set), term_prompt(t, "Letters A-Z: "));
        const std::string got = co_await ask(s, prompt, u.flags[i], 26, LineOpts::upper);
        u.flags[i] = normalize_flags(got);
        break;
      }
      case U'E': {
        const std::string prompt = term_prompt(t, kExemptQuestion);
        const std::string got = co_await ask(s, prompt, u.exempt, 26, LineOpts::upper);
        u.exempt = normalize_flags(got);
        break;
      }
      case U'Z': {
        const std::string prompt = term_prompt(t, kRestrictQuestion);
        const std::string got = co_await ask(s, prompt, u.restrict, 26, LineOpts::upper);
        u.restrict = normalize_flags(got);
        break;
      }
      case U'$': {
        const std::string now = fmt::format("{}", u.credits);
        const std::string prompt = term_prompt(t, "Credits: ");
        const std::string got = co_await ask(s, prompt, now, 12, LineOpts::digits);
        if (const std::optional<int64_t> v = digits_value(got)) u.credits = *v < 1 ? 0 : *v;
        break;
      }
      case U'X': {
        const std::string prompt = term_prompt(t, "Expires (YYYY-MM-DD, or 0 for never): ");
        // The prompt starts empty instead of with the present expiry. The field changes for "0" or
        // for text that local_day_start can read; other text leaves it alone.
        const std::string got = co_await ask(s, prompt, "", 10, LineOpts{});
        // Local midnight, as the full-screen editor stores and shows it.
        if (got == "0") u.expire = 0;
        else if (const std::optional<int64_t> day = local_day_start(got)) u.expire = *day;
        break;
      }
      case U'B': {
        const std::string prompt = term_prompt(t, "Birth date (YYYY-MM-DD): ");
        const std::string got = co_await ask(s, prompt, u.birth, 10, LineOpts{});
        // An empty entry clears the date; text that is no calendar date is dropped and the old
        // value stays.
        if (got.empty() || parse_calendar_date(got)) u.birth = got;
        break;
      }
      case U'N': {
        const std::string prompt = term_prompt(t, "Note: ");
        u.note = co_await ask(s, prompt, u.note, 60, LineOpts{});
        break;
      }
      case U'P': {
        const std::string prompt = term_prompt(t, "New password: ");
        const std::string got = co_await ask(s, prompt, "", 40, LineOpts::hidden);
        // The password goes straight to the database and not through `u`, so the comparison after
        // the switch finds no difference for this key. The read that follows takes in whatever the
        // call changed in the stored record.
        if (char_count(got) >= 6) {
          const std::optional<int64_t> stamp = co_await set_password_async(s.db, id, got);
          // The sysop's own new password ends their other calls, not this one.
          if (stamp && id == s.user.id) s.cred_stamp = *stamp;
          const std::string set = term_styled_line(t, Style::Success, "Set.");
          co_await term_print(t, set);
        }
        break;
      }
      case U'D':
        // On the sysop's own record the key does nothing; on others it flips the mark, so the same
        // key deletes and undeletes.
        if (u.id != s.user.id) u.deleted = !u.deleted;
        break;
      default: break;
    }
    if (!(u == as_read)) {
      // The job captures its own copies by value, so it doesn't depend on the locals of this loop
      // pass. Both records go along, since save_user_changes needs the old one to tell which
      // columns differ.
      auto job = [db = s.db, as_read, u] { save_user_changes(db, as_read, u); };
      co_await db_call(std::move(job));
    }
    std::optional<User> fresh = co_await db_call(user_by_id, s.db, id);
    if (!fresh) {
      co_await term_print(t, no_such);
      co_return;
    }
    // Makes the fresh record the base of the next pass. Had the old one stayed, a level changed
    // from 10 to 20 would still show as 10, and setting it back to 10 would compare equal and not
    // be written.
    as_read = *fresh;
  }
}

// Asks purge_inactive_users twice: first with `true`, to list, and after a yes with `false`, to
// mark. The second call is given no list, so it can't be held to the accounts shown; the count
// reported at the end is taken from its own result and may differ from the number in the question.
awaitable<void> sysop_inactive_users(Session& s) {
  Term& t = s.term;
  const auto& m = s.settings->main.maintenance;
  if (m.purge_inactive_days == 0) {
    const std::string off =
        term_styled_line(t, Style::Notice, "Removing inactive users is off ([maintenance] purge_inactive_days = 0).");
    co_await term_print(t, off);
    co_await term_pause(t);
    co_return;
  }
  // Both purge calls dereference the server pointer, so its absence has to stop the tool here.
  if (!s.server) throw Error("the inactive-users list needs the server's node table");
  const int64_t node = s.node;
  auto listing = [server = s.server, node] { return purge_inactive_users(*server, true, node); };
  const std::vector<User> listed = co_await db_call(std::move(listing));
  {
    const std::string head = fmt::format(
        "\r\n{}Users with no call in {} days{} (accounts at least {} days old;\r\nnever sysops, "
        "exemption P, guests or anyone online):\r\n",
        term_style(t, Style::Heading), m.purge_inactive_days, term_style(t, Style::Plain), m.purge_min_age_days);
    co_await term_print(t, head);
  }
  for (const User& u : listed) {
    // An abort cuts the listing short but not the tool: the question below still counts every
    // account in `listed`.
    if (t.abort) break;
    const std::string line =
        fmt::format("\001h\001y{:>5}  \001w{:<25} \001n\001clevel {:<3} last on {}", u.id, u.alias, u.level,
                    date_or_never(u.last_on));
    co_await term_print_line(t, line);
  }
  // Cleared so that stopping the list doesn't carry over to the question and the output after it.
  t.abort = false;
  if (listed.empty()) {
    const std::string nobody = term_styled_line(t, Style::Success, "Nobody.");
    co_await term_print(t, nobody);
    co_await term_pause(t);
    co_return;
  }
  const std::string question = fmt::format("Mark these {} users deleted now", listed.size());
  const bool yes = co_await term_yes_no(t, question, false);
  if (!yes) co_return;
  auto purge = [server = s.server, node] { return purge_inactive_users(*server, false, node); };
  const std::vector<User> removed = co_await db_call(std::move(purge));
  {
    const std::string said = term_styled_line(t, Style::Success, fmt::format("{} users marked deleted.", removed.size()));
    co_await term_print(t, said);
  }
  co_await term_pause(t);
}

}  // namespace kestrove
