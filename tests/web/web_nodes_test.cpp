// The node pages through the site's router on fake time, signed in as a
// sysop: node control and recent calls, the web spy, inactive users,
// statistics and timed events.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "db/events.hpp"
#include "db/stats.hpp"
#include "db/callers.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "server/event_requests.hpp"
#include "server/server.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/term_support.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/nodes.hpp"
#include "web/chat/chat.hpp"
#include "web/page.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using testing::make_temp_dir;
using testing::run_fake;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::has;
// Each search restarts one character after the last hit, so overlapping matches count separately:
// "aa" is found twice in "aaa". The tests also pass cut-off labels such as ">Quiet o", which
// counts both the "Quiet on" and the "Quiet off" button.
size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The test's side of one caller on a node. It holds the receiving ends of the two channels, so a
// test can see what the server sent to the caller and what a spying sysop typed, and it shares the
// tap that the spy pages read the screen from.
struct Caller {
  uint16_t node = 0;
  Receiver<std::string> messages;
  Receiver<std::string> keys;
  std::shared_ptr<ScreenTap> tap;
};

// Each test gets a new fixture object, with its own directory, database, clock and site. A test
// that sends requests calls start() first, which also signs the sysop in; after that the requests
// go straight to the router through send(), without a socket.
class WebNodesTest : public ::testing::Test {
 protected:
  // The site goes first because its server was given the database, then the fixture's own handle,
  // and only then the directory that holds the database file. With the error_code form a failed
  // removal does not throw out of the teardown.
  void TearDown() override {
    site = {};
    db = Db();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void start(const std::string& toml = "[bbs]\nnodes = 4\n") {
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before load_config reads the directory.
    std::ofstream(dir / "kestrove.toml") << toml;
    Config c = load_config(dir);
    // The path has to be taken from the config here, because the config is moved into the server a
    // few lines down.
    db = db_open(data_dir(c) / "kestrove.db");
    auto [tx, rx] = make_channel<std::string>();
    // The server gets the sending end of this channel and the fixture keeps the other, so a test
    // can read a request to run an event without anything running it.
    events = std::move(rx);
    site = web_router(server_new(std::move(c), db, std::move(tx)));
    // The account must exist before sign_in(), which logs in with this same alias and password.
    sysop = create_user(db, "Sysop", "pw-sysop1", 99, 60);
    sign_in();
  }
  // A sysop session lasts 12 hours: tests that move the clock further sign in again.
  void sign_in() {
    HttpResponse r = send("POST", "/admin/login", "alias=Sysop&password=pw-sysop1", false);
    // This is a fatal check so that a refused login stops here, before the cookie header is
    // dereferenced below.
    ASSERT_EQ(r.status, 303u);
    auto v = r.headers.get("Set-Cookie");
    // Only the part before the first semicolon is kept, the name and value, because a browser
    // sends back just that and not the cookie's attributes.
    cookie = std::string(v->substr(0, v->find(';')));
  }
  // Builds a request as a browser would and runs the router's answer to its end on the fixture's
  // clock. With signed_in false the cookie is left out, which is how the tests show what a
  // stranger gets.
  HttpResponse send(std::string method, std::string target, std::string body = "", bool signed_in = true,
                    std::string content_type = "application/x-www-form-urlencoded") {
    HttpRequest req;
    req.method = std::move(method);
    // The target is split at the first question mark: "/admin/spy?node=1" gives the path
    // "/admin/spy" and the query "node=1". Without one, substr(0, npos) takes the whole target and
    // the query stays empty.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    // A GET carries no content type whatever was passed, and an empty type leaves the header out
    // of a POST too.
    if (req.method == "POST" && !content_type.empty()) req.headers.add("Content-Type", content_type);
    if (signed_in) req.headers.add("Cookie", cookie);
    req.body = std::move(body);
    req.peer = {"203.0.113.5", 40000};
    return testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  }
  HttpResponse get(std::string target) { return send("GET", std::move(target)); }
  HttpResponse post(std::string target, std::string body) { return send("POST", std::move(target), std::move(body)); }
  // A response without the header gives an empty string, so a wrong answer shows up as a failed
  // comparison and not as a dereference of nothing.
  static std::string location(const HttpResponse& r) {
    auto v = r.headers.get("Location");
    return v ? std::string(*v) : "";
  }
  // The newest line comes first, which NodeActionsByNodeState relies on when it checks front().
  // Tests that compare the size before and after an action need the log to stay under the 500
  // lines asked for here.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : recent_log(db, 500)) out.push_back(e.text);
    return out;
  }
  // Counts whole lines that are equal to the text, not lines that contain it, so callers pass the
  // full wording with its "web: " prefix.
  size_t logged(std::string_view text) {
    size_t n = 0;
    for (const auto& t : log_texts()) n += t == text;
    return n;
  }
  Server& server() { return *site.state->server; }
  // A caller on the next free node; logged on as `user` unless it is empty.
  Caller call(const std::optional<User>& user) {
    Caller c;
    auto [tx, rx] = make_channel<std::string>();
    // The pair shares one spy connection: the tap goes to the node, and the receiver gets the keys
    // that the spy page sends to that caller.
    auto [tap, keys] = spy_tap_new();
    c.messages = std::move(rx);
    c.keys = std::move(keys);
    c.tap = tap;
    // The result is dereferenced without a check, so a test must not place more callers than the
    // nodes it configured, four by default.
    c.node = *alloc_node(server(), "Telnet", "10.0.0.1", tx, std::make_shared<std::atomic<bool>>(false), tap);
    // Without this step the node is taken but has no user, which the pages show as "logging on"
    // and the node table holds as user id 0.
    if (user) node_logon(server(), c.node, user->alias, "", user->id, false);
    return c;
  }

  // Requests run on this clock, so advancing it is what ages sessions, spy watching, chat presence
  // and accounts. It stands still between those calls.
  FakeTime ft;
  asio::io_context io;
  fs::path dir = make_temp_dir();
  Db db;
  WebSite site;
  Receiver<std::string> events;
  User sysop;
  // The name and value pair from the last sign_in(), sent by send() unless a test asks for a
  // request without it.
  std::string cookie;
};

