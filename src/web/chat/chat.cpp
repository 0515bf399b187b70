// GET /admin/chat and its forms (availability, answer a page, leave), the
// room page, its poll and say, and the presence table behind them.
#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "web/chat/chat.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "db/call.hpp"
#include "db/users.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// Serves the sysop's browser chat, where each handler first runs sysop_page_check and returns its
// refusal if there is no user. The room page subscribes the sysop to the hub and starts a presence
// entry. Its script then polls about once a second, and each poll renews the entry and fetches new
// lines. Browsers do not announce that they have gone, so the chat page and the poll sweep the
// table, and an entry left too long becomes a hub leave. The table is shared by the whole process
// behind one mutex, and everything done here in the hub carries the place "web", which keeps it
// apart from the same user's presence elsewhere.
constexpr std::string_view kWeb = "web";

// The key is (user, room), so one user can sit in several rooms with a separate timer for each,
// while two tabs on the same room share one entry. The mutex guards the map and is not recursive,
// so code that holds it must not call another chat_presence function.
struct Presence {
  std::mutex mutex;
  std::map<std::pair<int64_t, std::string>, Clock::steady_point> seen;
};
// A function-local static is built on first use, and the language makes that first use
// thread-safe.
Presence& presence() {
  static Presence p;
  return p;
}

// These words are what the room script compares against. It has branches for say, action, join and
// leave, and draws any other kind as bare text, so a value outside the enum ends up shown as a
// notice.
std::string_view kind_name(ChatEventKind k) {
  switch (k) {
    case ChatEventKind::Say: return "say";
    case ChatEventKind::Action: return "action";
    case ChatEventKind::Join: return "join";
    case ChatEventKind::Leave: return "leave";
    case ChatEventKind::Notice: return "notice";
  }
  return "notice";
}

// Chat text can hold bytes that are not UTF-8, on which the library's default handler throws. The
// replace handler writes U+FFFD instead, so one bad line cannot fail a whole poll.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The sysop's alias, or `fallback` when the record cannot be read.
asio::awaitable<std::string> alias_of(const Db& db, int64_t id, std::string fallback) {
  // Stays empty both when the read throws and when there is no such user, and either way the
  // fallback is returned. The database is taken by reference, so the caller must keep it alive
  // across the await.
  std::optional<User> u;
  try {
    u = co_await db_call(user_by_id, db, id);
  } catch (const std::exception& e) {
    spdlog::warn("web: chat: user {} could not be read: {}", id, to_error(e).joined());
  }
  co_return u ? u->alias : fallback;
}

// The sweep blocks on database reads, so it is handed to run_blocking. The job holds its own
// shared_ptr, which keeps the server alive while it runs, and the await means the caller goes on
// with departed users already removed.
asio::awaitable<void> sweep_on_pool(std::shared_ptr<Server> server) {
  auto job = [server] { chat_presence_sweep(*server); };
  co_await run_blocking(std::move(job));
}

// The room is encoded for the query string first and then escaped for the attribute. The label
// goes in as it is, so pass fixed text or text already escaped.
std::string room_link(std::string_view room, std::string_view label) {
  return fmt::format("<a href=\"/admin/chat/room?r={}\">{}</a>", html_escape(url_encode(room)), label);
}

// ROOM is a placeholder that chat_room_page replaces with a quoted literal. The script remembers
// the seq of the last line drawn and sends it as since. The next poll is set up only after the
// last one has ended, failed or not, so requests do not pile up and a lost connection recovers by
// itself. Names and text go in through textContent and text nodes, so they are never read as
// markup.
constexpr std::string_view kRoomScript = R"JS(<script>
(function () {
  var room = ROOM, since = 0;
  var log = document.getElementById('log'), t = document.getElementById('t'), who = document.getElementById('who');
  function span(text, color, bold) {
    var s = document.createElement('span');
    s.textContent = text;
    if (color) s.style.color = color;
    if (bold) s.style.fontWeight = 'bold';
    return s;
  }
  function add(l) {
    var d = document.createElement('div');
    var clock = new Date(l.time * 1000).toTimeString().slice(0, 5);
    if (l.kind === 'say') {
      d.appendChild(span(clock, '#666'));
      d.appendChild(document.createTextNode(' '));
      d.appendChild(span(l.from, l.mine ? '#5ff' : '#ff5', true));
      d.appendChild(document.createTextNode(': ' + l.text));
    } else if (l.kind === 'action') {
      d.appendChild(span(clock + ' * ' + l.from + ' ' + l.text, '#c5c'));
    } else if (l.kind === 'join') {
      d.appendChild(span(clock + ' ' + l.from + ' (' + l.place + ') is here.', '#5c5'));
    } else if (l.kind === 'leave') {
      d.appendChild(span(clock + ' ' + l.from + ' has left.', '#5c5'));
    } else {
      d.appendChild(span(l.text, '#58f'));
    }
    log.appendChild(d);
    log.scrollTop = log.scrollHeight;
  }
  function poll() {
    fetch('/admin/chat/poll?r=' + encodeURIComponent(room) + '&since=' + since,
          {cache: 'no-store', credentials: 'same-origin'})
      .then(function (r) { if (!r.ok) throw new Error('status'); return r.json(); })
      .then(function (j) {
        (j.lines || []).forEach(function (l) { add(l); since = l.seq; });
        who.textContent = 'Here: ' + (j.members || []).join(', ');
      })
      .catch(function () {})
      .then(function () { setTimeout(poll, 1000); });
  }
  document.getElementById('f').addEventListener('submit', function (e) {
    e.preventDefault();
    var v = t.value;
    t.value = '';
    if (!v.trim()) return;
    fetch('/admin/chat/say', {method: 'POST', credentials: 'same-origin',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: 'r=' + encodeURIComponent(room) + '&text=' + encodeURIComponent(v)}).catch(function () {});
  });
  t.focus();
  poll();
})();
</script>)JS";

}  // namespace

