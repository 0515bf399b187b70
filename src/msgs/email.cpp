// The e-mail menu: reading one's mail, writing to a user, the sysop or a
// FidoNet address, and reading back sent mail.
#include <fmt/format.h>

#include "db/call.hpp"
#include "db/msgpages.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "msgs/msgs.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// Runs the e-mail menu as a loop: email_menu draws the screen, counts unread mail, reads one key
// and awaits the matching helper, then starts over until the caller quits. Writing ends in
// send_email, whether the recipient is asked for there, typed as a netmail address or found as the
// sysop. This text is the fallback for when show_screen reports that it showed nothing.
constexpr std::string_view kEmailMenu =
    "\001n\001h\001wE-mail\001n\r\n  \001h\001yS\001n Send mail to a user\r\n  \001h\001yF\001n Send feedback "
    "to the sysop\r\n  \001h\001yN\001n Send netmail (name@zone:net/node)\r\n  \001h\001yR\001n Read your "
    "mail\r\n  \001h\001yU\001n Read your unread mail\r\n  \001h\001yK\001n Read mail you sent\r\n  "
    "\001h\001yQ\001n Quit\r\n";

// "name@zone:net/node": something after the first "@" that looks like an
// address.
bool looks_like_netmail(std::string_view line) {
  size_t at = line.find('@');
  if (at == std::string_view::npos) return false;
  // Checks the shape only, without parsing the address: "Joe@21:1/100" passes because of the
  // colon, while "joe@home" has neither mark and is refused.
  return line.substr(at + 1).find_first_of(":/") != std::string_view::npos;
}

awaitable<void> netmail(Session& s) {
  co_await term_print(s.term, term_prompt(s.term, "Netmail to (name@zone:net/node): "));
  std::string line = co_await term_get_line(s.term, "", 60, 0);
  if (line.empty()) co_return;
  if (!looks_like_netmail(line)) {
    co_await term_print(s.term, term_styled_line(s.term, Style::Refusal,
                                                 "That needs a FidoNet address after the @, e.g. Joe "
                                                 "Bloggs@21:1/100."));
    co_return;
  }
  co_await send_email(s, std::move(line));
}

awaitable<void> sent_mail(Session& s) {
  // Tested before the query, so a restricted account causes no mail lookup.
  if (session_is_restricted(s, U'K')) {
    co_await term_print(s.term,
                        term_styled_line(s.term, Style::Refusal, "Reading sent mail is switched off for your account."));
    co_return;
  }
  auto msgs = co_await db_call(mail_from_user, s.db, s.user.id);
  if (msgs.empty()) {
    co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "You haven't sent any mail."));
    co_return;
  }
  for (const Msg& m : msgs) {
    co_await show_message_header(s, m);
    bool next = co_await term_yes_no(s.term, "Next", true);
    if (!next) co_return;
  }
}

awaitable<void> feedback(Session& s) {
  auto sysop = co_await db_call(user_by_id, s.db, int64_t(1));
  // The account with id 1 is taken as the sysop and addressed by its present alias; the configured
  // name serves only if that account is not found.
  std::string to = sysop ? sysop->alias : s.settings->main.bbs.sysop;
  co_await send_email(s, std::move(to));
}

}  // namespace

awaitable<void> email_menu(Session& s) {
  for (;;) {
    session_set_activity(s, "in e-mail");
    if (!s.user.expert) {
      // Gives the caller time to read what the last choice printed, such as a refusal, before the
      // screen is cleared. Expert users skip the pause, the clearing and the menu text, and see
      // just the prompt.
      co_await term_pause_before_clear(s.term);
      term_cls(s.term);
      bool shown = co_await show_screen(s, "menu/e-mail");
      if (!shown) co_await term_print(s.term, kEmailMenu);
    }
    // Counted again on each turn, so mail read or received since the last prompt is reflected.
    auto unread_job = [db = s.db, user = s.user.id] { return count_unread_mail(db, user); };
    const int64_t unread = co_await db_call(std::move(unread_job));
    co_await term_print(s.term, fmt::format("\r\n\001n\001h\001y\xE2\x96\xA0 \001wE-mail \001y\xE2\x96\xA0 "
                                            "\001n\001c({} unread) \001h[S,F,N,R,U,K,Q]: \001w",
                                            unread));
    const char32_t key = co_await term_get_key_from(s.term, "RSFKQWENUA", U'Q');
    // The keys offered are plain ASCII, so narrowing to char loses nothing.
    co_await term_print(s.term, fmt::format("{}\r\n", char(key)));
    // E and W work as second keys for S and K, though the prompt does not list them. Q has no case
    // of its own and leaves through the default.
    switch (key) {
      case 'S':
      case 'E': co_await send_email(s, std::nullopt); break;
      case 'F': co_await feedback(s); break;
      case 'N': co_await netmail(s); break;
      case 'R': co_await read_email(s, false); break;
      case 'U': co_await read_email(s, true); break;
      case 'K':
      case 'W': co_await sent_mail(s); break;
      case 'A':
        co_await term_print(s.term,
                            term_styled_line(s.term, Style::Notice, "File attachments aren't available on this BBS."));
        break;
      default: co_return;
    }
  }
}

}  // namespace kestrove