TEST_F(WebNodesTest, EveryNodePageWantsTheSysopAndBadInputIsRefused) {
  start();
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/admin/spy?node=1"},    {"GET", "/admin/spy/screen?node=1"}, {"POST", "/admin/spy/keys"},
      {"POST", "/admin/node"},         {"GET", "/admin/purge"},             {"POST", "/admin/purge"},
      {"GET", "/admin/stats"},         {"GET", "/admin/events"},            {"POST", "/admin/events/run"}};
  Caller c = call(sysop);
  // Counted once the caller is on the node, so the comparison below sees only what the refused
  // requests might have added.
  const size_t lines = log_texts().size();
  for (const auto& [method, target] : routes) {
    // One body carries the fields of the different POST routes together. If a handler ran without
    // a session it would have a valid node, action and key to act on, and the checks after the
    // loop would notice the lock, the key or the log line.
    HttpResponse r = send(method, target, "node=1&action=lock&keys=x&name=backup", false);
    // A stranger gets the login form with status 200 rather than a redirect or an error, so the
    // body has to be checked as well to know that the page was withheld.
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_TRUE(has(r.body, "<h2>Sysop log in</h2>")) << target;
  }
  EXPECT_EQ(node_flags(server(), 1), NodeFlags{});
  EXPECT_FALSE(c.keys.try_receive());
  EXPECT_FALSE(c.messages.try_receive());
  EXPECT_EQ(log_texts().size(), lines);

  struct Bad {
    std::string method, target, body, type;
    unsigned status;
  };
  // The status tells where the input failed: 400 for a missing or unusable query value on a GET,
  // 422 for a form field that is absent or invalid, 415 for a body that is not a form. Node 70000
  // is refused because it does not fit in 16 bits, unlike node 5 in the next test, which is a
  // valid number that just names no node.
  const Bad bad[] = {
      {"GET", "/admin/spy?node=x", "", "", 400},
      {"GET", "/admin/spy/screen?node=70000", "", "", 400},
      {"GET", "/admin/spy/screen", "", "", 400},
      {"POST", "/admin/node", "node=1", "application/x-www-form-urlencoded", 422},
      {"POST", "/admin/node", "node=-1&action=lock", "application/x-www-form-urlencoded", 422},
      {"POST", "/admin/node", "node=1&action=lock", "text/plain", 415},
      {"POST", "/admin/spy/keys", "keys=a", "application/x-www-form-urlencoded", 422},
      {"POST", "/admin/events/run", "", "application/x-www-form-urlencoded", 422},
  };
  for (const auto& b : bad) {
    HttpResponse r = send(b.method, b.target, b.body, true, b.type);
    EXPECT_EQ(r.status, b.status) << b.target << " " << b.body;
  }
  // The refused lock requests named node 1, so its flags show that the checks come before any
  // change.
  EXPECT_EQ(node_flags(server(), 1), NodeFlags{});
  EXPECT_FALSE(c.keys.try_receive());
}

// ---- Node control ------------------------------------------------------------------

TEST_F(WebNodesTest, NodeActionsByNodeState) {
  start();
  User bob = create_user(db, "Bob", "pw-bob-12", 99, 60);
  enum Where { Free, Occupied, LoggingOn, OutOfRange };
  // One action on a node in a given state, with what should hold afterwards. The three flags are,
  // in order: locked, down now, and down once the present caller leaves.
  struct Case {
    std::string action;
    Where where;
    NodeFlags flags;
    bool quiet;
    std::string log;  // empty: no line
  };
  // The pairs to note are "down", which takes effect at once on a free node but waits on an
  // occupied one, and "quiet", which needs a logged-on user. Action names are matched with their
  // case, so "LOCK" does nothing, and an unknown action or a node out of range is ignored without
  // a log line.
  const Case cases[] = {
      {"lock", Free, {true, false, false}, false, "locked"},
      {"lock", Occupied, {true, false, false}, false, "locked"},
      {"lock", LoggingOn, {true, false, false}, false, "locked"},
      {"lock", OutOfRange, {}, false, ""},
      {"unlock", Free, {}, false, "unlocked"},
      {"unlock", OutOfRange, {}, false, ""},
      {"down", Free, {false, true, false}, false, "down"},
      {"down", Occupied, {false, false, true}, false, "down when the caller leaves"},
      {"down", LoggingOn, {false, false, true}, false, "down when the caller leaves"},
      {"down", OutOfRange, {}, false, ""},
      {"up", Free, {}, false, "up"},
      {"up", Occupied, {}, false, "up"},
      {"quiet", Free, {}, false, ""},
      {"quiet", Occupied, {}, true, "quiet mode on for Bob"},
      {"quiet", LoggingOn, {}, false, ""},  // user id 0: nothing
      {"quiet", OutOfRange, {}, false, ""},
      {"LOCK", Free, {}, false, ""},
      {"reboot", Occupied, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + std::to_string(c.where));
    std::optional<Caller> caller;
    if (c.where == Occupied) caller = call(bob);
    if (c.where == LoggingOn) caller = call(std::nullopt);
    // Node 5 is one past the four configured. A case with a caller uses the node that caller was
    // given, and a free case uses node 2.
    const uint16_t node = c.where == OutOfRange ? 5 : caller ? caller->node : 2;
    const size_t lines = log_texts().size();
    HttpResponse r = post("/admin/node", fmt::format("node={}&action={}", node, c.action));
    // The answer is the same redirect whether the action did anything or not, so the state and the
    // log below are what tell the cases apart.
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(location(r), "/admin");
    EXPECT_EQ(node_flags(server(), node), c.flags);
    EXPECT_EQ(user_is_quiet(server(), bob.id), c.quiet);
    // A caller who is still logging on has user id 0. Marking that id quiet would apply to whoever
    // is logging on next, so it must stay unmarked in each case.
    EXPECT_FALSE(user_is_quiet(server(), 0));
    if (caller) {
      EXPECT_EQ(node_is_quiet(server(), caller->node), c.quiet);
    }
    auto texts = log_texts();
    if (c.log.empty()) {
      EXPECT_EQ(texts.size(), lines);
    } else {
      ASSERT_EQ(texts.size(), lines + 1);
      EXPECT_EQ(texts.front(), fmt::format("web: Sysop set node {}: {}", node, c.log));
    }
    // Back to a clean table for the next case.
    if (caller) node_release(server(), caller->node);
    // The release comes before this reset because a node marked to go down after the call may
    // change state when its caller leaves; clearing afterwards removes that too. Node 5 is
    // included so an out-of-range case can't leave anything behind.
    for (uint16_t n = 1; n <= 5; ++n) {
      node_set_locked(server(), n, false);
      node_set_down(server(), n, false);
    }
    // Quiet mode is kept by user id and not by node, so it is cleared on its own.
    user_set_quiet(server(), bob.id, false);
  }
  // Node 0 changes nothing either.
  EXPECT_EQ(post("/admin/node", "node=0&action=lock").status, 303u);
  for (uint16_t n = 1; n <= 4; ++n) EXPECT_EQ(node_flags(server(), n), NodeFlags{});
}