// The first call for a pair creates its entry and later calls move the time on, so joining and
// polling share this one function.
void chat_presence_touch(int64_t user, std::string_view room) {
  Presence& p = presence();
  std::lock_guard lock(p.mutex);
  p.seen[{user, std::string(room)}] = clock().now_steady();
}

// Erasing a pair that is not in the table does nothing.
void chat_presence_forget(int64_t user, std::string_view room) {
  Presence& p = presence();
  std::lock_guard lock(p.mutex);
  p.seen.erase({user, std::string(room)});
}

size_t chat_presence_count() {
  Presence& p = presence();
  std::lock_guard lock(p.mutex);
  return p.seen.size();
}

// Because the lock is kept throughout, a poll cannot renew an entry between its being found stale
// and its leave being sent. A touch from another thread waits until the sweep is over.
void chat_presence_sweep(Server& server) {
  Presence& p = presence();
  std::lock_guard lock(p.mutex);  // held for the whole sweep: presence, then database, then hub
  const auto now = clock().now_steady();
  // Stale keys are copied out first, since erasing from the map inside the range loop would
  // invalidate its iterator. The age is cut to whole seconds before the comparison: at 30.9 s it
  // counts as 30 and stays, at 31 s it goes.
  std::vector<std::pair<int64_t, std::string>> stale;
  for (const auto& [key, at] : p.seen)
    if (now > at && std::chrono::duration_cast<std::chrono::seconds>(now - at).count() > 30) stale.push_back(key);
  for (const auto& key : stale) {
    // Erased before the user is read, so a failing database does not leave the entry to be tried
    // again. The key is the copy in the vector and stays valid for the leave below.
    p.seen.erase(key);
    std::string alias;
    // The try is inside the loop so that one unreadable user does not stop the remaining entries
    // from leaving.
    try {
      auto u = user_by_id(server.db, key.first);
      if (u) alias = u->alias;
    } catch (const std::exception& e) {
      // The leave line carries an empty name; the caller leaves all the same.
      spdlog::warn("web: chat: user {} could not be read: {}", key.first, to_error(e).joined());
      alias.clear();
    }
    chat_leave(server.chat, key.second, key.first, alias, kWeb);
  }
}

// A line is mine only when both the user and the place match, so what the same sysop typed outside
// the browser is drawn as someone else's. The event id goes out as seq, the value the script sends
// back as since. No events give "[]".
std::string chat_lines_json(const std::vector<ChatEvent>& events, int64_t user) {
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& e : events)
    lines.push_back({{"from", e.from},
                     {"kind", kind_name(e.kind)},
                     {"mine", e.user == user && e.where == kWeb},
                     {"place", e.where},
                     {"seq", e.id},
                     {"text", e.text},
                     {"time", e.time}});
  return dump(lines);
}

// "/me waves" becomes an Action with the text "waves", and "hello" becomes a Say. The prefix needs
// its trailing space, so "/menu" is an ordinary Say.
std::optional<std::pair<ChatEventKind, std::string>> chat_say_line(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.size() >= 4 && t.substr(0, 4) == "/me ") return std::pair{ChatEventKind::Action, std::string(t.substr(4))};
  if (t.empty()) return std::nullopt;
  return std::pair{ChatEventKind::Say, std::string(t)};
}

