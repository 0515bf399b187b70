// What the message bases offer the dispatcher, the logon steps and the
// built-in main menu.
#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"
#include "msgs/internal.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "msgs/msgs.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// Connects action names, logon steps and one menu key to the message code. The coroutines here are
// reached through the names that register_msgs enters; they take the session from the ActionCall,
// prompt on its terminal and send their own database work through db_call. Several share
// msg_state, whose group and area are zero-based indexes into settings->groups and that group's
// area list, while callers see and type numbers one higher. Database calls name an area by its
// code, so a position is turned into a code before such work starts.
template <int Step>
awaitable<bool> area_step(ActionCall& c) {
  step_area(c.s, Step);
  co_return true;
}

// The step is a template argument, so each direction is a separate function with the same
// signature as act_read and can be registered by name with nothing to bind.
template <int Step>
awaitable<bool> group_step(ActionCall& c) {
  step_group(c.s, Step);
  co_return true;
}

awaitable<bool> act_read(ActionCall& c) {
  Session& s = c.s;
  const Area* a = session_current_area(s);
  // Copied before the first wait: the pointer leads into the settings, which can be reloaded while
  // this coroutine is suspended, and the code is needed again afterwards.
  std::string code = a ? a->code : std::string();
  const int64_t last = co_await db_call(get_lastread, s.db, s.user.id, code);
  co_await read_messages(s, code, last, false);
  co_return true;
}

awaitable<bool> act_list(ActionCall& c) {
  Session& s = c.s;
  const Area* a = session_current_area(s);
  // With no current area, or no right to read it, the action ends without printing anything.
  if (!a || !can_read_area(s, msg_state(s).group, *a)) co_return true;
  const std::string code = a->code;
  // Both lookups share one job, so the caller waits for a single trip to the pool. The captures
  // are copies, which leaves the job independent of the session.
  auto counts_job = [db = s.db, user = s.user.id, code] {
    return std::pair(get_lastread(db, user, code), area_counts(db, code).second);
  };
  const auto [last, highest] = co_await db_call(std::move(counts_job));
  if (highest == 0) {
    co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "No messages in this area."));
    co_return true;
  }
  // The default is the first message past the read pointer, held at the highest number. With a
  // highest of 40, a pointer at 12 offers 13, and a pointer at 40 offers 40 rather than 41.
  const int64_t dflt = last >= highest ? highest : last + 1;
  co_await term_print(s.term, fmt::format("{p}List messages from (1-{}) [\001h{}{p}]: {i}", highest, dflt,
                                          fmt::arg("p", term_style(s.term, Style::Prompt)),
                                          fmt::arg("i", term_style(s.term, Style::Input))));
  std::string line = co_await term_get_line(s.term, "", 6, LineOpts::digits);
  int64_t start = parse_signed(line).value_or(dflt);
  // A typed 0 becomes 1; the upper end is not limited here, so a number above the highest goes on
  // to list_messages as it is.
  if (start < 1) start = 1;
  co_await list_messages(s, code, start);
  co_await term_print(s.term, fmt::format("\r\n{p}Read from message number [\001h{}{p}] or \001hQ{p}uit: {i}",
                                          start, fmt::arg("p", term_style(s.term, Style::Prompt)),
                                          fmt::arg("i", term_style(s.term, Style::Input))));
  line = co_await term_get_line(s.term, "", 6, LineOpts::upper);
  if (!line.empty() && line.front() == 'Q') co_return true;
  const int64_t from = parse_signed(line).value_or(start);
  // read_messages takes the number to start after, as act_read shows by passing the read pointer
  // itself. To begin at 13 it must therefore get 12. The smallest int64_t is passed unchanged
  // because subtracting one from it would overflow, which is undefined for signed integers.
  const int64_t after = from == std::numeric_limits<int64_t>::min() ? from : from - 1;
  co_await read_messages(s, code, after, false);
  co_return true;
}