TEST_F(WebNodesTest, NodeControlSectionRowsAndButtons) {
  start();
  std::string empty = node_control_html(server());
  // There are four nodes and no callers, so each count is one per row. The short pieces below,
  // such as "Quiet o", rule out both forms of a button at once.
  EXPECT_EQ(count_of(empty, "waiting for a caller"), 4u);
  EXPECT_EQ(count_of(empty, "<span class=\"muted\">normal</span>"), 4u);
  EXPECT_EQ(count_of(empty, ">Lock</button>"), 4u);
  EXPECT_EQ(count_of(empty, ">Take down</button>"), 4u);
  EXPECT_FALSE(has(empty, "Spy") || has(empty, "Quiet o") || has(empty, "Unlock") || has(empty, "Bring up"));
  EXPECT_TRUE(has(empty, "All of this lasts until a restart.</p>"));

  // The name holds angle brackets to show that the table escapes it. The two levels, 50 and 90,
  // fall on either side of what the page needs for a quiet button.
  User low = create_user(db, "Lo <w>", "pw-low-12", 50, 60);
  User boss = create_user(db, "Boss", "pw-boss-1", 90, 60);
  // The three are initialised from left to right, so they take the free nodes in that order: one
  // user below sysop level, one at it, and one still logging on.
  Caller a = call(low), b = call(boss), c = call(std::nullopt);
  ASSERT_EQ(post("/admin/node", fmt::format("node={}&action=down", b.node)).status, 303u);
  ASSERT_EQ(post("/admin/node", fmt::format("node={}&action=quiet", b.node)).status, 303u);
  ASSERT_EQ(post("/admin/node", fmt::format("node={}&action=lock", a.node)).status, 303u);
  EXPECT_EQ(logged(fmt::format("web: Sysop set node {}: down when the caller leaves", b.node)), 1u);
  std::string s = get("/admin").body;
  EXPECT_TRUE(has(s, "<h2>Node control</h2>"));
  EXPECT_TRUE(has(s, fmt::format("<tr><td>{}</td><td>Lo &lt;w&gt;</td><td><span class=\"bad\">locked</span></td>"
                                 "<td><a href=\"/admin/spy?node={}\"><button>Spy</button></a> ",
                                 a.node, a.node)));
  // Two states on one node are joined in a single cell. The node is still in use, so it reads
  // "down after this call" and not "down".
  EXPECT_TRUE(has(s, fmt::format("<tr><td>{}</td><td>Boss</td><td><span class=\"bad\">down after this call, "
                                 "quiet</span></td>",
                                 b.node)));
  EXPECT_TRUE(has(s, fmt::format("<tr><td>{}</td><td><span class=\"muted\">logging on</span></td>", c.node)));
  EXPECT_EQ(count_of(s, ">Unlock</button>"), 1u);
  EXPECT_EQ(count_of(s, ">Bring up</button>"), 1u);
  EXPECT_EQ(count_of(s, ">Quiet off</button>"), 1u);  // only the sysop-level caller
  // Together with the line above, this shows that the one quiet button on the page is the "off"
  // one: a ">Quiet on" button in another row would make this count 2.
  EXPECT_EQ(count_of(s, ">Quiet o"), 1u);
  // The caller who is still logging on can be watched too, so the count is one for each occupied
  // node and none for the free fourth.
  EXPECT_EQ(count_of(s, "<button>Spy</button>"), 3u);
  // Quiet twice toggles back, with a line each time; "up" clears both flags.
  ASSERT_EQ(post("/admin/node", fmt::format("node={}&action=quiet", b.node)).status, 303u);
  ASSERT_EQ(post("/admin/node", fmt::format("node={}&action=up", b.node)).status, 303u);
  EXPECT_EQ(logged(fmt::format("web: Sysop set node {}: quiet mode on for Boss", b.node)), 1u);
  EXPECT_EQ(logged(fmt::format("web: Sysop set node {}: quiet mode off for Boss", b.node)), 1u);
  EXPECT_EQ(node_flags(server(), b.node), NodeFlags{});
  EXPECT_TRUE(has(node_control_html(server()), ">Quiet on</button>"));
}

TEST_F(WebNodesTest, RecentCallsOnTheUserPage) {
  start();
  User bob = create_user(db, "Bob", "pw-bob-12", 20, 60);
  EXPECT_TRUE(has(get(fmt::format("/admin/user?id={}", bob.id)).body,
                  "<section><h2>Recent calls</h2><p class=\"muted\">No calls recorded.</p></section>"));
  // The id returned here is what end_call closes. The second call is never ended, so its minutes
  // column shows a dash. The address has angle brackets in it to check the escaping.
  const int64_t done = record_call(db, bob, 3, "Telnet", "192.0.2.<7>");
  end_call(db, done);
  (void)record_call(db, bob, 2, "SSH", "2001:db8::1");
  std::string b = recent_calls_html(db, bob.id);
  EXPECT_TRUE(has(b, "<th>When</th><th>Node</th><th>Via</th><th>Address</th><th>Minutes</th>"));
  EXPECT_EQ(count_of(b, "<tr><td>"), 2u);
  EXPECT_TRUE(has(b, "<td>2</td><td>SSH</td><td>2001:db8::1</td><td>-</td></tr>"));  // still going
  EXPECT_TRUE(has(b, "<td>3</td><td>Telnet</td><td>192.0.2.&lt;7&gt;</td>"));
  EXPECT_LT(b.find("SSH"), b.find("Telnet"));  // newest first
  EXPECT_TRUE(has(b, "The last 50, newest first."));
}

