#include "chat/chat.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/scope_exit.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "db/call.hpp"
#include "db/chat.hpp"
#include "db/users.hpp"
#include "db/log.hpp"
#include "server/server.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "shell/shell.hpp"
#include "term/display.hpp"
#include "term/notices.hpp"
#include "term/textfold.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

namespace kestrove {

using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t sysop_level = 90;

std::string where_of(const Session& s) { return fmt::format("node {}", s.node); }

Error idle_in_chat() { return Error("idle in chat", ErrorKind::Idle); }

// A refusal that ends a step: the menu that comes next clears the screen,
// so the caller is given the time to read it.
awaitable<void> say_and_wait(Term& t, std::string text) {
  co_await term_print(t, text);
  co_await term_pause(t);
}

// A question; what the caller types after it shows in the input style.
std::string ask(const Term& t, std::string_view question) {
  return fmt::format("{}{}{}", term_style(t, Style::Prompt), question, term_style(t, Style::Input));
}

void set_doing(Session& s, std::string text) {
  if (s.server) node_set_doing(*s.server, s.node, std::move(text));
}

std::string to_utf8(const std::u32string& in) {
  std::string out;
  for (char32_t c : in) utf8_append(out, c);
  return out;
}

std::string_view trim_spaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The erase of the prompt line before event lines are printed over it.
awaitable<void> erase_prompt_line(Term& t) {
  co_await term_print_bytes(t, t.ansi ? "\r\x1b[K" : "\r\r\n");
}

// The typing of the line being written, shared by the room and the split
// screen: a printable character (no C1 controls) up to the limit, or a
// backspace. False for any other key, which the caller handles.
awaitable<bool> edit_chat_input(Term& t, const Key& key, std::u32string& input, size_t limit) {
  if (key.kind == KeyKind::Char && key.ch >= 0x20 && !(key.ch >= 0x7F && key.ch <= 0x9F)) {
    if (input.size() < limit) {
      input.push_back(key.ch);
      // In the caller's character set: the bytes printer would take UTF-8
      // for CP437 bytes.
      term_put_char(t, key.ch);
    }
    co_return true;
  }
  if (key.kind == KeyKind::Backspace) {
    if (!input.empty()) {
      input.pop_back();
      co_await term_print_bytes(t, "\b \b");
    }
    co_return true;
  }
  co_return false;
}

awaitable<void> clear_screen(Term& t) {
  term_emit_colour(t);
  term_cls(t);
  co_await term_flush(t);
}

bool is_ctrl_c(const Key& k) { return k.kind == KeyKind::Ctrl && k.ch == U'C'; }

std::vector<ChatEvent> collect(ChatReceiver& rx) {
  std::vector<ChatEvent> out;
  for (;;) {
    ChatReceive r = rx.try_receive();
    if (r.kind == ChatReceive::Kind::Event) out.push_back(std::move(r.event));
    else if (r.kind == ChatReceive::Kind::Lagged) continue;
    else return out;
  }
}

// The mark before the line being typed, in the colour of what is typed.
std::string typing_prompt(const Term& t) {
  return fmt::format("{}{}> ", term_style(t, Style::Plain), term_style(t, Style::Input));
}

// The next key, or none when the room has news for `rx` or the caller has
// typed nothing for `idle_limit` since `last_key` (then the call ends). A
// line said in the room wakes the wait at once; nothing else does.
awaitable<std::optional<Key>> chat_key(Term& t, ChatReceiver& rx, Clock::steady_point last_key,
                                       std::chrono::milliseconds idle_limit) {
  const auto left = last_key + idle_limit - clock().now_steady();
  if (left <= std::chrono::steady_clock::duration::zero()) throw idle_in_chat();
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(left);
  const std::optional<Key> key = co_await term_get_key_or(t, limit, [&rx] { return rx.ready(); });
  co_return key;
}

}  // namespace

// ---- Showing events ----------------------------------------------------------

std::string chat_time_stamp(int64_t unix_secs) { return format_local_time(unix_secs, "%H:%M"); }

