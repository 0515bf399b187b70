// F, V, M: the message tools (find in all areas, held posts, bulk mail).
#include <fmt/format.h>

#include "base/error.hpp"
#include "term/styled.hpp"
#include "base/textfit.hpp"
#include "base/blocking.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "server/server.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"
#include "rules/msgs/bulkmail.hpp"
#include "sysop/internal.hpp"
#include "sysop/sysop.hpp"
#include "term/term.hpp"
#include "rules/msgs/msgdelete.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// Gives the sysop three message tools: a text search over all areas, a queue of held posts to
// approve or delete, and private mail to a group of users. Database work goes through db_call with
// small wrapper functions, while showing, moving and editing messages is left to the services the
// message module registers. If those are missing, the lookup throws, so none of the tools has to
// test for a null pointer. Areas are given their configured spelling right after loading, and the
// prompts and the log line rely on that. Bulk mail goes out on a blocking job.
const MsgServices& msg_services(const Session& s) {
  const MsgServices* m = session_registry(s).msg_services();
  if (!m) throw Error("the message bases are not part of this program");
  return *m;
}

// The areas' codes as the settings spell them, for the lines and the log.
std::vector<Msg> with_configured_areas(const Config& c, std::vector<Msg> msgs) {
  for (Msg& m : msgs) m.area = configured_area_code(c, m.area);
  return msgs;
}

// Fixes the figure of 200 in one place, so the caller hands db_call nothing but the text.
std::vector<Msg> search_hits(const Db& db, std::string text) { return search_all_msgs(db, text, 200); }

// User and message arrive as copies, so the deletion does not read the session's own data. False
// comes back when nothing was deleted, and both callers answer it with cannot_delete.
bool delete_as_sysop(const Db& db, User by, Msg m, int64_t node) { return delete_message(db, by, m, "terminal", node); }

// The tools are a sysop's; a caller below sysop level who reached them is told.
std::string cannot_delete(const Term& t) {
  return term_styled_line(t, Style::Refusal, "You can't delete that message.");
}

}  // namespace

awaitable<void> sysop_find_messages(Session& s) {
  Term& t = s.term;
  const std::string prompt = term_prompt(t, "Text to find in all areas (mail too): ");
  co_await term_print(t, prompt);
  const std::string text = co_await term_get_line(t, "", 40, LineOpts{});
  if (text.empty()) co_return;
  for (;;) {
    // The search is repeated on each pass, so the list reflects a deletion or move made a moment
    // ago and the numbers are given out anew.
    const std::vector<Msg> hits = with_configured_areas(*s.settings, co_await db_call(search_hits, s.db, text));
    co_await term_print(t, "\r\n");
    size_t n = 0;
    for (const Msg& m : hits) {
      ++n;
      // With numbers of up to three and five digits the line takes at most 78 columns: 3 + 1 + 16
      // + 1 + 5 + 1 + 16 + 1 + 34. It therefore fits an 80-column screen without wrapping.
      const std::string line = fmt::format(
          "\001h\001y{:3} \001n\001c{} \001h\001w{:5} \001n\001g{} \001h{}\001n\r\n", n,
          pad_cut(area_display_name(*s.settings, m.area), 16), m.num,
          pad_cut(m.from_name, 16), cut_chars(m.subject, 34));
      co_await term_print(t, line);
      if (t.abort) break;
    }
    // Breaking off the list ends the listing, not the tool. The flag is cleared so the count and
    // the question still follow, and numbers not yet printed can be picked as well.
    t.abort = false;
    const std::string found = term_styled_line(t, Style::Notice, fmt::format("{} found.", hits.size()));
    co_await term_print(t, found);
    if (hits.empty()) {
      co_await term_pause(t);
      co_return;
    }
    const std::string which = term_prompt(t, "Read which (number), or Enter to quit: ");
    co_await term_print(t, which);
    const std::optional<uint64_t> picked = co_await term_get_number(t, hits.size(), std::nullopt);
    if (!picked || *picked == 0) co_return;
    // Numbers start at 1, so typing 3 takes hits[2]. Zero has been turned away above, as it would
    // index before the start.
    const Msg m = hits[*picked - 1];
    co_await msg_services(s).show_header(s, m);
    const std::string ask = fmt::format(
        "\r\n{1}In \001h{0}{1}. \001h\001yD{1}elete, \001h\001yM{1}ove, or Enter for the list: {2}",
        area_display_name(*s.settings, m.area), term_style(t, Style::Prompt), term_style(t, Style::Input));
    co_await term_print(t, ask);
    const char32_t key = co_await term_get_key_from(t, "DMQ", U'Q');
    co_await term_print(t, "\r\n");
    if (key == U'D') {
      const std::string q = fmt::format("Delete message {} in {}", m.num, m.area);
      // Answering no falls through to the top of the loop and shows the list again.
      const bool yes = co_await term_yes_no(t, q, false);
      if (yes) {
        const bool deleted = co_await db_call(delete_as_sysop, s.db, s.user, m, s.node);
        if (!deleted) co_await term_print(t, cannot_delete(t));
      }
    } else if (key == U'M') {
      co_await msg_services(s).move(s, m);
    }
  }
}