// ---- Spy -----------------------------------------------------------------------------

TEST_F(WebNodesTest, SpyScreenNoticesOncePerLookAndAnswers404WhenEmpty) {
  // The notice to the caller depends on this setting, so the test turns it on rather than rely on
  // a default.
  start("[bbs]\nnodes = 4\n[security]\nspy_notice = true\n");
  User bob = create_user(db, "Bob", "pw-bob-12", 20, 60);
  EXPECT_EQ(get("/admin/spy/screen?node=3").status, 404u);
  EXPECT_EQ(get("/admin/spy/screen?node=3").body, "no one is on that node");
  HttpResponse page = get("/admin/spy?node=3");
  // The spy page itself opens for an empty node. Only the screen request that its script makes
  // answers 404, so the page can stay open until someone calls.
  EXPECT_EQ(page.status, 200u);
  EXPECT_TRUE(has(page.body, "<title>Spy on node 3 - "));
  EXPECT_TRUE(has(page.body, "<h2>Spying on node 3</h2>"));
  EXPECT_TRUE(has(page.body, "var node = 3,"));

  Caller c = call(bob);
  // The bytes clear the screen and set bold yellow before the text. The result below must hold the
  // text as escaped HTML, with the control sequences turned into markup.
  spy_feed(*c.tap, "\x1b[2J\x1b[1;33mMain <menu>\r\n");
  const std::string line = fmt::format("web: Sysop is spying on node {}", c.node);
  auto look = [&] {
    HttpResponse r = get(fmt::format("/admin/spy/screen?node={}", c.node));
    EXPECT_EQ(r.status, 200u);
    // A stored copy would show the sysop an old screen, so the answer must forbid caching.
    EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-store");
    return r.body;
  };
  // Reading empties the caller's queue, so each call counts only the notices sent since the one
  // before.
  auto notices = [&] {
    size_t n = 0;
    while (auto m = c.messages.try_receive()) n += has(*m, "The sysop is watching your screen.");
    return n;
  };
  std::string first = look();
  EXPECT_TRUE(has(first, "{\"html\":\"<pre class=\\\"ansi\\\""));
  EXPECT_TRUE(has(first, "Main &lt;menu&gt;"));
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(logged(line), 1u);
  // The looks fall at 0, 29 and 58 seconds. The third is 58 seconds after the first but only 29
  // after the second, so the time limit has to run from the latest look, or a second notice would
  // have been sent.
  ft.clock().advance(29s);
  (void)look();
  ft.clock().advance(29s);  // 29 s after the last look: still the same watching
  (void)look();
  EXPECT_EQ(notices(), 0u);
  EXPECT_EQ(logged(line), 1u);
  // This gap of 31 seconds is long enough to end the watching, so the next look counts as a new
  // one: the caller is told again and the log gets a second line.
  ft.clock().advance(31s);
  (void)look();
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(logged(line), 2u);

  // The node is still allocated here. The flag on the tap alone is enough for the screen request
  // to treat the caller as gone.
  c.tap->gone = true;
  EXPECT_EQ(get(fmt::format("/admin/spy/screen?node={}", c.node)).status, 404u);
}