namespace {

asio::awaitable<HttpResponse> chat_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  std::shared_ptr<Server> server = st->server;
  // Swept before the rooms are read, so the counts below do not include browsers that stopped
  // polling.
  co_await sweep_on_pool(server);
  ChatHub& hub = server->chat;
  // Read once, so the status text and the button label cannot disagree if the flag changes
  // meanwhile.
  const bool available = hub.sysop_available.load();
  std::string b = fmt::format(
      "<section><h2>Chat</h2><form method=\"post\" action=\"/admin/chat/available\">You are <b>{}</b> for chat. "
      "<button class=\"alt\">{}</button></form><p class=\"muted\">When you are not available, callers are told to "
      "leave feedback (users with exemption C can still page).</p></section>",
      available ? "available" : "not available", available ? "Set not available" : "Set available");
  b += "<section><h2>Pages</h2>";
  const auto invites = hub.invites_snapshot();
  if (invites.empty()) {
    b += "<p class=\"muted\">Nobody is paging. This page checks again every 10 seconds.</p>";
  } else {
    b += "<table><tr><th>From</th><th>For</th><th>About</th><th>When</th><th></th></tr>";
    // A to_node of 0 means the page is for the sysop, and only those rows get an Answer button.
    // Pages between nodes are listed for information.
    for (const auto& i : invites)
      b += fmt::format(
          "<tr><td>{} (node {})</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", html_escape(i.from),
          i.from_node, i.to_node == 0 ? std::string("the sysop") : fmt::format("node {}", i.to_node),
          html_escape(i.about), web_fmt_time(i.time),
          i.to_node == 0 ? fmt::format("<form class=\"inline\" method=\"post\" action=\"/admin/chat/answer\"><input "
                                       "type=\"hidden\" name=\"id\" value=\"{}\"><button>Answer</button></form>",
                                       i.id)
                         : std::string());
    b += "</table>";
  }
  b += "</section><section><h2>Group chat</h2><table><tr><th>Room</th><th>People</th><th></th></tr>";
  auto rooms = chat_list_rooms(hub);
  bool main_there = false;
  for (const auto& r : rooms) main_there = main_there || r.name == "Main";
  // Main is put first with 0 people when the hub does not list it, so there is a room to join even
  // when all are empty.
  if (!main_there) rooms.insert(rooms.begin(), ChatRoomEntry{"Main", 0});
  for (const auto& r : rooms)
    b += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>", html_escape(r.name), r.members,
                     room_link(r.name, "Join"));
  b += "</table></section>";
  const auto privates = hub.room_summaries();
  if (!privates.empty()) {
    b += "<section><h2>Private chats going on</h2><ul>";
    for (const auto& p : privates) {
      std::string who;
      for (const auto& m : p.members) who += (who.empty() ? "" : ", ") + m;
      b += "<li>" + html_escape(who) + " " + room_link(p.name, "join") + "</li>";
    }
    b += "</ul></section>";
  }
  // Reloading the whole page loses nothing, because its forms hold only buttons and hidden fields.
  b += "<script>setTimeout(function () { location.reload(); }, 10000);</script>";
  co_return http_html(web_page_frame(*current_config(*server), "Chat", true, b));
}

asio::awaitable<HttpResponse> chat_available_post(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  // The form does not carry the wanted state, so the post flips whatever the flag is at that
  // moment. The redirect afterwards keeps a browser reload from sending the form again.
  st->server->chat.flip_sysop_available();
  co_return http_see_other("/admin/chat");
}

asio::awaitable<HttpResponse> chat_answer_post(std::shared_ptr<WebState> st, const HttpRequest& req,
                                               web::chat::IdForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  // Nothing is returned when the id no longer matches an invitation, for instance because it was
  // already taken, and the sysop goes back to the list. Answering does not join the room itself:
  // the redirect leads to chat_room_page, which subscribes.
  auto invite = chat_take_invite(st->server->chat, form.id);
  if (!invite) co_return http_see_other("/admin/chat");
  co_return http_see_other("/admin/chat/room?r=" + invite->room);
}

asio::awaitable<HttpResponse> chat_leave_post(std::shared_ptr<WebState> st, const HttpRequest& req,
                                              web::chat::SayForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  const int64_t me = check.user->id;
  std::string alias = co_await alias_of(st->server->db, me, "");
  chat_leave(st->server->chat, form.r, me, alias, kWeb);
  // Without this the entry would age out and a later sweep would send a second leave for the same
  // room.
  chat_presence_forget(me, form.r);
  co_return http_see_other("/admin/chat");
}