std::string chat_clean_text(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string format_chat_event(const ChatEvent& e, int64_t viewer) {
  const std::string stamp = chat_time_stamp(e.time);
  switch (e.kind) {
    case ChatEventKind::Say:
      return fmt::format("\001n\001k\001h{} {}{}\001n\001w: {}", stamp,
                         e.user == viewer ? "\001h\001c" : "\001h\001y", e.from,
                         chat_clean_text(e.text));
    case ChatEventKind::Action:
      return fmt::format("\001n\001k\001h{} \001n\001m* {} {}", stamp, e.from, chat_clean_text(e.text));
    case ChatEventKind::Join:
      return fmt::format("\001n\001k\001h{} \001n\001g{} ({}) is here.", stamp, e.from, e.where);
    case ChatEventKind::Leave:
      return fmt::format("\001n\001k\001h{} \001n\001g{} has left.", stamp, e.from);
    case ChatEventKind::Notice:
      return fmt::format("\001n\001h\001b{}", e.text);
  }
  return {};
}

size_t chat_input_limit(uint16_t cols) {
  size_t n = cols >= 2 ? size_t(cols) - 2 : 0;
  n = std::clamp<size_t>(n, 20, 200);
  return n - 4;
}

// ---- The line-mode room screen ---------------------------------------------------

awaitable<void> chat_room_screen(Session& s, std::string& room, ChatReceiver& rx, bool is_private) {
  Term& t = s.term;
  ChatHub& hub = s.server->chat;
  const int64_t user = s.user.id;
  const std::string name = s.user.alias;
  const std::string where = where_of(s);
  std::u32string input;
  const size_t limit = chat_input_limit(t.cols);
  auto last_key = clock().now_steady();
  const auto idle_limit = t.idle_hangup;
  const std::function<void()> wake = co_await term_waker(t);
  rx.on_send(wake);
  co_await term_print(t, typing_prompt(t));
  for (;;) {
    const std::vector<ChatEvent> got = collect(rx);
    if (!got.empty()) {
      bool partner_gone = false;
      co_await erase_prompt_line(t);
      for (const ChatEvent& e : got) {
        const bool own = e.user == user && e.where == where;
        if (own && (e.kind == ChatEventKind::Join || e.kind == ChatEventKind::Leave ||
                    e.kind == ChatEventKind::Notice))
          continue;
        co_await term_print(t, format_chat_event(e, user) + "\r\n");
        if (is_private && e.kind == ChatEventKind::Leave && !own) partner_gone = true;
      }
      co_await term_print(t, typing_prompt(t));
      co_await term_print(t, to_utf8(input));
      if (partner_gone) {
        co_await term_print(t, "\r\n" + term_styled_line(t, Style::Notice, "The other side has left the chat."));
        co_await term_pause(t);
        co_return;
      }
    }
    const std::optional<Key> key = co_await chat_key(t, rx, last_key, idle_limit);
    if (!key) continue;
    last_key = clock().now_steady();
    if (co_await edit_chat_input(t, *key, input, limit)) {
    } else if (key->kind == KeyKind::Esc || is_ctrl_c(*key)) {
      if (input.empty()) co_return;
    } else if (key->kind == KeyKind::Enter) {
      const std::string typed = to_utf8(input);
      input.clear();
      co_await erase_prompt_line(t);
      const std::string line(trim_unicode_space(typed));
      if (line.empty()) {
        co_await term_print(t, typing_prompt(t));
        continue;
      }
      if (line.front() != '/') {
        chat_post_event(hub, room, user, name, where, ChatEventKind::Say, line);
        co_await term_print(t, typing_prompt(t));
        continue;
      }
      const std::string_view body = std::string_view(line).substr(1);
      const size_t space = body.find(' ');
      const std::string word = ascii_upper(body.substr(0, space));
      const std::string_view rest = space == std::string_view::npos ? "" : body.substr(space + 1);
      if (word == "Q" || word == "QUIT" || word == "EXIT") co_return;
      if (word == "W" || word == "WHO") {
        for (const ChatMember& m : chat_room_members(hub, room))
          co_await term_print_line(t, fmt::format("\001n\001c  {} \001k\001h({})", m.name, m.where));
      } else if (word == "ME") {
        chat_post_event(hub, room, user, name, where, ChatEventKind::Action, rest);
      } else if (!is_private && (word == "J" || word == "JOIN")) {
        std::string next(trim_spaces(rest));
        if (next.empty()) next = "Main";
        if (!next.starts_with("private-")) {
          chat_leave(hub, room, user, name, where);
          ChatSubscription sub = chat_subscribe(hub, next, user, name, where);
          rx = std::move(sub.receiver);
          rx.on_send(wake);
          room = next;
          session_set_activity(s, fmt::format("in group chat ({})", room));
          co_await term_print_line(t, fmt::format("\001n\001h\001wNow in \001y{}\001w.", room));
        }
      } else if (word == "R" || word == "ROOMS") {
        for (const ChatRoomEntry& r : chat_list_rooms(hub))
          co_await term_print_line(t, fmt::format("\001n\001c  {}: {} here", r.name, r.members));
      } else {
        co_await term_print_line(
            t, "\001n\001y/Q quit, /W who is here, /ME does something, /J ROOM change room, /R rooms");
      }
      co_await term_print(t, typing_prompt(t));
    }
  }
}

awaitable<void> chat_enter_room(Session& s, std::string room) {
  Term& t = s.term;
  ChatHub& hub = s.server->chat;
  const std::string where = where_of(s);
  set_doing(s, fmt::format("in group chat ({})", room));
  ChatSubscription sub = chat_subscribe(hub, room, s.user.id, s.user.alias, where);
  const ScopeExit leave([&] { chat_leave(hub, room, s.user.id, s.user.alias, where); });
  co_await clear_screen(t);
  co_await term_print(t, fmt::format("{}Group chat: \001y{}\001n  \001k\001h/Q quit  "
                                     "/W who  /ME action  /J room  /? help{}\r\n\r\n",
                                     term_style(t, Style::Heading), room, term_style(t, Style::Plain)));
  for (const ChatEvent& e : sub.recent)
    if (e.kind == ChatEventKind::Say || e.kind == ChatEventKind::Action)
      co_await term_print(t, format_chat_event(e, s.user.id) + "\r\n");
  co_await chat_room_screen(s, room, sub.receiver, false);
}

// ---- Private chat ----------------------------------------------------------------

namespace {

awaitable<void> split_chat(Session& s, const std::string& room, const std::string& partner,
                           ChatReceiver& rx) {
  Term& t = s.term;
  ChatHub& hub = s.server->chat;
  const int64_t user = s.user.id;
  const std::string where = where_of(s);
  const uint16_t rows = t.rows;
  const uint16_t cols = t.cols;
  const uint16_t half = rows / 2;
  const size_t limit = cols >= 4 ? size_t(cols) - 4 : 0;
  term_emit_colour(t);
  co_await term_print_bytes(t, "\x1b[2J\x1b[H");
  t.lines = 0;
  co_await term_print(t, fmt::format("{} Private chat with \001y{}\001n\001k\001h  (Esc or "
                                     "/Q to end){}",
                                     term_style(t, Style::Heading), partner, term_style(t, Style::Plain)));
  term_goto(t, 1, half);
  std::string divider = "\001n\001b\001h";
  for (int i = 1; i < cols; ++i) divider += "\u2500";
  co_await term_print(t, divider + "\001n");
  std::u32string input;
  auto last_key = clock().now_steady();
  const auto idle_limit = t.idle_hangup;
  rx.on_send(co_await term_waker(t));
  term_goto(t, 1, rows);
  co_await term_print(t, typing_prompt(t));
  bool partner_gone = false;
  for (;;) {
    for (const ChatEvent& e : collect(rx)) {
      const bool own = e.user == user && e.where == where;
      if (own && (e.kind == ChatEventKind::Join || e.kind == ChatEventKind::Leave ||
                  e.kind == ChatEventKind::Notice))
        continue;
      const uint16_t top = own ? uint16_t(half + 1) : uint16_t(2);
      const uint16_t bottom = own ? uint16_t(rows - 1) : uint16_t(half - 1);
      term_set_scroll_region(t, std::pair{top, bottom});
      term_goto(t, 1, bottom);
      co_await term_print(t, "\r\n" + format_chat_event(e, user));
      term_set_scroll_region(t, std::nullopt);
      if (!own && e.kind == ChatEventKind::Leave) partner_gone = true;
      term_goto(t, 1, rows);
      co_await term_print_bytes(t, "\x1b[K");
      co_await term_print(t, typing_prompt(t) + to_utf8(input));
    }
    if (partner_gone) break;
    const std::optional<Key> key = co_await chat_key(t, rx, last_key, idle_limit);
    if (!key) continue;
    last_key = clock().now_steady();
    if (co_await edit_chat_input(t, *key, input, limit)) {
    } else if (key->kind == KeyKind::Esc) {
      break;
    } else if (key->kind == KeyKind::Enter) {
      const std::string typed = to_utf8(input);
      input.clear();
      term_goto(t, 1, rows);
      co_await term_print_bytes(t, "\x1b[K");
      co_await term_print(t, typing_prompt(t));
      const std::string line(trim_unicode_space(typed));
      if (line == "/q" || line == "/Q") break;
      if (line.size() >= 4 && line.starts_with("/me "))
        chat_post_event(hub, room, user, s.user.alias, where, ChatEventKind::Action, line.substr(4));
      else if (!line.empty())
        chat_post_event(hub, room, user, s.user.alias, where, ChatEventKind::Say, line);
    }
  }
  term_set_scroll_region(t, std::nullopt);
  term_goto(t, 1, rows);
  co_await term_print(t, "\r\n");
  if (partner_gone) {
    co_await term_print(t, term_styled_line(t, Style::Notice, partner + " has left the chat."));
    co_await term_pause(t);
  }
}

}  // namespace

awaitable<void> private_chat_screen(Session& s, std::string room, std::string partner,
                                    std::optional<ChatReceiver> rx) {
  Term& t = s.term;
  ChatHub& hub = s.server->chat;
  const std::string where = where_of(s);
  set_doing(s, fmt::format("chatting privately with {}", partner));
  if (!rx) rx = chat_subscribe(hub, room, s.user.id, s.user.alias, where).receiver;
  const ScopeExit leave([&] { chat_leave(hub, room, s.user.id, s.user.alias, where); });
  const bool split = t.ansi && t.rows >= 20 &&
                     co_await db_call(user_wants_split_chat, s.db, s.user.id);
  if (split) {
    co_await split_chat(s, room, partner, *rx);
  } else {
    co_await clear_screen(t);
    co_await term_print(t, fmt::format("{}Private chat with \001y{}\001n  "
                                       "\001k\001h/Q to quit{}\r\n\r\n",
                                       term_style(t, Style::Heading), partner, term_style(t, Style::Plain)));
    co_await chat_room_screen(s, room, *rx, true);
  }
}

// ---- Waiting for an answer and paging the sysop -----------------------------------

awaitable<bool> wait_for_chat_answer(Session& s, std::string room, ChatReceiver& rx,
                                     std::string waiting, std::string absent) {
  Term& t = s.term;
  ChatHub& hub = s.server->chat;
  const std::string where = where_of(s);
  // Folded: with a long alias the line would run past a narrow terminal.
  co_await term_print(t, fold_words(fmt::format("\001n\001h\001w{} Waiting up to 3 minutes; press Q to stop "
                                                "waiting.\001n\r\n",
                                                waiting),
                                    t.cols));
  const auto start = clock().now_steady();
  // A dot every 2 seconds shows the wait goes on; the other side's joining
  // the room wakes it at once.
  auto next_dot = start + 2s;
  rx.on_send(co_await term_waker(t));
  auto answered = [&] {
    for (const ChatMember& m : chat_room_members(hub, room))
      if (m.user != s.user.id || m.where != where) return true;
    return false;
  };
  for (;;) {
    if (clock().now_steady() - start >= 180s) {
      co_await term_print(t, "\r\n" + term_styled_line(t, Style::Notice,
                                                  absent + " didn't answer. You could leave a message instead."));
      co_return false;
    }
    if (answered()) co_return true;
    const auto left = std::min(next_dot, start + 180s) - clock().now_steady();
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(std::max(left, decltype(left)::zero()));
    const std::optional<Key> key = co_await term_get_key_or(t, limit, answered);
    if (key && ((key->kind == KeyKind::Char && (key->ch == U'q' || key->ch == U'Q')) ||
                key->kind == KeyKind::Esc || is_ctrl_c(*key))) {
      co_await term_print(t, "\r\n\001n\001yStopped waiting.\001n\r\n");
      co_return false;
    }
    if (clock().now_steady() >= next_dot) {
      next_dot += 2s;
      co_await term_print(t, ".");
    }
  }
}

awaitable<void> page_sysop(Session& s) {
  Term& t = s.term;
  ChatHub& hub = s.server->chat;
  // Who to tell is settled before the caller types the topic.
  std::vector<std::pair<uint16_t, int64_t>> others;
  for (const NodeSlot& slot : online_nodes(*s.server))
    if (slot.node != s.node && slot.user > 0) others.emplace_back(slot.node, slot.user);
  auto find_sysops = [db = s.db, others] {
    std::vector<uint16_t> nodes;
    for (const auto& [node, user] : others) {
      try {
        const std::optional<User> u = user_by_id(db, user);
        if (u && u->level >= sysop_level) nodes.push_back(node);
      } catch (const std::exception& e) {
        // That sysop gets no notice; the page goes on.
        spdlog::warn("chat: reading user {}: {}", user, e.what());
      }
    }
    return nodes;
  };
  const std::vector<uint16_t> sysops = co_await db_call(std::move(find_sysops));
  if (!hub.sysop_available.load() && !session_has_exemption(s, U'C')) {
    co_await say_and_wait(t, term_styled_line(t, Style::Notice, "The sysop isn't available for chat right now. Leave "
                                                           "feedback with E (e-mail) instead."));
    co_return;
  }
  co_await term_print(t, ask(t, "What would you like to chat about? "));
  const std::string typed = co_await term_get_line(t, "", 60, LineOpts{});
  const std::string topic(trim_spaces(typed));
  if (topic.empty()) co_return;
  const ChatInvite inv = chat_invite(hub, s.node, s.user.alias, 0, topic);
  // News only while the page waits, as a private chat request is.
  const NoticeScope notice;
  for (uint16_t node : sysops)
    node_send(*s.server, node,
              notice_message(notice.id(), fmt::format("\x07{}{} on node {} is paging the sysop: {}",
                                                      standard_style(Style::Notice), inv.from, inv.from_node,
                                                      inv.about)));
  co_await db_call(db_log, s.db, int64_t(s.node), fmt::format("{} paged the sysop: {}", s.user.alias, topic));
  set_doing(s, "paging the sysop");
  const std::string where = where_of(s);
  ChatSubscription sub = chat_subscribe(hub, inv.room, s.user.id, s.user.alias, where);
  bool answered = false;
  {
    const ScopeExit done_waiting([&] {
      chat_cancel_invites(hub, s.node);
      notice_close(notice.id());
      if (!answered) chat_leave(hub, inv.room, s.user.id, s.user.alias, where);
    });
    answered = co_await wait_for_chat_answer(s, inv.room, sub.receiver, "Paging the sysop.", "The sysop");
  }
  if (!answered) co_return;
  std::string partner = "the sysop";
  for (const ChatMember& m : chat_room_members(hub, inv.room))
    if (m.user != s.user.id || m.where != where) {
      partner = m.name;
      break;
    }
  co_await private_chat_screen(s, inv.room, partner, std::move(sub.receiver));
}

// ---- The chat menu -------------------------------------------------------------

namespace {

// The request node `from` has waiting for this caller, if any.
std::optional<ChatInvite> request_from(Session& s, uint16_t from) {
  for (ChatInvite& i : chat_invites_for(s.server->chat, s.node, false))
    if (i.from_node == from && i.to_node == s.node) return std::move(i);
  return std::nullopt;
}

// Takes the other caller's request to this one and goes into their room:
// false when it has gone meanwhile.
awaitable<bool> take_request(Session& s, const ChatInvite& inv) {
  const std::optional<ChatInvite> taken = chat_take_invite(s.server->chat, inv.id);
  if (!taken) co_return false;
  co_await private_chat_screen(s, taken->room, taken->from, std::nullopt);
  co_return true;
}

awaitable<void> ask_for_private_chat(Session& s) {
  Term& t = s.term;
  ChatHub& hub = s.server->chat;
  co_await shell_run_action(s, "who");
  co_await term_print(t, ask(t, "Chat with which node: "));
  const std::string typed = co_await term_get_line(t, "", 3, LineOpts::digits);
  const std::optional<uint64_t> number = parse_unsigned(typed);
  if (typed.empty() || !number || *number > 0xFFFF) co_return;
  const auto to = uint16_t(*number);
  std::optional<NodeSlot> target;
  if (to != s.node)
    for (const NodeSlot& slot : online_nodes(*s.server))
      if (slot.node == to && slot.user > 0) target = slot;
  if (!target) {
    co_await say_and_wait(t, term_styled_line(t, Style::Refusal, "Nobody is on that node."));
    co_return;
  }
  // Asking someone who has already asked this caller answers them; otherwise
  // both would wait for each other until the time-out.
  if (std::optional<ChatInvite> theirs = request_from(s, to))
    if (co_await take_request(s, *theirs)) co_return;
  if (s.user.level < sysop_level && !co_await db_call(user_accepts_pages, s.db, target->user)) {
    co_await say_and_wait(t, term_styled_line(t, Style::Notice, target->alias + " isn't taking chat requests right now."));
    co_return;
  }
  // Both may have asked at the same moment, each before seeing the other's
  // request: the later request gives way and answers the earlier one, whose
  // sender waits on. The later one is withdrawn before anyone is told of it.
  ChatInvite inv;
  for (;;) {
    inv = chat_invite(hub, s.node, s.user.alias, to, "private chat");
    const std::optional<ChatInvite> theirs = request_from(s, to);
    if (!theirs || theirs->id > inv.id) break;
    chat_cancel_invites(hub, s.node);
    if (co_await take_request(s, *theirs)) co_return;
  }
  // The line is news only while this request waits: a caller busy in a door
  // meanwhile never sees it once the request is withdrawn or answered.
  const NoticeScope notice;
  node_send(*s.server, to,
            notice_message(notice.id(),
                           fmt::format("\x07{}{} on node {} would like to chat with you: press P "
                                       "in the chat menu to answer.",
                                       standard_style(Style::Notice), s.user.alias, s.node)));
  const std::string where = where_of(s);
  ChatSubscription sub = chat_subscribe(hub, inv.room, s.user.id, s.user.alias, where);
  bool answered = false;
  {
    const ScopeExit done_waiting([&] {
      chat_cancel_invites(hub, s.node);
      notice_close(notice.id());
      if (!answered) chat_leave(hub, inv.room, s.user.id, s.user.alias, where);
    });
    answered = co_await wait_for_chat_answer(s, inv.room, sub.receiver,
                                             fmt::format("Asked {} to chat.", target->alias), target->alias);
  }
  if (!answered) co_return;
  co_await private_chat_screen(s, inv.room, target->alias, std::move(sub.receiver));
}

awaitable<void> answer_private_chat(Session& s) {
  Term& t = s.term;
  ChatHub& hub = s.server->chat;
  const std::vector<ChatInvite> invites = chat_invites_for(hub, s.node, s.user.level >= sysop_level);
  if (invites.empty()) {
    co_await say_and_wait(t, term_styled_line(t, Style::Notice, "Nobody is asking to chat right now."));
    co_return;
  }
  ChatInvite chosen = invites.front();
  if (invites.size() > 1) {
    for (size_t i = 0; i < invites.size(); ++i)
      co_await term_print(t, fmt::format("\001n\001h\001y{:2}\001n {} (node {}): {}\r\n", i + 1,
                                         invites[i].from, invites[i].from_node, invites[i].about));
    co_await term_print(t, ask(t, "Answer which: "));
    const std::optional<uint64_t> n = co_await term_get_number(t, invites.size(), std::nullopt);
    if (!n || *n < 1 || *n > invites.size()) co_return;
    chosen = invites[*n - 1];
  }
  const std::optional<ChatInvite> taken = chat_take_invite(hub, chosen.id);
  if (!taken) {
    co_await say_and_wait(t, term_styled_line(t, Style::Notice, "That request has gone."));
    co_return;
  }
  co_await private_chat_screen(s, taken->room, taken->from, std::nullopt);
}

const char* on_off(bool v) { return v ? "on" : "off"; }

}  // namespace

awaitable<void> chat_menu(Session& s) {
  Term& t = s.term;
  if (!s.server) co_return;
  ChatHub& hub = s.server->chat;
  if (s.user.level < sysop_level && session_is_restricted(s, U'C')) {
    co_await say_and_wait(t, term_styled_line(t, Style::Refusal, "Chat is switched off for your account."));
    co_return;
  }
  const std::string id = std::to_string(s.user.id);
  for (;;) {
    set_doing(s, "in the chat menu");
    const std::vector<ChatInvite> invites = chat_invites_for(hub, s.node, s.user.level >= sysop_level);
    const std::vector<ChatRoomEntry> rooms = chat_list_rooms(hub);
    if (!s.user.expert) {
      term_emit_colour(t);
      term_cls(t);
      if (!co_await show_screen(s, "menu/chat")) {
        auto read = [db = s.db, user = s.user.id] {
          return std::array<bool, 3>{user_accepts_pages(db, user), user_accepts_alerts(db, user),
                                     user_wants_split_chat(db, user)};
        };
        const std::array<bool, 3> opts = co_await db_call(std::move(read));
        co_await term_print(
            t, fmt::format("{}Chat{}\r\n\r\n"
                           "\001h\001yJ\001n Join or start group chat (the Main room, or name another)\r\n"
                           "\001h\001yP\001n Private chat with someone online (or answer someone asking you)\r\n"
                           "\001h\001yC\001n Chat with the sysop\r\n"
                           "\001h\001yD\001n Others can ask you to chat: {}\r\n"
                           "\001h\001yA\001n Logon and logoff alerts: {}\r\n"
                           "\001h\001yS\001n Split-screen private chat: {}\r\n"
                           "\001h\001yQ\001n Quit\r\n",
                           term_style(t, Style::Heading), term_style(t, Style::Plain), on_off(opts[0]),
                           on_off(opts[1]), on_off(opts[2])));
      }
      for (const ChatRoomEntry& r : rooms)
        co_await term_print(t, fmt::format("\001n\001c  Group chat room \001h{}\001n\001c: {} here\r\n",
                                           r.name, r.members));
      // Folded, the rest indented: an alias and a 60-character topic run
      // past 80 columns.
      for (const ChatInvite& i : invites)
        co_await term_print(t, fold_words(fmt::format("{}  {} on node {} wants to chat with {}: "
                                                      "\001w{}{} (P to answer)\r\n",
                                                      term_style(t, Style::Notice), i.from, i.from_node,
                                                      i.to_node ? "you" : "the sysop", i.about,
                                                      term_style(t, Style::Plain)),
                                          t.cols, 4));
    }
    co_await term_print(t, "\r\n\001n\001h\001y\u25a0 \001wChat \001y\u25a0 \001n\001c[J,P,C,D,A,S,Q]: " +
                               std::string(term_style(t, Style::Input)));
    const char32_t key = co_await term_get_key_from(t, "JPCDASQTFRIMW", U'Q');
    std::string shown;
    utf8_append(shown, key);
    co_await term_print(t, shown + "\r\n");
    switch (key) {
      case U'J': {
        co_await term_print(t, ask(t, "Room (Enter for Main): "));
        const std::string typed = co_await term_get_line(t, "", 20, LineOpts{});
        std::string room(trim_spaces(typed));
        if (room.empty()) room = "Main";
        if (!room.starts_with("private-")) co_await chat_enter_room(s, room);
        break;
      }
      case U'P':
        // Read again now: a request may have come in while the menu waited.
        if (!chat_invites_for(hub, s.node, s.user.level >= sysop_level).empty())
          co_await answer_private_chat(s);
        else co_await ask_for_private_chat(s);
        break;
      case U'C': co_await page_sysop(s); break;
      case U'D': co_await db_call(kv_toggle_flag, s.db, "chat_nopage:" + id); break;
      case U'A': co_await db_call(kv_toggle_flag, s.db, "alerts_off:" + id); break;
      case U'S': co_await db_call(kv_toggle_flag, s.db, "chat_nosplit:" + id); break;
      case U'M': co_await shell_run_action(s, "nodemsg"); break;
      case U'W':
        co_await shell_run_action(s, "who");
        co_await term_pause(t);
        break;
      case U'Q': co_return;
      default:
        co_await term_print(t, term_styled_line(t, Style::Notice, "That isn't available on this BBS."));
        co_await term_pause(t);
        break;
    }
  }
}

// ---- Registration ----------------------------------------------------------------

namespace {

// The room name is trimmed as the chat menu's J trims what the caller
// types, so "groupchat: Lobby" in a menu meets the callers who joined
// Lobby there rather than opening a room " Lobby" of its own. Private rooms
// are reached only by their invitations.
awaitable<bool> group_chat_action(ActionCall& c) {
  std::string room(trim_spaces(c.arg));
  if (room.empty()) room = "Main";
  if (c.s.server && !room.starts_with("private-")) co_await chat_enter_room(c.s, room);
  co_return true;
}

awaitable<void> page_sysop_checked(Session& s) {
  if (s.server) co_await page_sysop(s);
}

}  // namespace

void register_chat(Registry& r) {
  r.add_action("chat", action_of<chat_menu>);
  r.add_action("groupchat", group_chat_action);
  r.add_action("pagesysop", action_of<page_sysop_checked>);
}

}  // namespace kestrove
