// Private mail and netmail: recognising the recipient, storing the mail,
// reading one's mailbox and writing mail at the terminal.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "ftn/address.hpp"
#include "ftn/error.hpp"
#include "msgs/msgs.hpp"
#include "db/msgbatch.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "msgs/internal.hpp"
#include "server/server.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"
#include "rules/msgs/msgdelete.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// Walks a caller through a mailbox one message at a time and takes new mail or an answer from
// recipient to sending. read_email passes a reply through mail_reply_target, which gives either a
// recipient text or a refusal, and hands the text to send_email. That one resolves the recipient,
// then asks for subject and body, and stops at the first refusal or empty entry. Database work
// runs as jobs that carry their own copies of what they need.
bool reads_as_ftn_address(std::string_view text) {
  // Text without a colon is turned away before the parser sees it, so an empty network field or a
  // plain host name costs no exception.
  if (text.find(':') == std::string_view::npos) return false;
  try {
    ftn::parse_ftn_address(text);
    return true;
  } catch (const ftn::FtnError&) {
    return false;  // the question asked: not an address
  }
}

}  // namespace

// Both alternatives are strings, so only the index tells them apart: 0 is a recipient, 1 a
// refusal. They must be built and read by index, never by type. "Ann Lee" at 1:2/3 gives "Ann
// Lee@1:2/3" under index 0.
std::variant<std::string, std::string> mail_reply_target(const Msg& answered) {
  using Target = std::variant<std::string, std::string>;
  if (answered.origin == "local" && answered.from_net.empty())
    return Target(std::in_place_index<0>, answered.from_name);
  // The writer is on a network: a local user who happens to have the same
  // name must never get the answer. FidoNet writers are reached by netmail.
  if (reads_as_ftn_address(answered.from_net) && !answered.from_name.empty())
    return Target(std::in_place_index<0>, answered.from_name + "@" + answered.from_net);
  // Also reached by a message that isn't local but carries no network address, and by a FidoNet
  // one without a writer's name.
  return Target(std::in_place_index<1>,
                std::string("That message came from another network, which mail from here "
                            "can't reach. Reply in the area instead."));
}

awaitable<void> read_email(Session& s, bool unread_only) {
  Term& t = s.term;
  // Loaded once and walked by index: deleted mail keeps its place in the list, so the count in the
  // prompt stays the same.
  const auto box = co_await db_call(mail_for_user, s.db, s.user.id, unread_only);
  if (box.empty()) {
    co_await term_print(t, term_styled_line(t, Style::Notice, "You have no mail."));
    co_return;
  }
  size_t i = 0;
  while (i < box.size()) {
    session_check_put_off(s);
    const Msg& m = box[i];
    co_await show_message_header(s, m);
    // Showing a mail is enough to mark it read, whichever key follows.
    co_await db_call(mark_msg_read, s.db, m.id);
    co_await term_print(t, fmt::format("\r\n\001n\001c\xE2\x96\xA0 \001h\001bMail \001n\001c({}/{}) \001h[Enter] next, "
                                       "[R]eply, [D]elete, [-] back, [Q]uit: \001w",
                                       i + 1, box.size()));
    const char32_t key = co_await term_get_key_from(t, "RD-Q+ ", U'+');
    std::string echo;
    utf8_append(echo, key);
    co_await term_print(t, echo + "\r\n");
    switch (key) {
      case 'R': {
        Msg answered = m;
        auto target = mail_reply_target(answered);
        if (target.index() == 1) {
          co_await term_print(t, term_styled_line(t, Style::Refusal, std::get<1>(target)));
        } else {
          std::string to = std::get<0>(target);
          co_await send_email(s, std::move(to), std::move(answered));
        }
        // The index stays, so the same mail is shown again after a reply or a refusal.
        break;
      }
      case 'D': {
        auto job = [db = s.db, by = s.user, m, node = s.node] { return delete_message(db, by, m, "terminal", node); };
        // The box holds the caller's own mail: the right always holds.
        const bool deleted = co_await db_call(std::move(job));
        if (deleted) co_await term_print(t, term_styled_line(t, Style::Notice, "Deleted."));
        // Moves on even when nothing was deleted; only the notice depends on the result.
        ++i;
        break;
      }
      case '-':
        if (i > 0) --i;
        break;
      case 'Q': co_return;
      default: ++i; break;
    }
  }
}

awaitable<void> send_email(Session& s, std::optional<std::string> recipient,
                           std::optional<Msg> answered) {
  Term& t = s.term;
  std::string text;
  if (recipient) {
    text = *recipient;
  } else {
    co_await term_print(t, term_prompt(t, "To (name, number, or name@zone:net/node for netmail): "));
    text = co_await term_get_line(t, "", 60, 0);
  }
  // The trimmed text serves only this test; the resolver gets it as typed. A blank recipient gives
  // up without a message, even when the caller of this function supplied it.
  if (trim_unicode_space(text).empty()) co_return;
  auto resolve_job = [db = s.db, sender = s.user, text] {
    return resolve_mail_recipient(db, sender, text);
  };
  auto resolved = co_await db_call(std::move(resolve_job));
  if (resolved.index() == 1) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, std::get<1>(resolved)));
    co_return;
  }
  const MailRecipient to = std::get<0>(resolved);
  // Asked before the text is written; the send asks again.
  if (!to.to_net.empty()) {
    // A filled to_net is what marks netmail from here on; local mail skips this test.
    if (auto why = netmail_setup_error(*s.settings)) {
      co_await term_print(t, term_styled_line(t, Style::Refusal, *why));
      co_return;
    }
  }
  co_await term_print(t, term_prompt(t, "Subject: "));
  // An answer starts from a subject made from the original's, which the user can edit; clearing it
  // gives up the mail.
  const std::string initial = answered ? reply_subject(answered->subject) : std::string();
  const std::string subject = co_await term_get_line(t, initial, 70, 0);
  if (subject.empty()) co_return;
  // Asked before the text is written; the send asks again.
  auto subject_check = [c = s.settings, subject] { return subject_refusal(*c, subject); };
  if (auto refusal = co_await run_blocking(std::move(subject_check))) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, *refusal));
    co_return;
  }
  FseHeader header;
  // This text is only for the editor's display, such as "Ann Lee (1:2/3)"; sending uses the
  // resolved recipient itself.
  header.to = to.to_net.empty() ? to.to_name : fmt::format("{} ({})", to.to_name, to.to_net);
  header.subject = subject;
  header.area = "Private mail";
  auto body = co_await edit_message_body(std::move(header), s, answered);
  // Only a missing body means the user gave up; an empty one would still go on to send_mail.
  if (!body) co_return;
  auto send_job = [server = s.server, sender = s.user, to,
                   draft = Draft{"", subject, *body, answered, std::nullopt, std::nullopt}] {
    return send_mail(*server, sender, to, draft);
  };
  const MailSent sent = co_await db_call(std::move(send_job));
  // The send can still refuse after the earlier checks passed, since settings may change while the
  // text is being written.
  if (sent.refusal) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, *sent.refusal));
    co_return;
  }
  // Netmail is reported as queued, not sent, because it still has to leave for the other system.
  if (to.to_net.empty())
    co_await term_print(t, term_styled_line(t, Style::Success, fmt::format("Mail sent to {}.", to.to_name)));
  else
    co_await term_print(t, term_styled_line(t, Style::Success,
                                            fmt::format("Netmail to {} at {} queued.", to.to_name, to.to_net)));
}

}  // namespace kestrove