awaitable<bool> act_post(ActionCall& c) {
  co_await post_in_area(c.s, std::nullopt);
  co_return true;
}

awaitable<bool> act_scantoyou(ActionCall& c) {
  Session& s = c.s;
  bool shown = false;
  const std::vector<NewscanArea> areas = co_await load_newscan_areas(s);
  for (const NewscanArea& na : areas) {
    // The search starts from 0 and not from the read pointer, so that older unread messages are
    // found too. With the pointer at 50, message 48 is kept only while unread, and message 51 is
    // kept either way.
    auto to_you_job = [db = s.db, user = s.user.id, code = na.area.code, alias = s.user.alias] {
      const int64_t last = get_lastread(db, user, code);
      std::vector<Msg> out;
      for (Msg& m : msgs_to_name_after(db, code, 0, alias))
        if (m.num > last || !m.read) out.push_back(std::move(m));
      return out;
    };
    const std::vector<Msg> to_you = co_await db_call(std::move(to_you_job));
    for (const Msg& m : to_you) {
      shown = true;
      co_await show_message_header(s, m);
      // Marked one at a time, after the header is shown and before the question. A caller who
      // stops here leaves this message marked and the remaining ones untouched.
      co_await db_call(mark_msg_read, s.db, m.id);
      bool more = co_await term_yes_no(s.term, "Continue", true);
      if (!more) co_return true;
    }
  }
  // Reached only when the loop ran to its end; the flag spans all the areas, so one message
  // anywhere suppresses the notice.
  if (!shown) co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "No new messages to you."));
  co_return true;
}

awaitable<bool> act_areas(ActionCall& c) {
  co_await msgs_show_new_counts(c.s, msg_state(c.s).group);
  co_return true;
}

awaitable<bool> act_groups(ActionCall& c) {
  Session& s = c.s;
  const auto& groups = s.settings->groups;
  std::string text = "\r\n" + term_styled_line(s.term, Style::Heading, "Num  Group");
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    // Skipped groups still use up their number: if the second of three is hidden, the list shows 1
    // and 3. The printed number thus stays the index plus one, which the answer is converted back
    // from.
    if (s.user.level < g.level || !session_allows(s, g.access)) continue;
    text += fmt::format("{}\001n\001h\001y{:3}  \001n\001w{:<20} \001c{}\001n\r\n",
                        i == msg_state(s).group ? "\001h\001y*" : " ", i + 1, g.name, g.description);
  }
  co_await term_print(s.term, text);
  co_await term_print(s.term, fmt::format("\r\n{p}Which, \001hQ{p}uit or [\001h{}{p}]: {i}",
                                          msg_state(s).group + 1, fmt::arg("p", term_style(s.term, Style::Prompt)),
                                          fmt::arg("i", term_style(s.term, Style::Input))));
  // With no groups at all there is nothing to choose; the caller can still
  // answer, and an answer past the list changes nothing.
  auto n = co_await term_get_number(s.term, std::max<uint64_t>(1, groups.size()), std::nullopt);
  if (!n || *n > groups.size()) co_return true;
  msg_state(s).group = size_t(*n - 1);
  // The old area index belonged to the group just left, so it is reset together with the group.
  // The listing that follows then marks the first area as current and lets the caller choose
  // another.
  msg_state(s).area = 0;
  co_await msgs_show_new_counts(s, msg_state(s).group);
  co_return true;
}

awaitable<bool> act_pickarea(ActionCall& c) {
  Session& s = c.s;
  co_await term_print(s.term, term_prompt(s.term, "Area number: "));
  std::string line = co_await term_get_line(s.term, "", 4, LineOpts::digits);
  auto n = parse_unsigned(line);
  const auto& groups = s.settings->groups;
  // The order of these tests matters: zero is refused before one is subtracted below, and the
  // group index is checked before it is used as a subscript. With five areas, 5 selects index 4
  // and 6 changes nothing.
  if (!n || *n == 0 || msg_state(s).group >= groups.size() || *n > groups[msg_state(s).group].area.size())
    co_return true;
  msg_state(s).area = size_t(*n - 1);
  co_return true;
}