asio::awaitable<HttpResponse> chat_room_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                             web::chat::RoomQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  // A blank name would otherwise reach chat_subscribe as a room of its own.
  if (trim_unicode_space(q.r).empty()) co_return http_see_other("/admin/chat");
  const int64_t me = check.user->id;
  std::string alias = co_await alias_of(st->server->db, me, "Sysop");
  ChatHub& hub = st->server->chat;
  bool joined = false;
  // A reload finds the sysop already in the room and does not subscribe twice. The place is
  // compared too, so being in the room from elsewhere does not count as being here in the browser.
  for (const auto& m : chat_room_members(hub, q.r)) joined = joined || (m.user == me && m.where == kWeb);
  if (!joined) (void)chat_subscribe(hub, q.r, me, alias, kWeb);  // the poll reads the lines
  // Starts the timer before the first poll. If the browser closes before polling, the sweep still
  // has an entry to end.
  chat_presence_touch(me, q.r);
  // The room name comes from callers: "<" as \u003c keeps it from ending the
  // script or opening a comment there.
  std::string literal = dump(nlohmann::json(q.r));
  std::string safe;
  for (char c : literal) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  std::string script(kRoomScript);
  // The first ROOM in the script is the placeholder. If it were removed, find would return npos
  // and replace would throw. The script is later passed to fmt as an argument, so its braces are
  // not taken for format fields.
  script.replace(script.find("ROOM"), 4, safe);
  const std::string name = html_escape(q.r);
  std::string b = fmt::format(
      "<section><h2>Chat: {0}</h2><div id=\"log\" style=\"background:#000;color:#ccc;font:15px/1.35 'IBM Plex "
      "Mono','DejaVu Sans Mono',Consolas,monospace;height:55vh;overflow-y:auto;padding:8px;border:1px solid "
      "var(--line)\"></div><form id=\"f\" style=\"display:flex;gap:8px;margin-top:8px\"><input type=\"text\" "
      "id=\"t\" autocomplete=\"off\" style=\"flex:1\" placeholder=\"Type and press Enter. /me does an action.\">"
      "<button>Send</button></form><form method=\"post\" action=\"/admin/chat/leave\" style=\"margin-top:8px\">"
      "<input type=\"hidden\" name=\"r\" value=\"{0}\"><button class=\"alt\">Leave the chat</button></form>"
      "<p class=\"muted\" id=\"who\"></p></section>{1}",
      name, script);
  co_return http_html(web_page_frame(*current_config(*st->server), "Chat", true, b));
}

asio::awaitable<HttpResponse> chat_poll(std::shared_ptr<WebState> st, const HttpRequest& req, web::chat::RoomQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  const int64_t me = check.user->id;
  // Touched before the sweep, so a poll arriving after a long gap renews its own entry instead of
  // being swept out by it.
  chat_presence_touch(me, q.r);
  co_await sweep_on_pool(st->server);
  ChatHub& hub = st->server->chat;
  // Read after the sweep, so the lines and the member list of this reply already reflect anyone it
  // removed.
  const auto events = hub.room_history(q.r, q.since);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : chat_room_members(hub, q.r)) list.push_back(m.name + " (" + m.where + ")");
  HttpResponse r;
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Cache-Control", "no-store");
  // Both parts are finished JSON text, so they are joined as strings rather than parsed again.
  r.body = "{\"lines\":" + chat_lines_json(events, me) + ",\"members\":" + dump(list) + "}";
  co_return r;
}

asio::awaitable<HttpResponse> chat_say_post(std::shared_ptr<WebState> st, const HttpRequest& req,
                                            web::chat::SayForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  const int64_t me = check.user->id;
  std::string alias = co_await alias_of(st->server->db, me, "Sysop");
  // Blank text posts nothing but still counts as a sign of life and gets "ok". The script does not
  // draw the line itself: the sysop sees it when the next poll brings it back.
  if (auto line = chat_say_line(form.text))
    chat_post_event(st->server->chat, form.r, me, alias, kWeb, line->first, line->second);
  chat_presence_touch(me, form.r);
  co_return http_text(200, "ok");
}

}  // namespace

// SayForm also serves the leave route, whose form sends just r, because text is optional. In the
// same way the room page's links leave out since, which stays 0.
WebRouter chat_router() {
  WebRouter r;
  r.add("GET", "/admin/chat", chat_page);
  r.add("GET", "/admin/chat/room", query_handler<web::chat::RoomQ>(chat_room_page));
  r.add("GET", "/admin/chat/poll", query_handler<web::chat::RoomQ>(chat_poll));
  r.add("POST", "/admin/chat/say", form_handler<web::chat::SayForm>(chat_say_post));
  r.add("POST", "/admin/chat/answer", form_handler<web::chat::IdForm>(chat_answer_post));
  r.add("POST", "/admin/chat/leave", form_handler<web::chat::SayForm>(chat_leave_post));
  r.add("POST", "/admin/chat/available", chat_available_post);
  return r;
}

}  // namespace kestrove