TEST_F(WebNodesTest, SpyKeysReachTheCallerInItsCharacterSet) {
  start();
  EXPECT_EQ(post("/admin/spy/keys", "node=2&keys=x").status, 404u);
  User bob = create_user(db, "Bob", "pw-bob-12", 20, 60);
  Caller c = call(bob);
  const size_t lines = log_texts().size();
  struct Case {
    bool utf8;
    std::string form, bytes;
  };
  // The browser sends UTF-8 and the server converts it to what the caller's terminal uses. An e
  // with an acute accent is C3 A9 in UTF-8 and the single byte 82 in code page 437. Control bytes
  // pass unchanged: the third case is the right arrow key, the fourth is Ctrl-C.
  const Case cases[] = {
      {false, "%C3%A9%0D", "\x82\r"},
      {true, "%C3%A9%0D", "\xC3\xA9\r"},
      {false, "%1B%5BC", "\x1b[C"},
      {false, "%03", "\x03"},
  };
  for (const auto& k : cases) {
    // The flag is changed between requests on the same call, so the character set has to be looked
    // up for each request.
    c.tap->utf8 = k.utf8;
    HttpResponse r = post("/admin/spy/keys", fmt::format("node={}&keys={}", c.node, k.form));
    EXPECT_EQ(r.status, 204u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(c.keys.try_receive().value_or("<none>"), k.bytes) << k.form;
  }
  EXPECT_EQ(post("/admin/spy/keys", fmt::format("node={}&keys=", c.node)).status, 204u);
  EXPECT_FALSE(c.keys.try_receive());  // nothing for no bytes
  EXPECT_EQ(log_texts().size(), lines);  // keys log nothing
}

// ---- Statistics ------------------------------------------------------------------------

TEST_F(WebNodesTest, StatisticsFormatsAndBars) {
  EXPECT_EQ(stats_minutes_text(125), "2:05");
  EXPECT_EQ(stats_minutes_text(0), "0:00");
  // Kilobytes are cut, not rounded: 3000 / 1024 is 2.9 and gives "2K". 1048575 is one byte short
  // of a megabyte and so stays "1023K". Megabytes have one decimal and are the largest unit, so
  // 5368709120 bytes is "5120.0M".
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0B"}, {1023, "1023B"}, {1536, "1K"}, {3000, "2K"}, {1048575, "1023K"}, {5368709120, "5120.0M"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(stats_size_text(bytes), text) << bytes;
  // 3 of 600 is 0.5 percent, but a value above zero is drawn at least 1.0 percent wide so that it
  // can be seen.
  EXPECT_EQ(stats_bar_html(3, 600, false), "<span class=\"bar\" style=\"width:1.0%\" title=\"3\"></span>");
  EXPECT_EQ(stats_bar_html(600, 600, true), "<span class=\"bar alt\" style=\"width:100.0%\" title=\"600\"></span>");
  EXPECT_EQ(stats_bar_html(1, 3, false), "<span class=\"bar\" style=\"width:33.3%\" title=\"1\"></span>");
  EXPECT_EQ(stats_bar_html(0, 5, false), "");
  // With a largest value of 0 there is nothing to divide by. A count of zero gives no bar, which
  // also covers an empty table.
  EXPECT_EQ(stats_bar_html(0, 0, false), "");
}

TEST_F(WebNodesTest, StatisticsPageOnANewSystemAndWithCounts) {
  start();
  std::string b = get("/admin/stats").body;
  EXPECT_TRUE(has(b, "<title>Statistics - "));
  EXPECT_TRUE(has(b, "<style>td.barcell{width:45%}"));
  // The search is for the class attribute in the markup and not for the word alone, because the
  // page's own style sheet may name the classes even when no bar is drawn.
  EXPECT_FALSE(has(b, "class=\"bar\"") || has(b, "class=\"bar alt\""));
  EXPECT_TRUE(has(b, "<tr><td colspan=\"4\" class=\"muted\">No calls yet.</td></tr>"));
  EXPECT_TRUE(has(b, "<tr><td>Uploads</td><td class=\"num\">0 (0B)</td><td class=\"num\">0 (0B)</td></tr>"));
  EXPECT_TRUE(has(b, "<tr><th>30 days</th><th class=\"num\">0</th><th></th><th class=\"num\">0</th>"));
  EXPECT_TRUE(has(b, "<th class=\"num\">0:00</th></tr></table>"));
  // Cuts out the part between the two headings, so that rows of the other tables are not counted
  // among the 30 days.
  const std::string days = b.substr(b.find("The last 30 days"), b.find("Busiest hours") - b.find("The last 30 days"));
  EXPECT_EQ(count_of(days, "<tr><td>"), 30u);
  EXPECT_TRUE(has(b, "1 users on file."));
  EXPECT_TRUE(has(b, "<tr><td>23:00</td>") && has(b, "<tr><td>Sunday</td>"));

  // For a call the number is the node: node 1 gets one call and node 2 three. For a download it is
  // the size in bytes, and for minutes the time used.
  stats_add(db, {StatKind::Call, 1});
  for (int i = 0; i < 3; ++i) stats_add(db, {StatKind::Call, 2});
  stats_add(db, {StatKind::Download, 3000});
  stats_add(db, {StatKind::Download, 3000});
  stats_add(db, {StatKind::Minutes, 125});
  b = get("/admin/stats").body;
  EXPECT_TRUE(has(b, "<tr><td>Minutes on line</td><td class=\"num\">2:05</td><td class=\"num\">2:05</td></tr>"));
  // The sizes are added before they are shortened: 2 x 3000 is 6000 bytes, shown as "5K". Adding
  // the shortened sizes would give 4K.
  EXPECT_TRUE(has(b, "<tr><td>Downloads</td><td class=\"num\">2 (5K)</td>"));
  // Bars are measured against the busiest node, so node 2 with 3 of 3 calls fills the cell and
  // node 1 with 1 of 3 gets 33.3 percent.
  EXPECT_TRUE(has(b, "<tr><td>2</td><td class=\"num\">3</td><td class=\"num\">3</td><td class=\"barcell\"><span "
                     "class=\"bar\" style=\"width:100.0%\" title=\"3\"></span></td></tr>"));
  EXPECT_TRUE(has(b, "style=\"width:33.3%\" title=\"1\""));
  // Today's row: 2 downloads with a muted size, no uploads with an empty one.
  EXPECT_TRUE(has(b, "<td class=\"num\">0 <span class=\"muted\"></span></td><td class=\"num\">2 <span "
                     "class=\"muted\">5K</span></td><td class=\"num\">2:05</td></tr>"));
}

// ---- Timed events --------------------------------------------------------------------------

TEST_F(WebNodesTest, EventRowsAndRecentRuns) {
  // The first event has both an interval and a time, and the page must show the interval. The
  // second is switched off and has no time, which it says in words.
  start(
      "[bbs]\nnodes = 2\n"
      "[[event]]\nname = \"half\"\nevery_minutes = 30\ntime = \"03:00\"\nrun = \"echo <hi>\"\n"
      "[[event]]\nname = \"dosjob\"\nrun = \"GO.BAT\"\ndos = true\nenabled = false\n");
  // The run is written straight to the history as started and then failed with exit code 2, so the
  // page can be checked without running a command.
  const int64_t id = start_event_run(db, "half", "web: Sysop");
  finish_event_run(db, id, false, 2, "exit code 2", "line <1>");
  std::string b = get("/admin/events").body;
  EXPECT_TRUE(has(b, "<title>Events - "));
  EXPECT_TRUE(has(b, "<tr><td>half</td><td>every 30 min</td><td><code>echo &lt;hi&gt;</code></td>"));
  EXPECT_TRUE(has(b, "<tr><td>dosjob <span class=\"muted\">(DOS, off)</span></td><td>no time set</td>"));
  EXPECT_TRUE(has(b, "<td><span class=\"bad\">exit code 2</span> <span class=\"muted\">exit 2</span></td>"));
  EXPECT_TRUE(has(b, "<td><span class=\"muted\">never run</span></td>"));
  EXPECT_TRUE(has(b, fmt::format("<tr id=\"run{}\"><td class=\"muted\">", id)));
  EXPECT_TRUE(has(b, "<td>half</td><td>web: Sysop</td><td><span class=\"bad\">failed</span> exit code 2 <span "
                     "class=\"muted\">(exit 2)</span><details><summary class=\"muted\">output</summary><pre "
                     "class=\"out\">line &lt;1&gt;</pre></details></td>"));
  // The event that is switched off has a button as well: being off stops its schedule, not a run
  // asked for by hand.
  EXPECT_EQ(count_of(b, "<button>Run now</button>"), 2u);
  // The built-in upkeep is listed under them, never run yet, without a button.
  EXPECT_TRUE(has(b, "<tr><td>maintenance <span class=\"muted\">(built in)</span></td><td>daily 00:05</td>"));
  EXPECT_TRUE(has(b, "<td class=\"muted\">-</td><td><span class=\"muted\">built in</span></td><td></td></tr>"));
  EXPECT_FALSE(has(b, "No timed events"));
  // The two messages arrive percent-encoded in the address, are decoded, and must then be escaped:
  // "a%3Cb" becomes "a<b" and is written as "a&lt;b".
  EXPECT_TRUE(has(get("/admin/events?msg=a%3Cb&bad=x%26y").body,
                  "<section><p class=\"ok\">a&lt;b</p></section><section><p class=\"bad\">x&amp;y</p></section>"));
}

// A history that can't be read says so in each row and under Recent runs,
// never "never run" or "No runs yet".
TEST_F(WebNodesTest, AnUnreadHistoryIsNotShownAsNoRuns) {
  start("[bbs]\nnodes = 2\n[[event]]\nname = \"backup\"\ntime = \"04:00\"\nrun = \"backup\"\n");
  // Renaming the table makes only the reading of the history fail. The session and the rest of the
  // database still work, so the page itself is served.
  testing::raw_exec(db.path(), "ALTER TABLE event_runs RENAME TO event_runs_gone");
  const std::string b = get("/admin/events").body;
  EXPECT_TRUE(has(b, "<td><span class=\"bad\">not read: ")) << b;
  EXPECT_TRUE(has(b, "<td colspan=\"5\" class=\"bad\">The runs could not be read: ")) << b;
  EXPECT_FALSE(has(b, "never run") || has(b, "No runs yet.")) << b;
  // An unread history does not take away the means to run the event.
  EXPECT_EQ(count_of(b, "<button>Run now</button>"), 1u);
}

// With no events of the sysop's own the nightly upkeep still runs, so the
// page lists it (with the day it last ran) rather than saying nothing does.
TEST_F(WebNodesTest, NoEventsOfOwnStillListsTheUpkeep) {
  start();
  // The day of the last upkeep is read from this stored key, and the row below must show it as it
  // stands.
  kv_set(db, "event:maintenance", "2026-12-16");
  std::string b = get("/admin/events").body;
  EXPECT_TRUE(has(b, "No timed events of your own are set up.")) << b;
  EXPECT_TRUE(has(b, "<tr><td>maintenance <span class=\"muted\">(built in)</span></td><td>daily 00:05</td>"))
      << b;
  EXPECT_TRUE(has(b, "<td class=\"muted\">2026-12-16</td><td><span class=\"muted\">built in</span></td>")) << b;
  EXPECT_EQ(count_of(b, "Run now</button>"), 0u);
}

TEST_F(WebNodesTest, RunNowQueuesOnceAndSaysSo) {
  start("[bbs]\nnodes = 2\n[[event]]\nname = \"backup\"\ntime = \"04:00\"\nrun = \"backup\"\n");
  EXPECT_TRUE(has(get("/admin/events").body, "No runs yet."));
  // The name is matched without regard to case. The message on the page repeats what was typed,
  // while the queue and the log use the name from the config.
  HttpResponse r = post("/admin/events/run", "name=BACKUP");
  EXPECT_EQ(r.status, 303u);
  EXPECT_EQ(location(r), "/admin/events?msg=BACKUP%20is%20running%20now.");
  // The queued request is the event's name after "event:", then a tab, then who asked for it.
  EXPECT_EQ(events.try_receive().value_or(""), "event:backup\tweb: Sysop");
  EXPECT_EQ(logged("web: Sysop asked to run event backup now"), 1u);
  // Nothing in this test takes up the first request, so it is still waiting and the second is
  // refused rather than queued again.
  r = post("/admin/events/run", "name=backup");
  EXPECT_EQ(location(r), "/admin/events?bad=backup%20is%20already%20waiting%20to%20run%20or%20running.");
  std::string b = get("/admin/events").body;
  EXPECT_TRUE(has(b, "<td><span class=\"ok\">waiting</span></td>"));
  EXPECT_TRUE(has(b, "<button disabled>Run now</button>"));
  r = post("/admin/events/run", "name=nope");
  EXPECT_EQ(location(r), "/admin/events?bad=There%20is%20no%20event%20called%20nope.");
  // The waiting mark is cleared by name alone, with no server passed, so it is not tied to this
  // fixture. Left in place, it could make a later test in the same process find "backup" already
  // waiting.
  clear_waiting_request("backup");
  // The one request was read above, so an empty channel here shows that neither the repeated nor
  // the unknown name was queued.
  EXPECT_FALSE(events.try_receive());
}

// ---- Inactive users -----------------------------------------------------------------------

TEST_F(WebNodesTest, PurgePageOffOnAndRun) {
  start();
  std::string off = get("/admin/purge").body;
  EXPECT_TRUE(has(off, "<p>Removing inactive users is off. Set <code>purge_inactive_days</code>"));
  EXPECT_FALSE(has(off, "<table>") || has(off, "Mark these"));
  // With the setting off, the POST still leads to the log page instead of an error.
  EXPECT_EQ(location(post("/admin/purge", "")), "/admin/log");
}

TEST_F(WebNodesTest, PurgeListsAndMarksInactiveUsers) {
  // A user must meet both limits to be listed: no call in 10 days and an account at least 5 days
  // old.
  start("[bbs]\nnodes = 2\n[maintenance]\npurge_inactive_days = 10\npurge_min_age_days = 5\n");
  std::string none = get("/admin/purge").body;
  EXPECT_TRUE(has(none, "Users with no call in 10 days, whose accounts are at least 5 days old."));
  // The sysop has just been created and is too young an account to be listed, so the list is
  // empty.
  EXPECT_TRUE(has(none, "<p class=\"ok\">Nobody would be removed now.</p>"));
  std::vector<User> old;
  for (auto name : {"Old <1>", "Old2", "Old3"}) old.push_back(create_user(db, name, "pw-old-123", 20, 60));
  // Thirty days pass both limits, and none of the three has called, so they become due together.
  // The sysop's session has run out by then, hence the new sign-in before the page is read.
  ft.clock().advance(std::chrono::hours(24 * 30));
  sign_in();
  std::string b = get("/admin/purge").body;
  EXPECT_TRUE(has(b, fmt::format("<tr><td>{0}</td><td><a href=\"/admin/user?id={0}\">Old &lt;1&gt;</a></td><td>20"
                                 "</td>",
                                 old[0].id)));
  EXPECT_TRUE(has(b, "<td>never</td></tr>"));
  EXPECT_TRUE(has(b, "<button>Mark these 3 users deleted now</button>"));
  // The sysop's account is at least as old as the three, but it must not be offered for removal.
  EXPECT_FALSE(has(b, ">Sysop</a>"));
  EXPECT_EQ(location(post("/admin/purge", "")), "/admin/log");
  size_t removed = 0;
  // Only the start of the line is compared, because the user's number follows it and differs from
  // line to line.
  for (const auto& t : log_texts()) removed += t.starts_with("removed inactive user #");
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(logged("inactive users: 3 removed (after 10 days without a call)"), 1u);
  // Removing marks the account and keeps its record, so the lookup by id still finds each user.
  for (const auto& u : old) EXPECT_TRUE(user_by_id(db, u.id)->deleted);
}

// ---- Chat ---------------------------------------------------------------------------------

TEST_F(WebNodesTest, ChatSayLines) {
  struct Case {
    std::string typed;
    std::optional<std::pair<ChatEventKind, std::string>> line;
  };
  // "/me" is a command only when a space and some text follow it; alone or run together with a
  // word it is sent as plain text. Spaces at the ends are trimmed, and a line with nothing left
  // gives no event at all.
  const Case cases[] = {
      {"/me waves", std::pair{ChatEventKind::Action, std::string("waves")}},
      {"/me", std::pair{ChatEventKind::Say, std::string("/me")}},
      {"/mewaves", std::pair{ChatEventKind::Say, std::string("/mewaves")}},
      {" hi ", std::pair{ChatEventKind::Say, std::string("hi")}},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_say_line(c.typed), c.line) << "[" << c.typed << "]";
}

TEST_F(WebNodesTest, ChatRoomPollPresenceAndSweep) {
  start();
  ChatHub& hub = server().chat;
  EXPECT_EQ(get("/admin/chat/poll?r=never").body, "{\"lines\":[],\"members\":[]}");
  EXPECT_TRUE(hub.list_rooms().empty());  // the poll made no room
  // More lines than one poll returns: of the 250, the newest 200 come back, so the first has
  // number 250 - 200 + 1 = 51.
  for (int i = 1; i <= 250; ++i) chat_post_event(hub, "Busy", 7, "Bob", "node 2", ChatEventKind::Say, "x");
  auto busy = nlohmann::json::parse(get("/admin/chat/poll?r=Busy").body);
  ASSERT_EQ(busy["lines"].size(), 200u);
  EXPECT_EQ(busy["lines"][0]["seq"], 51);
  const uint64_t last = busy["lines"][199]["seq"];
  // "since" is exclusive: asking from the last number seen, 250, gives no lines, so a browser that
  // passes it on does not show a line twice.
  EXPECT_EQ(get(fmt::format("/admin/chat/poll?r=Busy&since={}", last)).body, "{\"lines\":[],\"members\":[]}");

  // Two tabs: one join line, the sysop listed once.
  const std::string room = "rock & <roll>";
  std::string page = get("/admin/chat/room?r=rock%20%26%20%3Croll%3E").body;
  EXPECT_TRUE(has(page, "<h2>Chat: rock &amp; &lt;roll&gt;</h2>"));
  EXPECT_TRUE(has(page, "var room = \"rock & \\u003croll>\","));
  (void)get("/admin/chat/room?r=rock%20%26%20%3Croll%3E");
  EXPECT_EQ(post("/admin/chat/say", "r=rock%20%26%20%3Croll%3E&text=%2Fme%20waves").body, "ok");
  // This has the sysop's own user id but comes from a terminal. The poll must report it as not
  // "mine", because that depends on the place as well as the user.
  chat_post_event(hub, room, sysop.id, "Sysop", "node 1", ChatEventKind::Say, "from the terminal");
  HttpResponse r = get("/admin/chat/poll?r=rock%20%26%20%3Croll%3E");
  EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-store");
  const std::string t0 = std::to_string(now_unix());
  // The whole body is compared as text, so the alphabetical order of the keys matters. The clock
  // has not moved, so the three lines share one time, and the single join line is what shows that
  // the second tab added none.
  EXPECT_EQ(r.body, "{\"lines\":[{\"from\":\"Sysop\",\"kind\":\"join\",\"mine\":true,\"place\":\"web\",\"seq\":1,"
                    "\"text\":\"\",\"time\":" + t0 + "},{\"from\":\"Sysop\",\"kind\":\"action\",\"mine\":true,"
                    "\"place\":\"web\",\"seq\":2,\"text\":\"waves\",\"time\":" + t0 + "},{\"from\":\"Sysop\","
                    "\"kind\":\"say\",\"mine\":false,\"place\":\"node 1\",\"seq\":3,\"text\":\"from the terminal\","
                    "\"time\":" + t0 + "}],\"members\":[\"Sysop (web)\"]}");
  // The chat page lists the room with an encoded Join link, and Main first.
  std::string chat = get("/admin/chat").body;
  EXPECT_TRUE(has(chat, "Nobody is paging. This page checks again every 10 seconds."));
  EXPECT_TRUE(has(chat, "<tr><td>Main</td><td>0</td><td><a href=\"/admin/chat/room?r=Main\">Join</a></td></tr>"));
  EXPECT_TRUE(has(chat, "<td>rock &amp; &lt;roll&gt;</td><td>1</td><td><a href=\"/admin/chat/room?r=rock%20%26%20%3Croll%3E\">"));

  // 30 s after the last poll the presence stays; 31 s, a sweep ends it.
  ft.clock().advance(30s);
  (void)get("/admin/chat");
  EXPECT_EQ(chat_room_members(hub, room).size(), 1u);
  ft.clock().advance(1s);
  (void)get("/admin/chat");
  EXPECT_TRUE(chat_room_members(hub, room).empty());
  EXPECT_EQ(chat_presence_count(), 0u);
  // History is asked for after number 3, the last line seen above, so what comes back is just the
  // leave line that the sweep posted.
  auto after = hub.room_history(room, 3);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].kind, ChatEventKind::Leave);
}