awaitable<bool> act_jump(ActionCall& c) {
  Session& s = c.s;
  const std::vector<NewscanArea> areas = co_await load_newscan_areas(s);
  // The search begins at the first scanned area, not at the current one, so repeating the jump
  // without reading leads to the same area as long as its new messages remain.
  for (const NewscanArea& na : areas) {
    auto fresh_job = [db = s.db, user = s.user.id, code = na.area.code] {
      return count_new_msgs(db, code, get_lastread(db, user, code));
    };
    const int64_t fresh = co_await db_call(std::move(fresh_job));
    if (fresh < 1) continue;
    // The position is looked up by code in the settings as they are now, since the area list was
    // built before the waits.
    if (auto place = find_msg_area(*s.settings, na.area.code)) {
      msg_state(s).group = place->group;
      msg_state(s).area = place->area;
    }
    co_await term_print(s.term, fmt::format("\001n\001h\001yNow in \001w{}\001y.\001n\r\n", na.area.name));
    co_return true;
  }
  co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "No areas with new messages."));
  co_return true;
}

// ---- Logon steps ----------------------------------------------------------------

awaitable<void> mail_step(Session& s, std::string) {
  auto unread = co_await db_call(mail_for_user, s.db, s.user.id, true);
  // The question is asked only if the lookup returned mail; otherwise the logon goes on without a
  // prompt.
  if (unread.empty()) co_return;
  bool read = co_await term_yes_no(s.term, "Read your unread mail now", true);
  if (read) co_await read_email(s, true);
}

awaitable<void> newscan_step(Session& s, std::string) {
  bool scan = co_await term_yes_no(s.term, "Search all groups for new messages", true);
  if (scan) co_await new_message_scan(s, true);
}

awaitable<void> svc_show_header(Session& s, const Msg& m) { co_await show_message_header(s, m); }

awaitable<void> svc_move(Session& s, Msg m) { co_await move_message(s, std::move(m)); }

// Gathers the three strings into the header that edit_message_body expects and passes no answered
// message. An empty result means there is no body to store, as when the line editor is aborted.
awaitable<std::optional<std::string>> svc_edit_body(Session& s, std::string to, std::string subject,
                                                    std::string area) {
  FseHeader header{std::move(to), std::move(subject), std::move(area)};
  auto body = co_await edit_message_body(std::move(header), s);
  co_return body;
}

}  // namespace

// Some entries share one function and differ only in a fixed argument, such as "newscan" and
// "scan", which pass true and false to new_message_scan.
void register_msgs(Registry& r) {
  register_msgs_state(r);
  r.set_msg_services(MsgServices{svc_show_header, svc_move, svc_edit_body});
  r.add_action("newscan", action_of<new_message_scan, true>);
  r.add_action("scan", action_of<new_message_scan, false>);
  r.add_action("read", act_read);
  r.add_action("list", act_list);
  r.add_action("post", act_post);
  r.add_action("email", action_of<email_menu>);
  r.add_action("findtext", action_of<message_search>);
  r.add_action("scantoyou", act_scantoyou);
  r.add_action("areas", act_areas);
  r.add_action("groups", act_groups);
  r.add_action("jump", act_jump);
  r.add_action("nextarea", area_step<+1>);
  r.add_action("prevarea", area_step<-1>);
  r.add_action("nextgroup", group_step<+1>);
  r.add_action("prevgroup", group_step<-1>);
  r.add_action("pickarea", act_pickarea);

  r.add_logon_step("mail", mail_step);
  r.add_logon_step("newscan", newscan_step);

  // The built-in main menu's "&": the new-scan flags of the current group.
  r.add_menu_key(U'&', edit_new_scan);
}

}  // namespace kestrove