awaitable<void> sysop_held_messages(Session& s) {
  Term& t = s.term;
  // Loaded once and then walked in order; a post that becomes held meanwhile turns up the next
  // time the tool is opened.
  const std::vector<Msg> held = with_configured_areas(*s.settings, co_await db_call(held_msgs, s.db));
  if (held.empty()) {
    const std::string none = term_styled_line(t, Style::Notice, "No messages are waiting.");
    co_await term_print(t, none);
    co_await term_pause(t);
    co_return;
  }
  for (const Msg& m : held) {
    co_await msg_services(s).show_header(s, m);
    const std::string ask = fmt::format(
        "\r\n{1}In \001h{0}{1}. \001h\001yA{1}approve, \001h\001yD{1}elete, \001h\001yS{1}kip, \001h\001yQ{1}uit: {2}",
        m.area, term_style(t, Style::Prompt), term_style(t, Style::Input));
    co_await term_print(t, ask);
    // The default is S, which matches no branch below, so the post stays held and the loop goes on
    // to the next.
    const char32_t key = co_await term_get_key_from(t, "ADSQ", U'S');
    // The narrowing to char loses nothing, as the keys offered are plain ASCII letters.
    std::string echo(1, char(key));
    echo += "\r\n";
    co_await term_print(t, echo);
    if (key == U'A') {
      // The approval is awaited before the export is requested, so the exporter does not start on
      // a post that is still held.
      co_await db_call(approve_msg, s.db, m.id);
      std::string line = fmt::format("{} approved {}'s post in {}", s.user.alias, m.from_name, m.area);
      co_await db_log_async(s.db, s.node, std::move(line));
      s.server->events.send("export");  // a closed queue drops it
    } else if (key == U'D') {
      const bool deleted = co_await db_call(delete_as_sysop, s.db, s.user, m, s.node);
      if (!deleted) co_await term_print(t, cannot_delete(t));
    } else if (key == U'Q') {
      // Posts not yet reached stay held; decisions already made are stored and are not undone.
      co_return;
    }
  }
}

namespace {

using Recipients = std::variant<std::vector<User>, std::string>;

// The answer is either the list of users or a text saying why the access string was refused. The
// caller has to find out which before it reads the list.
Recipients find_recipients(const Db& db, std::string text, int64_t sender) {
  return bulkmail_recipients(db, text, sender);
}

}  // namespace

awaitable<void> sysop_bulk_mail(Session& s) {
  Term& t = s.term;
  const std::string intro =
      fmt::format("\r\n{}Bulk mail{}: private mail to every user meeting an access string,\r\n"
                  "e.g. LEVEL 50 or FLAG B (Enter = all). Deleted users and guests are skipped.\r\n{}",
                  term_style(t, Style::Heading), term_style(t, Style::Plain),
                  term_prompt(t, "Access string: "));
  co_await term_print(t, intro);
  // Typed in upper case, in keeping with the form of the examples in the intro.
  const std::string access = co_await term_get_line(t, "", 60, LineOpts{LineOpts::upper});
  const Recipients found = co_await db_call(find_recipients, s.db, access, s.user.id);
  if (const auto* refusal = std::get_if<std::string>(&found)) {
    const std::string line = term_styled_line(t, Style::Refusal, *refusal);
    co_await term_print(t, line);
    co_await term_pause(t);
    co_return;
  }
  // Refers into `found`, which must therefore live until the mail has been sent.
  const std::vector<User>& to = std::get<std::vector<User>>(found);
  const std::string matches = fmt::format("\001n\001yThat matches \001h{}\001n\001y user(s).\001n\r\n", to.size());
  co_await term_print(t, matches);
  if (to.empty()) {
    co_await term_pause(t);
    co_return;
  }
  const std::string ask_subject = term_prompt(t, "Subject: ");
  co_await term_print(t, ask_subject);
  const std::string subject = co_await term_get_line(t, "", 70, LineOpts{});
  // An empty subject cancels here, before the editor opens; leaving the editor without a body and
  // answering no cancel in the same quiet way.
  if (subject.empty()) co_return;
  // The editor is given a count in place of a name, such as "25 users".
  std::string to_text = fmt::format("{} users", to.size());
  std::string subj = subject;
  std::string area = "Bulk mail";
  const std::optional<std::string> body = co_await msg_services(s).edit_body(s, to_text, subj, area);
  if (!body) co_return;
  const std::string q = fmt::format("Send it to {} users", to.size());
  const bool yes = co_await term_yes_no(t, q, true);
  if (!yes) co_return;
  Server* server = s.server.get();
  const uint16_t node = s.node;
  // Copied so that the job on the other thread has its own sender and does not read the session.
  const User sender = s.user;
  std::string text = *body;
  // `to` is captured by reference to spare a copy of the user list. That holds because this
  // coroutine waits for the job; a job left to run by itself would need its own copy.
  auto job = [server, node, sender, &to, access, subject, text] {
    return send_bulkmail(*server, node, sender, to, access, subject, text);
  };
  // The closing line uses the count the sending returns, which need not equal the number of users
  // matched.
  const int64_t sent = co_await run_blocking(std::move(job));
  const std::string done = term_styled_line(t, Style::Success, fmt::format("Sent to {} users.", sent));
  co_await term_print(t, done);
  co_await term_pause(t);
}

}  // namespace kestrove