// The group table and the private chats as the hub's rooms change: Main is
// added first only when no room has that name; private rooms never show in
// the group table, and only while someone is in them under their own heading.
TEST_F(WebNodesTest, ChatPageGroupRoomsAndPrivateChats) {
  start();
  ChatHub& hub = server().chat;
  // Reads the group table back as "name count" strings, in page order, so one comparison checks
  // rows, counts and order. The search stays between the heading and the end of that table, which
  // keeps the private chats out.
  auto group_rows = [&](const std::string& page) {
    std::vector<std::string> rows;
    const size_t from = page.find("<h2>Group chat</h2>");
    const size_t to = page.find("</table>", from);
    // The loop also ends when no row is left, because npos is larger than the table's end. The 8
    // and 9 used below are the lengths of "<tr><td>" and "</td><td>".
    for (size_t at = page.find("<tr><td>", from); at < to; at = page.find("<tr><td>", at + 1)) {
      const size_t name_end = page.find("</td><td>", at);
      const size_t count_end = page.find("</td>", name_end + 9);
      rows.push_back(page.substr(at + 8, name_end - at - 8) + " " +
                     page.substr(name_end + 9, count_end - name_end - 9));
    }
    return rows;
  };
  (void)chat_subscribe(hub, "Lobby", 7, "Bob", "node 2");
  (void)chat_subscribe(hub, "Lobby", 8, "Ann", "node 3");
  std::string b = get("/admin/chat").body;
  // Nobody has joined Main and the hub has no such room, so the page puts it first itself with a
  // count of 0.
  EXPECT_EQ(group_rows(b), (std::vector<std::string>{"Main 0", "Lobby 2"}));
  EXPECT_FALSE(has(b, "Private chats going on"));

  (void)chat_subscribe(hub, "Main", 9, "Cy", "node 4");
  // A target of 0 means the sysop and not a node. The invite brings its own private room, whose
  // name is used for the joins below.
  const ChatInvite page = chat_invite(hub, 2, "Bob", 0, "help");
  (void)chat_subscribe(hub, page.room, 7, "Bob", "node 2");
  (void)chat_subscribe(hub, page.room, sysop.id, "Sysop", "web");
  b = get("/admin/chat").body;
  // Main is now a real room and keeps its place in the hub's list, after Lobby. The next check
  // makes sure it was not added a second time.
  EXPECT_EQ(group_rows(b), (std::vector<std::string>{"Lobby 2", "Main 1"}));
  EXPECT_EQ(count_of(b, ">Main<"), 1u);
  EXPECT_TRUE(has(b, "<section><h2>Private chats going on</h2><ul><li>Bob (node 2), Sysop (web) <a href=\"/admin/chat/"
                     "room?r=" + page.room + "\">join</a></li></ul></section>"));

  // The last one out of a private room removes it, and the section goes.
  chat_leave(hub, page.room, 7, "Bob", "node 2");
  EXPECT_TRUE(has(get("/admin/chat").body, "<li>Sysop (web) <a"));
  chat_leave(hub, page.room, sysop.id, "Sysop", "web");
  EXPECT_FALSE(has(get("/admin/chat").body, "Private chats going on"));
}

TEST_F(WebNodesTest, ChatPagesAnswerAvailabilityAndLeave) {
  start();
  ChatHub& hub = server().chat;
  // One invite goes to the sysop (target 0) and the next to node 5. Both are listed, but only the
  // first may be answered from this page.
  ChatInvite page = chat_invite(hub, 3, "Bob", 0, "help <me>");
  (void)chat_invite(hub, 4, "Ann", 5, "chat?");
  std::string b = get("/admin/chat").body;
  EXPECT_TRUE(has(b, "<tr><td>Bob (node 3)</td><td>the sysop</td><td>help &lt;me&gt;</td>"));
  EXPECT_TRUE(has(b, "<td>node 5</td><td>chat?</td>"));
  EXPECT_EQ(count_of(b, "<button>Answer</button>"), 1u);
  HttpResponse a = post("/admin/chat/answer", fmt::format("id={}", page.id));
  EXPECT_EQ(location(a), "/admin/chat/room?r=" + page.room);
  // Answering uses the invite up, so the same id a second time leads back to the chat page and not
  // into the room.
  EXPECT_EQ(location(post("/admin/chat/answer", fmt::format("id={}", page.id))), "/admin/chat");
  EXPECT_EQ(post("/admin/chat/answer", "id=-4").status, 422u);

  // This looks at the page fetched before the toggling, when the sysop was still available.
  EXPECT_TRUE(has(b, "You are <b>available</b> for chat. <button class=\"alt\">Set not available</button>"));
  EXPECT_EQ(location(post("/admin/chat/available", "")), "/admin/chat");
  // The request carries no wanted state, it flips the present one: the first turns availability
  // off and the second turns it on again.
  EXPECT_FALSE(hub.sysop_available.load());
  (void)post("/admin/chat/available", "");
  EXPECT_TRUE(hub.sysop_available.load());

  // Leaving a room never joined still posts the leave line.
  EXPECT_EQ(location(post("/admin/chat/leave", "r=Lobby")), "/admin/chat");
  auto lines = hub.room_history("Lobby", 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, ChatEventKind::Leave);
  // A room name of only a space counts as no name. The room page then goes back to the chat page,
  // while a poll without a name, below, is a bad request because its answer is read by a script.
  EXPECT_EQ(location(get("/admin/chat/room?r=%20")), "/admin/chat");
  EXPECT_EQ(get("/admin/chat/poll").status, 400u);
}

}  // namespace
}  // namespace kestrove
