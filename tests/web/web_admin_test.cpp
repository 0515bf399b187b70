// The sysop pages through the site's router on fake time, signed in as a
// sysop: the dashboard and the log, doors, blocked addresses and filter
// files, ending a call and the jobs, the screens pages and the user editor.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include "server/server.hpp"
#include "session/newuserq.hpp"
#include "rules/users/userrules.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/term_support.hpp"
#include "web/admin/admin.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::make_temp_dir;
using testing::run_fake;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::has;
// The search goes on one character after each hit, so overlapping matches are counted: "aa" is
// found twice in "aaa". Stepping by a single character also ends the loop at the end of the text.
size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
// A stream does not make folders, so the parents are made first. An existing file is overwritten,
// binary mode keeps CR LF as given, and the temporary stream closes at the end of its statement,
// so the bytes can be read back as soon as this returns.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A file that is not there reads as an empty string, not as an error. A check that a file is gone
// therefore needs fs::exists, not this helper.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Each test gets a fresh object with its own temporary folder. Tests that ask for pages must call
// start() first: it fills config, db, site, events, sysop and cookie, which send() and the log
// helpers then use. Tests of plain functions, such as the one for doors_body, leave start() out,
// and TearDown copes with the members still at their defaults.
class WebAdminTest : public ::testing::Test {
 protected:
  // The order matters. The site goes first because its server was handed the same database, then
  // the fixture's own handle is replaced, and then the folder with the database file is removed.
  // The member sessions are reached through a free function and not through the site, so they are
  // cleared by hand or they would last into the next test of the process. The error code keeps a
  // failed removal from throwing.
  void TearDown() override {
    site = {};
    member_sessions().with([](auto& t) { t.clear(); });
    db = Db();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The site over a folder with these settings and a signed-in sysop.
  void start(const std::string& toml = "") {
    // The temporary stream is closed at the end of this statement, so load_config on the next line
    // reads the whole text. An empty toml leaves the settings at their defaults.
    std::ofstream(dir / "kestrove.toml") << toml;
    Config c = load_config(dir);
    // The copy is taken before c is moved into the server. It stays as the settings were at the
    // start: a reload through the site does not change it, so tests of a reload must ask
    // current_config(server()) instead.
    config = c;
    db = db_open(data_dir(c) / "kestrove.db");
    auto [tx, rx] = make_channel<std::string>();
    events = std::move(rx);
    site = web_router(server_new(std::move(c), db, std::move(tx)));
    // The two numbers are the level and the minutes per day. The account is made straight in the
    // database the site uses, so the log-in below goes through the real form and password check.
    sysop = create_user(db, "Sysop", "pw-sysop1", 99, 60);
    HttpResponse r = send("POST", "/admin/login", "alias=Sysop&password=pw-sysop1", false);
    // A good log-in answers with a redirect, while a refused one shows the form again with status
    // 200. ASSERT in a helper leaves the helper and not the test, so after a failure here the test
    // runs on with an empty cookie and its later checks fail too.
    ASSERT_EQ(r.status, 303u);
    auto v = r.headers.get("Set-Cookie");
    // A Cookie header carries just name=value, so the attributes after the first semicolon are cut
    // off: "a=b; Path=/" becomes "a=b".
    cookie = std::string(v->substr(0, v->find(';')));
  }
  HttpResponse send(std::string method, std::string target, std::string body = "", bool signed_in = true,
                    std::string content_type = "application/x-www-form-urlencoded") {
    HttpRequest req;
    req.method = std::move(method);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (req.method == "POST" && !content_type.empty()) req.headers.add("Content-Type", content_type);
    if (signed_in) req.headers.add("Cookie", cookie);
    req.body = std::move(body);
    req.peer = {"203.0.113.5", 40000};
    return testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  }
  // For requests that send() cannot build, such as one with body_over_limit set. Nothing is added
  // here: the caller puts in the cookie, the content type and the path itself.
  HttpResponse send_req(HttpRequest req) { return testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req)))); }
  HttpResponse get(std::string target) { return send("GET", std::move(target)); }
  HttpResponse post(std::string target, std::string body) { return send("POST", std::move(target), std::move(body)); }
  // A missing header gives an empty string, so comparing with an expected address fails cleanly
  // instead of reading an empty value.
  static std::string location(const HttpResponse& r) {
    auto v = r.headers.get("Location");
    return v ? std::string(*v) : "";
  }
  // Newest first, so front() is the line written last. At most 500 lines come back, so comparing
  // sizes to show that nothing was logged works just while a test's log stays below 500 lines.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : recent_log(db, 500)) out.push_back(e.text);
    return out;
  }
  // Counts lines equal to the whole text, each comparison adding 0 or 1. A line that merely
  // contains the text does not count, so a changed ending of a log line shows up as 0.
  size_t logged(std::string_view text) {
    size_t n = 0;
    for (const auto& t : log_texts()) n += t == text;
    return n;
  }
  // The reference is good only between start() and TearDown, which lets the site's state go.
  Server& server() { return *site.state->server; }

  FakeTime ft;
  asio::io_context io;
  fs::path dir = make_temp_dir();
  Config config;
  Db db;
  WebSite site;
  // The receiving end of the channel whose sender the server got. Words queued by the job page
  // arrive here, and putting an empty receiver in its place closes the queue.
  Receiver<std::string> events;
  User sysop;
  std::string cookie;
};

// Every route is asked without a cookie, each with one body that holds the fields of all the
// forms, so that what stops the request is the sign-in check and not a missing field. The checks
// after the loop then look for side effects: log lines, an uploaded file, a deleted account, a
// queued word.
TEST_F(WebAdminTest, EveryPageWantsTheSysop) {
  start();
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/admin"},         {"GET", "/admin/log"},     {"GET", "/admin/doors"},
      {"GET", "/admin/blocked"}, {"GET", "/admin/screens"}, {"GET", "/admin/screen?dir=text&name=x.ans"},
      {"GET", "/admin/users"},   {"GET", "/admin/user?id=1"}, {"POST", "/admin/kick"},
      {"POST", "/admin/job"},    {"POST", "/admin/blocked"}, {"POST", "/admin/screens/delete"},
      {"POST", "/admin/user"}};
  // Counted after start(), because the sysop's log-in writes a line of its own.
  const size_t lines = log_texts().size();
  for (const auto& [method, target] : routes) {
    std::string body = "node=1&job=reload&ip=1.2.3.4&name=x.ans&id=1&level=10&minutes=5&delete=1";
    HttpResponse r = send(method, target, body, false);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_TRUE(has(r.body, "<h2>Sysop log in</h2>")) << target;
  }
  // The upload has its own request because its body is multipart and needs the boundary in the
  // content type. It is well formed and names an allowed file, so a handler that read it before
  // checking the session would leave x.ans in the folder.
  HttpResponse up = send("POST", "/admin/screens/upload", "--b\r\nContent-Disposition: form-data; name=\"file\"; "
                         "filename=\"x.ans\"\r\n\r\nhi\r\n--b--\r\n", false, "multipart/form-data; boundary=b");
  EXPECT_TRUE(has(up.body, "<h2>Sysop log in</h2>"));
  EXPECT_FALSE(fs::exists(screens_dir(config) / "x.ans"));
  EXPECT_EQ(log_texts().size(), lines);  // nothing changed or logged
  EXPECT_FALSE(user_by_id(db, sysop.id)->deleted);
  EXPECT_FALSE(events.try_receive());
}

// ---- Dashboard and log -------------------------------------------------------

TEST_F(WebAdminTest, TheDashboardShowsNodesNetworksJobsAndTheNewestLog) {
  start();
  std::string empty = get("/admin").body;
  EXPECT_TRUE(has(empty, "<th>Since</th><th></th></tr></table><p class=\"muted\">8 nodes. Up 0m.</p></section>"));
  EXPECT_TRUE(has(empty, "<p>FidoNet-style (ftn.toml): <span class=\"muted\">not set up</span><br>QWK / DOVE-Net "
                         "(qwk.toml): <span class=\"muted\">not set up</span></p>"));
  EXPECT_TRUE(has(empty, "<title>Nodes - "));

  // The senders go to the nodes and the receivers stay in this scope, so both channels are open
  // for as long as the page is looked at.
  auto [tx1, rx1] = make_channel<std::string>();
  auto [tx2, rx2] = make_channel<std::string>();
  auto n1 = alloc_node(server(), "Telnet", "10.0.0.1", tx1, std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<ScreenTap>());
  auto n2 = alloc_node(server(), "SSH", "10.0.0.<2>", tx2, std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<ScreenTap>());
  // Just the second node logs on, so the table has both kinds of row: the first shows an empty
  // name and "logging on", the second its caller's name and "at the main menu". The name and the
  // address hold HTML characters to show that both are escaped.
  node_logon(server(), *n2, "Bob <&> \"B\"", "", 5, false);
  // One name is an empty file and the other a folder, yet both are expected as "set up": the page
  // looks at whether the name exists and not at what is in it.
  write(dir / "ftn.toml", "");
  fs::create_directories(dir / "qwk.toml");
  for (int i = 1; i <= 400; ++i) db_log(db, i == 400 ? 0 : 3, "line " + std::to_string(i));

  std::string b = get("/admin").body;
  EXPECT_TRUE(has(b, fmt::format("<tr><td>{0}</td><td></td><td>logging on</td><td>Telnet</td><td>10.0.0.1</td><td>{1}"
                                 "</td><td><form class=\"inline\" method=\"post\" action=\"/admin/kick\" onsubmit=\"return "
                                 "confirm(&quot;Hang up node {0}?&quot;)\"><input type=\"hidden\" name=\"node\" "
                                 "value=\"{0}\"><button>Hang up</button></form></td></tr>",
                                 *n1, web_fmt_time(now_unix()))));
  EXPECT_TRUE(has(b, "<td>Bob &lt;&amp;&gt; &quot;B&quot;</td><td>at the main menu</td><td>SSH</td><td>10.0.0.&lt;2&gt;"));
  EXPECT_TRUE(has(b, "(ftn.toml): <span class=\"ok\">set up</span><br>QWK / DOVE-Net (qwk.toml): <span "
                     "class=\"ok\">set up</span>"));
  EXPECT_TRUE(has(b, "value=\"ftn-poll\"><button>Poll FidoNet links now</button></form> <form"));
  EXPECT_TRUE(has(b, "value=\"reload\"><button class=\"alt\">Reload settings</button></form></section>"));
  EXPECT_EQ(count_of(b, "action=\"/admin/job\""), 6u);
  // The 15 newest, newest first; a server line shows node 0.
  const std::string recent = b.substr(b.find("<h2>Recent log</h2>"));
  // Counted from the log heading on, because the nodes table higher up has rows of its own. 400 -
  // 15 + 1 = 386 is the oldest line that still fits.
  EXPECT_EQ(count_of(recent, "<tr>"), 15u);
  EXPECT_TRUE(has(recent, "<table><tr><td class=\"muted\">" + web_fmt_time(now_unix()) + "</td><td>0</td><td>line 400"));
  EXPECT_TRUE(has(recent, "line 386<") && !has(recent, "line 385<"));

  std::string log = get("/admin/log").body;
  EXPECT_TRUE(has(log, "<section><h2>Log</h2><table><tr><th>When</th><th>Node</th><th>What</th></tr><tr>"));
  // 300 newest, and the log-in line is among the oldest that drop out.
  EXPECT_EQ(count_of(log, "<tr><td class=\"muted\">"), 300u);
  EXPECT_TRUE(has(log, "line 101<") && !has(log, "line 100<"));
  EXPECT_TRUE(has(log, "<title>Log - "));
}

// ---- Doors -----------------------------------------------------------------------

TEST_F(WebAdminTest, TheDoorsPageWalksTheSections) {
  // doors_body works from the sections it is given, with no site or files, so this test does not
  // call start().
  std::vector<DoorSection> s(3);
  s[0].code = "GAMES";
  s[0].name = "Games";
  s[0].access = "LEVEL 60";
  s[0].sysop_only = true;
  s[1].code = "RETRO";
  s[1].name = "Retro & Co";
  // The blanks and the small letters are on purpose: the parent must still be matched to GAMES,
  // which puts this section one level down, at 2em, with "Games" before its name in the heading.
  s[1].parent = "  games ";
  Door t;
  t.code = "T";
  t.name = "Tele & net";
  t.kind = DoorKind::Telnet;
  t.host = "bbs.example:23";
  // A Telnet door shows its host in the code cell. The command is filled in so that a page that
  // showed it instead would fail the row check below.
  t.command = "unused";
  t.dir = "doors/t";
  t.level = 90;
  t.sysop_only = true;
  s[1].door.push_back(t);
  s[2].code = "LOST";
  s[2].name = "Lost";
  // No section has this code. The page is walked from the top sections down, so a section whose
  // parent does not exist is never reached and is left out of both the list and the tables.
  s[2].parent = "NOWHERE";
  const std::string b = doors_body(s);
  EXPECT_TRUE(has(b, "<section><h2>Sections</h2><ul><li style=\"margin-left:0em\"><a href=\"#sec-GAMES\">Games</a> "
                     "<span class=\"muted\">GAMES &middot; 0 doors &middot; access LEVEL 60 &middot; sysop only"
                     "</span></li><li style=\"margin-left:2em\"><a href=\"#sec-RETRO\">Retro &amp; Co</a> <span "
                     "class=\"muted\">RETRO &middot; 1 doors</span></li></ul></section>"));
  EXPECT_TRUE(has(b, "<section id=\"sec-RETRO\" style=\"margin-left:2em\"><h2>Games \xC2\xBB Retro &amp; Co</h2>"));
  EXPECT_TRUE(has(b, "<tr><td>T</td><td>Tele &amp; net</td><td>Telnet</td><td><code>bbs.example:23</code></td>"
                     "<td>doors/t</td><td>90 (sysop)</td></tr>"));
  EXPECT_FALSE(has(b, "LOST"));
  EXPECT_TRUE(b.ends_with("after editing the file by hand.</p>"));
  EXPECT_EQ(doors_body({}), "<section><h2>Sections</h2><ul></ul></section><p class=\"muted\">Doors are set in "
                            "doors.toml (or Configuration in the Operator section). A section with a parent is a "
                            "sub-menu of that section. Press Reload settings on the Nodes page after editing the "
                            "file by hand.</p>");

  // 34 levels: depths 0 to 32 are listed, the two below are not.
  std::vector<DoorSection> deep(34);
  // Builds one chain: S0 is at the top and each later section names the one before it as its
  // parent, in small letters. Depths run from 0 to 33. The indent is 2em a level, so S32 stands at
  // 64em, and S33, at depth 33, is past the limit, which leaves 33 list items.
  for (size_t i = 0; i < deep.size(); ++i) {
    deep[i].code = "S" + std::to_string(i);
    deep[i].name = "N" + std::to_string(i);
    if (i) deep[i].parent = "s" + std::to_string(i - 1);
  }
  const std::string d = doors_body(deep);
  EXPECT_TRUE(has(d, "id=\"sec-S32\" style=\"margin-left:64em\""));
  EXPECT_FALSE(has(d, "sec-S33"));
  EXPECT_EQ(count_of(d, "<li "), 33u);
}

// ---- Blocked, filter files, kick and jobs ------------------------------------

TEST_F(WebAdminTest, BlocksShowTheMinutesLeftAndUnblockTakesAnExactAddress) {
  // One failure is enough to block here, so the single noted failure below does it, and 15 minutes
  // give the 900 seconds that the table of times starts from. Both numbers must also show in the
  // page's explanation.
  start("[security]\nmax_login_failures = 1\nblock_minutes = 15\n");
  EXPECT_TRUE(has(get("/admin/blocked").body,
                  "<section><h2>Blocked for now</h2><p class=\"muted\">No addresses are blocked at the moment.</p>"
                  "<p class=\"muted\">An address is blocked for 15 minutes after 1 failed logins within 10 minutes, "
                  "or more than 10 connections in a minute."));
  ASSERT_TRUE(filter_note_failed_login(server().filter, config, "203.0.113.7"));
  struct Left {
    std::chrono::seconds after;
    std::string shown;
  };
  // Whole seconds left / 60 + 1: 900 left show 16, 899 show 15, 119 and
  // 60 show 2, 59 show 1.
  const Left left[] = {{0s, "16"}, {1s, "15"}, {780s, "2"}, {59s, "2"}, {1s, "1"}};
  // The advances add up: 0, 1, 781, 840 and 841 seconds after the block, which leaves 900, 899,
  // 119, 60 and 59. A new row must be worked out from the one before it. At 60 left the sum is 60
  // / 60 + 1 = 2, and a second later 59 / 60 + 1 = 1.
  for (const auto& l : left) {
    ft.clock().advance(l.after);
    EXPECT_TRUE(has(get("/admin/blocked").body,
                    "<tr><td>203.0.113.7</td><td>" + l.shown + "</td><td><form class=\"inline\" method=\"post\" "
                    "action=\"/admin/blocked\"><input type=\"hidden\" name=\"ip\" value=\"203.0.113.7\">"
                    "<button>Unblock</button></form></td></tr>")) << l.shown;
  }
  // Not an address as a whole: no change, nothing logged.
  for (std::string bad : {"203.0.113.7+", "203.0.113.7:23", "[203.0.113.7]", "%5B%3A%3A1%5D", "203.0.113.07",
                          "fe80::1%25eth0", "203.0.113.7%00"}) {
    // The values are decoded before they are judged: "+" becomes a trailing blank, %5B%3A%3A1%5D
    // becomes [::1], %25 a percent sign before a zone name, and %00 a NUL byte. Blanks are not
    // trimmed here, unlike in the user form, and a leading zero as in "07" is refused too. The
    // answer is the same redirect as for a good address, so the checks after the loop tell the two
    // apart.
    HttpResponse r = post("/admin/blocked", "ip=" + bad);
    EXPECT_EQ(location(r), "/admin/blocked") << bad;
  }
  EXPECT_EQ(filter_list_blocked(server().filter).size(), 1u);
  // The lines are joined and searched for the bare word, so a line with the bad address in some
  // other wording would be found as well.
  EXPECT_EQ(count_of(fmt::format("{}", fmt::join(log_texts(), "\n")), "unblocked"), 0u);
  EXPECT_EQ(location(post("/admin/blocked", "ip=203.0.113.7")), "/admin/blocked");
  EXPECT_TRUE(filter_list_blocked(server().filter).empty());
  // The address is no longer blocked by now, yet the request is logged again, which makes the
  // count 2.
  post("/admin/blocked", "ip=203.0.113.7");
  EXPECT_EQ(logged("web: unblocked 203.0.113.7"), 2u);
  // Another spelling of an IPv6 address is accepted, and the log keeps it as typed, with its
  // capitals and zeros, not in a shortened form.
  post("/admin/blocked", "ip=2001:DB8:0:0::1");
  EXPECT_EQ(logged("web: unblocked 2001:DB8:0:0::1"), 1u);
}

TEST_F(WebAdminTest, FilterFilesAreCountedFromTheFolderThatWins) {
  const std::pair<std::string, size_t> counts[] = {
      {"", 0}, {"\n  \n; note\n1.2.3.4\n", 1}, {"a\r\nb\r\n\r\n  ;x\n c ;d", 3}, {"\xff\xfe bad\n", 1},
      {";only\n", 0}};
  // Blank lines and lines whose first character after blanks is a semicolon do not count. In the
  // third text "a", "b" and " c ;d" make 3, since a semicolon after other text does not turn the
  // line into a note. Bytes that are not valid UTF-8 still count as an entry.
  for (const auto& [text, n] : counts) EXPECT_EQ(filter_entry_count(text), n) << text;

  start();
  // The same name stands in both folders. The page must show the file in the screens folder with
  // its 2 entries, neither the 1 of this file nor the sum of 3. NAME.CAN is in the text folder
  // alone, so that one is used from there.
  write(text_dir(config) / "ip.can", "1.1.1.1\n");
  write(screens_dir(config) / "ip.can", "\n; mine\n2.2.2.2\n3.3.3.3\n");
  write(text_dir(config) / "NAME.CAN", "sysop\n");
  const std::string b = get("/admin/blocked").body;
  EXPECT_TRUE(has(b, "<tr><td><code>ip.can</code><br><span class=\"muted\">" + (screens_dir(config) / "ip.can").string() +
                         "</span></td><td>addresses refused (badip screen)</td><td>2</td></tr>"));
  EXPECT_TRUE(has(b, "<tr><td><code>ip-silent.can</code><br><span class=\"muted\">(none)</span></td><td>addresses "
                     "dropped without a word</td><td>0</td></tr>"));
  EXPECT_TRUE(has(b, (text_dir(config) / "NAME.CAN").string() + "</span></td><td>user names that can't be used</td><td>1<"));
  // A filter file has its row whether or not it exists, as the ip-silent.can row with "(none)" and
  // 0 shows, so the count does not depend on the files written above.
  EXPECT_EQ(count_of(b, "<tr><td><code>"), 8u);
}

TEST_F(WebAdminTest, HangUpTouchesOnlyThatNode) {
  start();
  auto [tx1, rx1] = make_channel<std::string>();
  auto [tx2, rx2] = make_channel<std::string>();
  // Each flag is shared between the test and its node, so the test can see which call was told to
  // end. Two nodes are needed to show that the other one is left alone.
  auto flag1 = std::make_shared<std::atomic<bool>>(false);
  auto flag2 = std::make_shared<std::atomic<bool>>(false);
  auto n1 = alloc_node(server(), "Telnet", "10.0.0.1", tx1, flag1, std::make_shared<ScreenTap>());
  auto n2 = alloc_node(server(), "Telnet", "10.0.0.2", tx2, flag2, std::make_shared<ScreenTap>());
  const size_t lines = log_texts().size();
  HttpResponse r = post("/admin/kick", fmt::format("node={}", *n2));
  EXPECT_EQ(r.status, 303u);
  EXPECT_EQ(location(r), "/admin");
  EXPECT_TRUE(flag2->load());
  EXPECT_FALSE(flag1->load());
  auto msg = rx2.try_receive();
  ASSERT_TRUE(msg);
  // Three two-byte codes come before the text, 6 + 30 = 36 bytes, so the size check shows that no
  // line end or NUL is added.
  EXPECT_EQ(*msg, "\x01n\x01h\x01rThe sysop has ended your call.");
  EXPECT_EQ(msg->size(), 36u);
  EXPECT_FALSE(rx1.try_receive());
  // A free node: nothing.
  EXPECT_EQ(location(post("/admin/kick", "node=7")), "/admin");
  EXPECT_FALSE(flag1->load());
  EXPECT_EQ(log_texts().size(), lines);
  (void)n1;
}

TEST_F(WebAdminTest, JobsReloadOrQueueByTheirExactWord) {
  start("[bbs]\nname = \"Before\"\n");
  struct Case {
    std::string job;
    std::optional<std::string> queued, line;
  };
  // The last three are near misses: a capital letter, a shortened word, and "ftn-poll+", which
  // decodes to the word with a blank after it. None is trimmed or folded to fit, so nothing is
  // queued or logged for them, though the redirect to the log is the same.
  const Case cases[] = {{"ftn-poll", "ftn-poll", "web: asked for ftn-poll"},
                        {"export", "export", "web: asked for export"},
                        {"backup", "backup", "web: asked for backup"},
                        {"Reload", {}, {}},
                        {"poll", {}, {}},
                        {"ftn-poll+", {}, {}}};
  for (const auto& c : cases) {
    const size_t lines = log_texts().size();
    HttpResponse r = post("/admin/job", "job=" + c.job);
    EXPECT_EQ(location(r), "/admin/log") << c.job;
    // An empty queue gives no value and so equals an empty c.queued. Receiving here also takes the
    // word out, so that one case cannot leave it for the next.
    EXPECT_EQ(events.try_receive(), c.queued) << c.job;
    if (c.line) {
      EXPECT_EQ(log_texts().front(), *c.line);
    } else {
      EXPECT_EQ(log_texts().size(), lines) << c.job;
    }
  }

  // The file is replaced whole. The new name is then read from the server, because the fixture's
  // config still holds the settings from the start.
  std::ofstream(dir / "kestrove.toml") << "[bbs]\nname = \"After\"\n";
  post("/admin/job", "job=reload");
  EXPECT_EQ(log_texts().front(), "web: settings reloaded");
  EXPECT_EQ(current_config(server())->main.bbs.name, "After");
  // The quoted name runs on past the end of its line, which TOML does not allow. The reload must
  // then log the reason with the file's name and keep the settings in use, so the name stays
  // "After".
  std::ofstream(dir / "kestrove.toml") << "[bbs]\nname = \"Broken\nnodes = x\n";
  post("/admin/job", "job=reload");
  const std::string line = log_texts().front();
  EXPECT_TRUE(line.starts_with("web: settings not reloaded: ")) << line;
  EXPECT_TRUE(has(line, "kestrove.toml")) << line;
  EXPECT_EQ(current_config(server())->main.bbs.name, "After");
  // The queue closed: the word is dropped, the line still written.
  events = Receiver<std::string>();
  post("/admin/job", "job=maintenance");
  EXPECT_EQ(log_texts().front(), "web: asked for maintenance");
}

// ---- Screens ---------------------------------------------------------------------

TEST_F(WebAdminTest, UploadNamesAreScreenNamesBelowTheFolder) {
  // Slashes in front are dropped and backslashes inside become slashes, but a name that begins
  // with a backslash is refused. So are parent and dot parts, hidden files, drive letters and
  // control characters. The ending is compared without regard to case while the name keeps its own
  // letters. The name with the NUL is built with its length, 7, since a plain literal would end at
  // the NUL.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"LOGON.ANS", "LOGON.ANS"},
      {"/menu/main.ans", "menu/main.ans"},
      {"//menu\\sub\\x.msg", "menu/sub/x.msg"},
      {"art.cfg", "art.cfg"},
      {"notes.TXT", "notes.TXT"},
      {"art.ansi", std::nullopt},
      {"../x.ans", std::nullopt},
      {"menu/../../x.ans", std::nullopt},
      {"C:x.ans", std::nullopt},
      {"./x.ans", std::nullopt},
      {"menu/.hidden.ans", std::nullopt},
      {"\\x.ans", std::nullopt},
      {"..\\x.ans", std::nullopt},
      {std::string("a\0b.ans", 7), std::nullopt},
      {"a\nb.ans", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(screen_upload_name(name), want) << name;
  // A byte order mark decides over the declared charset: the next line starts with FE FF and is
  // read as big-endian UTF-16 although its type says utf-8. The s suffix keeps the NUL bytes in
  // these literals.
  EXPECT_EQ(multipart_text("\xFF\xFEm\0e\0n\0u\0/\0x\0.\0a\0n\0s\0"s, ""), "menu/x.ans");
  EXPECT_EQ(multipart_text("\xFE\xFF\0a\0.\0a\0n\0s"s, "text/plain; charset=utf-8"), "a.ans");
  // E9 is one character in ISO-8859-1 and becomes C3 A9 in UTF-8. With an unknown charset the same
  // byte is taken as broken UTF-8 and replaced by U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(multipart_text("caf\xE9.ans", "text/plain; charset=\"ISO-8859-1\""), "caf\xC3\xA9.ans");
  EXPECT_EQ(multipart_text("caf\xE9.ans", "text/plain; charset=nonsense"), "caf\xEF\xBF\xBD.ans");
}

// Each part is its name, file name and data. An empty file name leaves the parameter out, as a
// plain form field does. With close false the ending boundary is missing, so more can be added or
// the body can look cut off. The data goes in as it is and must not hold the boundary.
std::string multipart_body(const std::vector<std::tuple<std::string, std::string, std::string>>& parts,
                      bool close = true) {
  std::string b;
  for (const auto& [name, filename, data] : parts) {
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) b += "; filename=\"" + filename + "\"";
    b += "\r\n\r\n" + data + "\r\n";
  }
  if (close) b += "--XyZ--\r\n";
  return b;
}

TEST_F(WebAdminTest, UploadsPushAsideOtherVersionsAndNeverHalfWrite) {
  start();
  const fs::path mine = screens_dir(config);
  // Posts a body as the signed-in sysop. The boundary in the default type must match the one
  // multipart_body writes, and the last part of this test passes types without a usable boundary.
  auto upload = [&](std::string body, std::string type = "multipart/form-data; boundary=XyZ") {
    return send("POST", "/admin/screens/upload", std::move(body), true, std::move(type));
  };
  // The file's own name when "name" is empty; the ending tested in lower case.
  HttpResponse r = upload(multipart_body({{"name", "", "  "}, {"file", "LOGON.ANS", "\x1b[1mhi"}}));
  // Back to the list, so that a reload does not upload again.
  EXPECT_EQ(r.status, 303u) << r.body;
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/admin/screens");
  // The name field held two blanks, which counts as no name, so the uploaded file's own name was
  // used, in its own letters.
  EXPECT_EQ(read(mine / "LOGON.ANS"), "\x1b[1mhi");
  EXPECT_EQ(logged("web: screen LOGON.ANS uploaded"), 1u);
  EXPECT_FALSE(fs::exists(mine / ".backup"));

  // Other versions of the same screen go aside, letter case aside; an older
  // ".old" is kept.
  write(mine / "menu/main.msg", "old msg");
  write(mine / "menu/MAIN.asc", "old asc");
  write(mine / "menu/main.ans.old", "older");
  write(mine / "menu/main.ans", "replace me");
  write(mine / "menu/mainx.ans", "other screen");
  write(mine / "main.msg", "not in that folder");
  // The file it replaces is kept in .backup, and the log says where.
  EXPECT_EQ(upload(multipart_body({{"file", "x.bin", "NEW"}, {"name", "", " /menu/main.ans "}})).status, 303u);
  // The name field wins over the file's own name, x.bin, which is not a screen name. It comes
  // after the file in the body, so the target can be settled only once both parts are read. Its
  // blanks and its leading slash are dropped.
  EXPECT_EQ(read(mine / "menu/main.ans"), "NEW");
  // The kept file's name has an ending this test cannot foretell, so it is read from the folder
  // and then used to build the expected log line. The ASSERT on the count guards the kept[0]
  // below.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(mine / ".backup/menu")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), "replace me");
  const std::string kept_name = "menu/" + kept[0].filename().string();
  EXPECT_TRUE(kept_name.starts_with("menu/main.ans.")) << kept_name;
  EXPECT_EQ(logged("web: screen menu/main.ans uploaded; the old one is kept as .backup/" + kept_name), 1u);
  EXPECT_EQ(read(mine / "menu/main.msg.old"), "old msg");
  EXPECT_EQ(read(mine / "menu/MAIN.asc.old"), "old asc");
  EXPECT_EQ(read(mine / "menu/main.ans.old"), "older");
  EXPECT_EQ(read(mine / "menu/mainx.ans"), "other screen");
  EXPECT_EQ(read(mine / "main.msg"), "not in that folder");
  write(mine / "menu/main.msg", "second msg");
  upload(multipart_body({{"file", "menu/main.ans", "NEWER"}}));
  // main.msg.old was taken by the first upload, so the second version gets "-2" after it and the
  // earlier one stays as it was.
  EXPECT_EQ(read(mine / "menu/main.msg.old-2"), "second msg");
  EXPECT_EQ(read(mine / "menu/main.msg.old"), "old msg");

  // A folder of its own is made; the name part in UTF-16 counts.
  upload("--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\nContent-Type: text/plain; charset=utf-16le\r\n\r\n" +
         "n\0e\0w\0/\0a\0.\0p\0i\0p\0"s + "\r\n" + multipart_body({{"file", "", "pipe"}}));
  // The name part was UTF-16 without a byte order mark, so its declared charset had to be used.
  // The file part had no file name, yet its data was stored under the given name, in a folder that
  // was not there before.
  EXPECT_EQ(read(mine / "new/a.pip"), "pipe");

  // Refused names write nothing.
  for (std::string bad : {"art.ansi", "../x.ans", "C:x.ans", "./x.ans"}) {
    // The file's own name, f.ans, would be fine here. The refusal shows that a bad name field is
    // not passed over in favour of it.
    HttpResponse refused = upload(multipart_body({{"file", "f.ans", "x"}, {"name", "", bad}}));
    EXPECT_EQ(refused.status, 200u) << bad;
    EXPECT_TRUE(has(refused.body, "<section><p class=\"bad\">Use a name like menu/main.ans (ending .ans, .asc, .msg, "
                                  ".pcb, .pip or .txt).</p><p><a href=\"/admin/screens\">Back</a></p></section>"));
    EXPECT_TRUE(has(refused.body, "<title>Screens - "));
  }
  EXPECT_FALSE(fs::exists(dir / "x.ans"));

  // A name the system cannot store: shown, not logged as uploaded, nothing
  // left behind.
  const std::string long_name = std::string(300, 'a') + ".ans";
  HttpResponse failed = upload(multipart_body({{"file", "f.ans", "x"}, {"name", "", long_name}}));
  EXPECT_EQ(failed.status, 200u);
  EXPECT_TRUE(has(failed.body, "<p class=\"bad\">The screen " + long_name + " was not stored: "));
  EXPECT_EQ(logged("web: screen " + long_name + " uploaded"), 0u);

  // No file part, or one cut off at the body limit: nothing stored.
  const auto before = log_texts().size();
  // A name without a file part is not an error page: it goes back to the list with nothing stored
  // or logged.
  EXPECT_EQ(location(upload(multipart_body({{"name", "", "cut.ans"}}))), "/admin/screens");
  HttpRequest cut;
  cut.method = "POST";
  cut.path = "/admin/screens/upload";
  cut.headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
  cut.headers.add("Cookie", cookie);
  // The name part is complete and the file part has neither an end nor a closing boundary, as when
  // the reading stopped at the limit. Together with the flag set below this must not store the
  // 1000 bytes as if they were the whole file.
  cut.body = multipart_body({{"name", "", "cut.ans"}}, false) +
             "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.ans\"\r\n\r\n" + std::string(1000, 'z');
  cut.body_over_limit = true;
  EXPECT_EQ(location(send_req(cut)), "/admin/screens");
  EXPECT_FALSE(fs::exists(mine / "cut.ans"));
  EXPECT_EQ(log_texts().size(), before);
  // No boundary at all.
  for (std::string type : {"multipart/form-data", "multipart/form-data; boundary=", "text/plain"}) {
    // No boundary, an empty one and a type that is not multipart at all are refused alike. The
    // body is compared whole, so this answer comes without the site's page around it.
    HttpResponse nb = upload(multipart_body({{"file", "f.ans", "x"}}), type);
    EXPECT_EQ(nb.status, 400u) << type;
    EXPECT_EQ(nb.body, "Invalid `boundary` for `multipart/form-data` request");
  }
  // A replaced file that cannot be kept is not replaced.
  fs::remove_all(mine / ".backup");
  // With a plain file where the folder should be, the old screen cannot be put aside. The upload
  // must then stop before it touches main.ans, which still reads "NEWER" from the earlier upload.
  write(mine / ".backup", "not a folder");
  HttpResponse unkept = upload(multipart_body({{"file", "menu/main.ans", "LOST"}}));
  EXPECT_TRUE(has(unkept.body, "<p class=\"bad\">The screen menu/main.ans was not stored: keeping the old file: "))
      << unkept.body;
  EXPECT_EQ(read(mine / "menu/main.ans"), "NEWER");
  // No temporary file is listed or left.
  for (const auto& e : fs::recursive_directory_iterator(mine))
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload")) << e.path();
}

TEST_F(WebAdminTest, TheListsMarkReplacedScreensAndRemovalPutsAside) {
  start();
  const fs::path mine = screens_dir(config), text = text_dir(config);
  // Both folders are cleared so that the lists hold this test's files alone. The "None yet" row
  // and the order of the names depend on that.
  fs::remove_all(mine);
  fs::remove_all(text);
  write(text / "menu/main.ans", "built-in");
  write(text / "Zeta.ans", "z");
  write(text / "alpha.ans", "a");
  std::string empty = get("/admin/screens").body;
  EXPECT_TRUE(has(empty, "<tr><td class=\"muted\">None yet: the built-in screens are used.</td></tr>"));
  // The order is by byte value, so a capital Z comes before a small a.
  EXPECT_LT(empty.find("Zeta.ans"), empty.find("alpha.ans"));
  EXPECT_FALSE(has(empty, "(replaced by"));
  EXPECT_FALSE(has(empty, "Screens of the theme"));

  // This is a .msg and the built-in screen an .ans: they match by path without the ending, which
  // marks the built-in one as replaced. alpha.ans has no match and stays unmarked. The file in
  // .backup must not be listed.
  write(mine / "menu/main.msg", "mine");
  write(mine / ".backup/x.ans", "hidden");
  std::string b = get("/admin/screens").body;
  EXPECT_TRUE(has(b, "<tr><td><a href=\"/admin/screen?dir=mine&amp;name=menu/main.msg\">menu/main.msg</a></td><td><a "
                     "href=\"/admin/screens/edit?dir=mine&amp;name=menu/main.msg\"><button class=\"alt\">Edit</button>"
                     "</a> <form class=\"inline\" method=\"post\" action=\"/admin/screens/delete\" onsubmit=\"return "
                     "confirm(&quot;Remove menu/main.msg? It is renamed menu/main.msg.removed.&quot;)\"><input "
                     "type=\"hidden\" name=\"name\" value=\"menu/main.msg\"><button class=\"alt\">Remove</button>"
                     "</form></td></tr>"));
  EXPECT_TRUE(has(b, "menu/main.ans</a> <span class=\"muted\">(replaced by yours or the theme's)</span></td>"));
  EXPECT_TRUE(has(b, "alpha.ans</a> </td>"));
  EXPECT_FALSE(has(b, ".backup/x.ans"));

  // Removal: NAME.removed, and again NAME.removed.removed; a clash keeps
  // the earlier one.
  post("/admin/screens/delete", "name=%2Fmenu%2Fmain.msg");
  EXPECT_EQ(read(mine / "menu/main.msg.removed"), "mine");
  EXPECT_EQ(logged("web: screen menu/main.msg removed"), 1u);
  post("/admin/screens/delete", "name=menu/main.msg.removed");
  EXPECT_EQ(read(mine / "menu/main.msg.removed.removed"), "mine");
  // Sets up a clash, with main.msg.removed already there. The new one must go to
  // main.msg.removed-2, since a plain rename could overwrite what was put aside earlier.
  write(mine / "menu/main.msg", "again");
  write(mine / "menu/main.msg.removed", "earlier");
  post("/admin/screens/delete", "name=menu/main.msg");
  EXPECT_EQ(read(mine / "menu/main.msg.removed"), "earlier");
  EXPECT_EQ(read(mine / "menu/main.msg.removed-2"), "again");
  // The three names decode to a lone slash, a path out of the folder and a name with a drive
  // letter. Each gets the usual redirect, so the unchanged log and the settings file still in
  // place show that nothing was removed.
  const size_t lines = log_texts().size();
  for (std::string bad : {"%2F", "..%2Fkestrove.toml", "C%3Ax.ans"})
    EXPECT_EQ(location(post("/admin/screens/delete", "name=" + bad)), "/admin/screens");
  EXPECT_EQ(log_texts().size(), lines);
  EXPECT_TRUE(fs::exists(dir / "kestrove.toml"));
}

TEST_F(WebAdminTest, TheViewDrawsEightyColumns) {
  start();
  write(text_dir(config) / "colour.ans", "\x1b[1;31mRed\x1b[0m plain @ALIAS@ & <b>");
  fs::create_directories(text_dir(config) / "afolder");
  struct Case {
    std::string query;
    unsigned status;
  };
  // 400 is for a name that is missing, empty or leads out of the folder, and 404 for a good name
  // with no file behind it, a folder included. The dir=mine row shows that the view does not fall
  // back to the built-in screen of the same name.
  const Case cases[] = {{"dir=text&name=", 400},        {"dir=text&name=%2F%2F", 400},
                        {"dir=text&name=..%2Fx.ans", 400}, {"dir=text&name=C%3Ax.ans", 400},
                        {"dir=text&name=missing.ans", 404}, {"dir=text&name=afolder", 404},
                        {"dir=mine&name=colour.ans", 404},  {"dir=text", 400}};
  for (const auto& c : cases) {
    HttpResponse r = get("/admin/screen?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // The handler's bare refusals in the site's frame.
    if (c.query != "dir=text") {
      // The query without a name field is left out, since its refusal is not one of the handler's
      // own; just its status is checked above.
      EXPECT_TRUE(has(r.body, c.status == 404 ? "<h2>Not found</h2>" : "<h2>That link isn't right</h2>")) << c.query;
    }
  }
  // An unknown dir is taken as the built-in folder. The slash in front is dropped to find the
  // file, but the heading shows the name as it was asked for.
  HttpResponse r = get("/admin/screen?dir=nonsense&name=%2Fcolour.ans");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "<section><h2>/colour.ans</h2><pre class=\"ansi\">"));
  EXPECT_TRUE(has(r.body, "Red</span>"));
  // The @ALIAS@ code is shown as it stands and not filled in, and text from the file is escaped
  // before it goes into the page.
  EXPECT_TRUE(has(r.body, "@ALIAS@ &amp; &lt;b&gt;"));
  EXPECT_TRUE(has(r.body, "<title>Screen - "));
}

// ---- Users ---------------------------------------------------------------------------

TEST_F(WebAdminTest, TheUsersListLeavesOutDeletedAccounts) {
  start();
  User a = create_user(db, "Al <&> \"x\"", "pw-al1", 20, 60);
  User b = create_user(db, "Gone", "pw-gone1", 20, 60);
  // save_user_changes takes the record as it was and as it should be, so a copy is changed and the
  // first one kept for comparison.
  User gone = b;
  gone.deleted = true;
  save_user_changes(db, b, gone);
  User c = create_user(db, "Cy", "pw-cy1", 20, 60);
  User cc = c;
  // flags[1] is flag set 2, which the list does not show: the three cells after the level stay
  // empty in the expected row. Credits below zero are shown with their sign.
  cc.flags[1] = "Q";
  cc.credits = -3;
  cc.last_on = 1'700'000'000;
  save_user_changes(db, c, cc);
  const std::string body = get("/admin/users").body;
  EXPECT_TRUE(has(body, fmt::format("<tr><td>{0}</td><td>Al &lt;&amp;&gt; &quot;x&quot;</td><td></td><td></td><td>20"
                                    "</td><td></td><td></td><td></td><td>0</td><td>0</td><td class=\"muted\">never"
                                    "</td><td><a href=\"/admin/user?id={0}\">Edit</a></td></tr>",
                                    a.id)));
  EXPECT_TRUE(has(body, fmt::format("<td>{}</td><td>Cy</td><td></td><td></td><td>20</td><td></td><td></td><td></td>"
                                    "<td>-3</td><td>0</td><td class=\"muted\">{}</td>",
                                    c.id, web_fmt_time(1'700'000'000))));
  EXPECT_FALSE(has(body, "Gone"));
  EXPECT_LT(body.find(">Al "), body.find(">Cy<"));
  EXPECT_TRUE(has(body, "<p><a href=\"/admin/purge\">Inactive users</a>"));
  // A deleted account stays reachable by its number.
  EXPECT_TRUE(has(get(fmt::format("/admin/user?id={}", b.id)).body, "value=\"1\" checked> deleted"));
}

// Names and places come from outside (a network, an import): the list
// drops their control characters as every page's escaping does, so the
// page fetched into a terminal cannot move, recolour or write to it.
TEST_F(WebAdminTest, TheUsersListDropsControlCharacters) {
  start();
  User a = create_user(db, "Eve", "pw-eve1", 20, 60);
  User changed = a;
  // A terminal sequence from ESC to BEL. Just the two control bytes must go, so the readable rest,
  // "]52;c;aGk=", stays in the expected row.
  changed.real_name = "Real\x1b]52;c;aGk=\x07 <Name>";
  // C2 9B is U+009B, the one-character form of ESC [, so this would clear a terminal's screen. The
  // literal is split because "2" is a hex digit and would otherwise be read as part of the escape;
  // the same goes for "AB" below.
  changed.location = "Town\xc2\x9b" "2J\x7f & Co\r";
  changed.exempt = "\x1b" "AB";
  save_user_changes(db, a, changed);
  for (const char* target : {"/admin/users", "/admin/users?saved=0"}) {
    SCOPED_TRACE(target);
    const std::string body = get(target).body;
    EXPECT_TRUE(has(body, fmt::format("<tr><td>{}</td><td>Eve</td><td>Real]52;c;aGk= &lt;Name&gt;</td><td>Town2J "
                                      "&amp; Co</td><td>20</td><td></td><td>AB</td><td></td>",
                                      a.id)))
        << body;
    for (const char* control : {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\r"}) EXPECT_FALSE(has(body, control));
  }
}

// The list reads the sysop's record afresh at every view, kept or made
// again: a sysop demoted, marked deleted or given a new password since the
// log-in gets the log-in form, though the session lives on.
TEST_F(WebAdminTest, TheUsersListChecksTheSysopAtEveryView) {
  start();
  const User other = create_user(db, "Other", "pw-other1", 20, 60);
  const std::string saved = fmt::format("/admin/users?saved={}", other.id);
  // Tells whether the target shows the list. Both answers have status 200, so the page itself is
  // looked at, and EXPECT_NE demands exactly one of the two: the list or the log-in form, not both
  // and not neither.
  auto shown = [&](const std::string& target) {
    const HttpResponse r = get(target);
    EXPECT_EQ(r.status, 200u) << target;
    const bool list = has(r.body, "<h2>Users</h2>") && has(r.body, ">Other<");
    EXPECT_NE(list, has(r.body, "<h2>Sysop log in</h2>")) << target;
    return list;
  };
  for (const std::string& target : {std::string("/admin/users"), saved}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(shown(target));
    EXPECT_TRUE(shown(target));  // the kept list too
    User demoted = *user_by_id(db, sysop.id);
    const User before = demoted;
    // 89 is one below the sysop level of 90. Each change is undone from the changed record back to
    // before, so that the next step starts from a working sysop.
    demoted.level = 89;
    save_user_changes(db, before, demoted);
    EXPECT_FALSE(shown(target));
    save_user_changes(db, demoted, before);
    EXPECT_TRUE(shown(target));
    User gone = before;
    gone.deleted = true;
    save_user_changes(db, before, gone);
    EXPECT_FALSE(shown(target));
    save_user_changes(db, gone, before);
    EXPECT_TRUE(shown(target));
  }
  // A change of a row drops the kept list; a session whose stamp is not
  // the record's is refused with the kept list still there.
  HttpHeaders h;
  h.add("Cookie", cookie);
  // Alters the stamp held in the session and leaves the users table alone, so the refusal has to
  // come from the check of the session and not from a list made again. The next restamp puts the
  // right value back, and the pages open again.
  sysop_session_restamp(*site.state, h, sysop.cred_stamp + 1);
  for (const std::string& target : {std::string("/admin/users"), saved}) EXPECT_FALSE(shown(target)) << target;
  sysop_session_restamp(*site.state, h, sysop.cred_stamp);
  for (const std::string& target : {std::string("/admin/users"), saved}) EXPECT_TRUE(shown(target)) << target;
  // A new password gives the record a new stamp, so the session made with the old one stops
  // working for both addresses.
  ASSERT_TRUE(set_password(db, sysop.id, "pw-sysop2"));
  for (const std::string& target : {std::string("/admin/users"), saved}) EXPECT_FALSE(shown(target)) << target;
  EXPECT_TRUE(has(get(saved).body, "<h2>Sysop log in</h2>"));
}

// A board of 1,000 members: the list shows every one, in number order, each
// row whole, and the rows cost no statement of their own: a second look at
// the page compiles nothing (its statements were prepared once), and the
// first compiles no more than the page of a board with one member does.
TEST_F(WebAdminTest, TheUserListOfAThousandShowsThemAllInOrderFromStatementsPreparedOnce) {
  start();
  // Asked for with one member on the board, to count what the page prepares by itself. It has to
  // come before the thousand rows are added, since it is the measure for them.
  const uint64_t before_small = db_statements_prepared();
  (void)get("/admin/users");
  const uint64_t small_page = db_statements_prepared() - before_small;
  {
    // The guard lives in this block alone, so it has let go of the database before the page is
    // asked for. The stored password 'x' is no hash, which does no harm here because none of these
    // members logs in.
    DbGuard g(db);
    // Made in one statement: 1,000 password hashes would take the test's time.
    db_exec(g.conn(),
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO users (alias, real_name, password, level, created, calls) "
            "SELECT printf('Member %04d', i), printf('Real <%d>', i), 'x', 20, 1700000000, i FROM n");
  }
  const uint64_t before = db_statements_prepared();
  const std::string body = get("/admin/users").body;
  const uint64_t first_look = db_statements_prepared() - before;
  // The second look must give the same page and prepare nothing, which a statement made anew for
  // each row would break.
  const uint64_t before_again = db_statements_prepared();
  EXPECT_EQ(get("/admin/users").body, body);
  EXPECT_EQ(db_statements_prepared() - before_again, 0u);
  EXPECT_LE(first_look, small_page);
  // The sysop has the lowest number, so the search starts there. Each row is looked for from the
  // place of the one before it, so a row that is missing, out of order or cut short is not found.
  // ASSERT then stops at the first such member and does not report all that follow.
  size_t at = body.find(">Sysop<");
  ASSERT_NE(at, std::string::npos);
  for (int i = 1; i <= 1000; ++i) {
    const std::string row = fmt::format("<td>Member {:04}</td><td>Real &lt;{}&gt;</td><td></td><td>20</td>", i, i);
    const size_t next = body.find(row, at);
    ASSERT_NE(next, std::string::npos) << "member " << i << " missing or out of order";
    at = next;
  }
  // 1,000 members and the sysop. The heading row has no td cell and is not counted.
  EXPECT_EQ(count_of(body, "<tr><td>"), 1001u);
}

TEST_F(WebAdminTest, TheEditorShowsTheRecordAndTheSignUpAnswers) {
  start();
  User u = create_user(db, "Bo \"<&>\"", "pw-bo1", 20, 60);
  User e = u;
  // Exactly midnight, so the date in the editor turns back into the same number. The untouched
  // save further down depends on that.
  e.expire = 1772236800;  // 2026-02-28 00:00 UTC
  e.upload_bytes = 2048;
  e.first_on = 1'700'000'000;
  save_user_changes(db, u, e);
  std::string page = get(fmt::format("/admin/user?id={}", u.id)).body;
  EXPECT_TRUE(has(page, fmt::format("<section><h2>User #{0} Bo &quot;&lt;&amp;&gt;&quot;</h2><form method=\"post\" "
                                    "action=\"/admin/user\"><input type=\"hidden\" name=\"id\" value=\"{0}\"><table>"
                                    "<tr><th><label for=\"alias\">Name</label></th><td><input id=\"alias\" "
                                    "name=\"alias\" value=\"Bo &quot;&lt;&amp;&gt;&quot;\" size=\"40\"></td><td "
                                    "class=\"muted\"></td></tr>",
                                    u.id)));
  EXPECT_TRUE(has(page, "name=\"expire\" value=\"2026-02-28\""));
  EXPECT_TRUE(has(page, "<label for=\"flags3\">Flag set 3</label>"));
  EXPECT_TRUE(has(page, "uploads 0 (2K) &middot; downloads 0 (0B) &middot; first on " + web_fmt_time(1'700'000'000) +
                            " &middot; last on never</p>"));
  EXPECT_TRUE(has(page, "<p class=\"muted\">None (no new-user questions were asked"));
  EXPECT_TRUE(has(page, "<title>Users - "));
  // The first pair checks the escaping of question and answer. The second has an empty answer,
  // which must show as "(no answer)" and not as an empty cell.
  save_signup_answers(db, u.id, {{"Where <from>?", "Here & there"}, {"Why?", ""}});
  page = get(fmt::format("/admin/user?id={}", u.id)).body;
  EXPECT_TRUE(has(page, "<section><h2>Sign-up answers</h2><table><tr><th>Where &lt;from&gt;?</th><td>Here &amp; "
                        "there</td></tr><tr><th>Why?</th><td><span class=\"muted\">(no answer)</span></td></tr>"
                        "</table></section>"));
  // Calls and answers that can't be read say so, never "None".
  testing::raw_exec(db.path(), "ALTER TABLE callers RENAME TO callers_gone; ALTER TABLE user_answers RENAME TO answers_gone");
  page = get(fmt::format("/admin/user?id={}", u.id)).body;
  EXPECT_TRUE(has(page, "<section><h2>Recent calls</h2><p class=\"bad\">The calls could not be read: ")) << page;
  EXPECT_TRUE(has(page, "<section><h2>Sign-up answers</h2><p class=\"bad\">The answers could not be read: ")) << page;
  EXPECT_FALSE(has(page, "None (no new-user questions were asked")) << page;
  testing::raw_exec(db.path(), "ALTER TABLE callers_gone RENAME TO callers; ALTER TABLE answers_gone RENAME TO user_answers");
  HttpResponse none = get("/admin/user?id=999");
  EXPECT_EQ(none.status, 404u);
  EXPECT_TRUE(has(none.body, "<h2>Not found</h2>"));

  // Saved untouched from what the page shows, the record stays as it was.
  User before = *user_by_id(db, u.id);
  // Holds the values the page showed, in form encoding. Upload bytes and the first call have no
  // box in the form, and comparing the whole record shows that a save leaves them alone.
  std::string form = fmt::format("id={}&level=20&minutes=60&alias=Bo+%22%3C%26%3E%22&expire=2026-02-28&credits=0",
                                 u.id);
  const std::string back = location(post("/admin/user", form));
  EXPECT_EQ(back, fmt::format("/admin/users?saved={}", u.id));
  EXPECT_EQ(*user_by_id(db, u.id), before);
  // The list it goes back to says which record was saved.
  EXPECT_TRUE(has(get(back).body, fmt::format("<p class=\"ok\">Saved user #{} Bo &quot;&lt;&amp;&gt;&quot;.</p>", u.id)));
}

TEST_F(WebAdminTest, TheUserSaveRules) {
  start();
  User other = create_user(db, "Taken", "pw-taken1", 20, 60);
  struct Case {
    std::string fields;  // after id, level and minutes (and the name, unless given here)
    std::string level = "50", minutes = "30";
    std::function<void(const User&)> want;
  };
  // Blanks around a value are dropped. Credits that are left out or blank keep the seeded 40,
  // while "0" is stored as 0. Flags keep letters alone, in capitals, sorted and once each: "b a,
  // A" gives "AB" and "x-c" gives "CX". The first letter of the gender counts, and only delete=1
  // marks an account. A new name that differs just in letter case, "eD", leaves "Ed" as it was.
  const Case cases[] = {
      {"", "99", "30", [](const User& u) { EXPECT_EQ(u.level, 99); }},
      {"", "+0", "+0", [](const User& u) {
         EXPECT_EQ(u.level, 0);
         EXPECT_EQ(u.minutes_per_day, 0);
       }},
      {"", "%2050%20", "99999", [](const User& u) {
         EXPECT_EQ(u.level, 50);
         EXPECT_EQ(u.minutes_per_day, 99999);
       }},
      {"&credits=+12+", "50", "30", [](const User& u) { EXPECT_EQ(u.credits, 12); }},
      {"", "50", "30", [](const User& u) { EXPECT_EQ(u.credits, 40); }},
      {"&credits=+", "50", "30", [](const User& u) { EXPECT_EQ(u.credits, 40); }},
      {"&credits=0", "50", "30", [](const User& u) { EXPECT_EQ(u.credits, 0); }},
      {"&expire=2026-02-28", "50", "30", [](const User& u) { EXPECT_EQ(u.expire, 1772236800); }},
      {"&expire=", "50", "30", [](const User& u) { EXPECT_EQ(u.expire, 0); }},
      {"&birth=+1992-02-29+", "50", "30", [](const User& u) { EXPECT_EQ(u.birth, "1992-02-29"); }},
      {"&birth=", "50", "30", [](const User& u) { EXPECT_EQ(u.birth, ""); }},
      {"&flags1=b+a%2C+A&flags2=zZ9&exempt=x-c&restrict=12", "50", "30",
       [](const User& u) {
         EXPECT_EQ(u.flags[0], "AB");
         EXPECT_EQ(u.flags[1], "Z");
         EXPECT_EQ(u.exempt, "CX");
         EXPECT_EQ(u.restrict, "");
       }},
      {"&gender=+female", "50", "30", [](const User& u) { EXPECT_EQ(u.gender, "F"); }},
      {"&gender=x", "50", "30", [](const User& u) { EXPECT_EQ(u.gender, "X"); }},
      {"&gender=", "50", "30", [](const User& u) { EXPECT_EQ(u.gender, ""); }},
      {"&delete=1", "50", "30", [](const User& u) { EXPECT_TRUE(u.deleted); }},
      {"&delete=yes", "50", "30", [](const User& u) { EXPECT_FALSE(u.deleted); }},
      {"&real_name=++Ann+B++&note=+n+&location=%3Cx%3E", "50", "30",
       [](const User& u) {
         EXPECT_EQ(u.real_name, "Ann B");
         EXPECT_EQ(u.note, "n");
         EXPECT_EQ(u.location, "<x>");
       }},
      {"&alias=++Fresh+Name++", "50", "30", [](const User& u) { EXPECT_EQ(u.alias, "Fresh Name"); }},
      {"&alias=eD", "50", "30", [](const User& u) { EXPECT_EQ(u.alias, "Ed"); }},
  };
  for (const auto& c : cases) {
    // A new account for each case, with values unlike the defaults, so that a field that is kept
    // can be told from one that is cleared. The 3 calls are in no form box and must survive every
    // case.
    User fresh = create_user(db, "Ed", "pw-ed-1", 20, 60);
    User seeded = fresh;
    seeded.credits = 40;
    seeded.birth = "1980-01-01";
    seeded.calls = 3;
    save_user_changes(db, fresh, seeded);
    // The name is added unless the case has its own, because a field sent twice is refused.
    const std::string name = has(c.fields, "alias=") ? "" : "&alias=Ed";
    HttpResponse r =
        post("/admin/user", fmt::format("id={}&level={}&minutes={}{}{}", fresh.id, c.level, c.minutes, name, c.fields));
    EXPECT_EQ(location(r), fmt::format("/admin/users?saved={}", fresh.id)) << c.fields << r.body;
    User got = *user_by_id(db, fresh.id);
    SCOPED_TRACE(c.fields);
    c.want(got);
    EXPECT_EQ(got.calls, 3);
    // The line has the name after the save, so a renamed account is logged under its new name.
    EXPECT_EQ(log_texts().front(), fmt::format("web: user #{} {} changed", got.id, got.alias));
    // Make room for the next case's "Ed".
    User renamed = got;
    renamed.alias = "done" + std::to_string(got.id);
    save_user_changes(db, got, renamed);
  }
  EXPECT_EQ(user_by_id(db, other.id)->alias, "Taken");
}

// A value the editor cannot store as typed is refused: the editor comes back
// with every box as typed, the field named with its reason, and nothing of
// that save written (the other boxes and the password neither).
TEST_F(WebAdminTest, TheEditorRefusesWhatItCannotStoreAsTyped) {
  start();
  User taken = create_user(db, "Taken", "pw-taken1", 20, 60);
  struct Case {
    std::string fields;                // after id and the boxes below
    std::vector<std::string> reasons;  // each shown on the page
    std::string level = "50", minutes = "30", alias = "Ed+New";
    std::string shown;                 // a box as the page must hold it again
  };
  // "6o" and "1o" end in a letter o. A number too long for 64 bits is answered with the range for
  // minutes and with "0 or more" for credits, not as something that is no number. tAKEN clashes
  // with Taken whatever the letter case, and the reason shows the stored name and number. "++" is
  // two blanks: too empty to store, but put back in the box as typed.
  const Case cases[] = {
      {"", {"Level must be from 0 to 99."}, "150", "30", "Ed+New", "name=\"level\" value=\"150\""},
      {"", {"Level must be from 0 to 99."}, "300", "30", "Ed+New", "name=\"level\" value=\"300\""},
      {"", {"Level must be from 0 to 99."}, "-1", "30", "Ed+New", "name=\"level\" value=\"-1\""},
      {"", {"Level must be a whole number."}, "6o", "30", "Ed+New", "name=\"level\" value=\"6o\""},
      {"", {"Level must be a whole number."}, "", "30", "Ed+New", "name=\"level\" value=\"\""},
      {"", {"Minutes must be a whole number."}, "50", "1o", "Ed+New", "name=\"minutes\" value=\"1o\""},
      {"", {"Minutes must be from 0 to 99999."}, "50", "-5", "Ed+New", "name=\"minutes\" value=\"-5\""},
      {"", {"Minutes must be from 0 to 99999."}, "50", "99999999999999999999", "Ed+New",
       "name=\"minutes\" value=\"99999999999999999999\""},
      {"&expire=2026-13-01", {"Expires must be a date as YYYY-MM-DD, or empty for never."}, "50", "30", "Ed+New",
       "name=\"expire\" value=\"2026-13-01\""},
      {"&birth=1990-02-30", {"Birth date must be a date as YYYY-MM-DD, or empty."}, "50", "30", "Ed+New",
       "name=\"birth\" value=\"1990-02-30\""},
      {"", {"The name Taken is taken by user #" + std::to_string(taken.id) + "."}, "50", "30", "tAKEN",
       "name=\"alias\" value=\"tAKEN\""},
      {"", {"Name can't be empty."}, "50", "30", "++", "name=\"alias\" value=\"  \""},
      {"&password=12345", {"New password must be at least 6 characters."}, "50", "30", "Ed+New",
       "name=\"alias\" value=\"Ed New\""},
      {"&credits=-7", {"Credits must be a whole number of 0 or more."}, "50", "30", "Ed+New",
       "name=\"credits\" value=\"-7\""},
      {"&credits=99999999999999999999", {"Credits must be a whole number of 0 or more."}, "50", "30", "Ed+New",
       "name=\"credits\" value=\"99999999999999999999\""},
      {"&credits=abc", {"Credits must be a whole number."}, "50", "30", "Ed+New", "name=\"credits\" value=\"abc\""},
      // Every reason at once, the good boxes kept as typed too.
      {"&birth=x&credits=-1&note=%3Ckept%3E&password=abc",
       {"Level must be a whole number.", "Minutes must be from 0 to 99999.", "Birth date must be a date",
        "Credits must be a whole number of 0 or more.", "New password must be at least 6 characters."},
       "9x",
       "-1",
       "Ed+New",
       "name=\"note\" value=\"&lt;kept&gt;\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields + " level=" + c.level + " minutes=" + c.minutes + " alias=" + c.alias);
    User fresh = create_user(db, "Ed", "pw-ed-1", 20, 60);
    User seeded = fresh;
    seeded.credits = 40;
    seeded.birth = "1980-01-01";
    save_user_changes(db, fresh, seeded);
    // Read back from the database, so the comparison after the refused save covers the whole
    // stored record, including real_name, which every case sends with a good new value.
    const User before = *user_by_id(db, fresh.id);
    const size_t lines = log_texts().size();
    HttpResponse r = post("/admin/user", fmt::format("id={}&level={}&minutes={}&alias={}&real_name=Typed+Real{}",
                                                     fresh.id, c.level, c.minutes, c.alias, c.fields));
    EXPECT_EQ(r.status, 422u);
    EXPECT_TRUE(has(r.body, "<h2>Not saved</h2>")) << r.body;
    for (const auto& why : c.reasons) EXPECT_TRUE(has(r.body, why)) << why;
    EXPECT_TRUE(has(r.body, c.shown)) << r.body;
    EXPECT_TRUE(has(r.body, "name=\"real_name\" value=\"Typed Real\""));
    // The heading keeps the stored name while the box holds the typed one, so the sysop still sees
    // whose record is open.
    EXPECT_TRUE(has(r.body, fmt::format("<h2>User #{} Ed</h2>", fresh.id)));
    EXPECT_EQ(*user_by_id(db, fresh.id), before);
    EXPECT_TRUE(check_password(db, fresh.id, "pw-ed-1"));
    EXPECT_EQ(log_texts().size(), lines);
    User renamed = before;
    renamed.alias = "done" + std::to_string(before.id);
    save_user_changes(db, before, renamed);
  }
  EXPECT_EQ(user_by_id(db, taken.id)->alias, "Taken");
}

// The boxes of a page's form as name and value (HTML undone), in order.
std::vector<std::pair<std::string, std::string>> form_boxes(const std::string& page) {
  // Finds inputs whose first attribute is the name, and text areas. An input that starts with a
  // type or an id is not matched, so this fits the page that brings a form back and not the
  // editor's own boxes.
  static const std::regex box("<input name=\"([^\"]*)\"(?: value=\"([^\"]*)\")?|<textarea name=\"([^\"]*)\"[^>]*>([^<]*)</textarea>");
  auto unescape = [](std::string v) {
    // The ampersand comes last: "&amp;lt;" must give "&lt;", and undoing it first would make that
    // "<". The search goes on after each replaced character, so a new ampersand is not read again
    // as the start of another entity.
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
      for (size_t at = v.find(from); at != std::string::npos; at = v.find(from, at + 1)) v.replace(at, strlen(from), to);
    return v;
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), box); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // Groups 1 and 2 belong to an input, 3 and 4 to a text area. An input without a value gives an
    // empty string.
    if (m[1].matched) out.emplace_back(m[1].str(), unescape(m[2].str()));
    else out.emplace_back(m[3].str(), unescape(m[4].str()));
  }
  return out;
}

// A form that does not decode (a hand-edited number, a field left out)
// comes back as a page naming the field, with every box as typed; sent
// again with that one box mended, it does what the first post asked.
TEST_F(WebAdminTest, UndecodedFormsComeBackAsTypedAndCanBeSentAgain) {
  start("[bbs]\nnodes = 2\n");
  User u = create_user(db, "Pat", "pw-pat-1", 20, 60);
  struct Case {
    std::string route, body, words;
    std::vector<std::pair<std::string, std::string>> typed;  // boxes the page must hold
    std::string mend_field, mend_value;
    std::function<bool()> done;
  };
  // In each case one field does not decode: a number with a letter in it, a subject that is
  // missing, a node with a letter after it. The done check asks the database or the server whether
  // the action has happened. It must be false after the first post and true after the mended one.
  const Case cases[] = {
      {"/admin/user", fmt::format("id=x{}&level=20&minutes=60&alias=Pat&real_name=Pat+%3CQ%3E&note=a%26b", u.id),
       "User number must be a whole number.",
       {{"id", fmt::format("x{}", u.id)}, {"alias", "Pat"}, {"real_name", "Pat <Q>"}, {"note", "a&b"}},
       "id", std::to_string(u.id),
       [&] { return user_by_id(db, u.id)->real_name == "Pat <Q>" && user_by_id(db, u.id)->note == "a&b"; }},
      {"/admin/bulkmail", "ars=LEVEL+20&body=two%0D%0Alines",
       "Subject is missing.",
       {{"ars", "LEVEL 20"}, {"body", "two\r\nlines"}, {"subject", ""}},
       "subject", "Hello",
       [&] {
         for (const Msg& m : mail_for_user(db, u.id, false))
           if (m.subject == "Hello" && has(m.body, "two")) return true;
         return false;
       }},
      {"/admin/node", "node=1x&action=lock", "Node must be a whole number.",
       {{"node", "1x"}, {"action", "lock"}},
       "node", "1",
       [&] { return node_flags(server(), 1).locked; }},
  };
  for (const Case& c : cases) {
    const size_t lines = log_texts().size();
    HttpResponse r = post(c.route, c.body);
    EXPECT_EQ(r.status, 422u) << c.route;
    EXPECT_TRUE(has(r.body, "<p class=\"bad\">" + c.words + "</p>")) << r.body;
    EXPECT_TRUE(has(r.body, "<div class=\"bad\">" + c.words + "</div>")) << r.body;
    EXPECT_TRUE(has(r.body, "<form method=\"post\" action=\"" + c.route + "\">")) << r.body;
    // The first post must have no effect at all; otherwise the check after the second one would
    // prove nothing.
    EXPECT_FALSE(c.done()) << c.route;
    EXPECT_EQ(log_texts().size(), lines) << c.route;
    auto boxes = form_boxes(r.body);
    for (const auto& want : c.typed)
      EXPECT_NE(std::find(boxes.begin(), boxes.end(), want), boxes.end()) << c.route << " " << want.first << "\n" << r.body;
    std::string again;
    // Puts the new body together from the boxes on the page and not from the first post, so a
    // value the page lost or escaped wrongly would spoil the second post. Just the named box is
    // changed.
    for (auto& [name, value] : boxes) {
      if (name == c.mend_field) value = c.mend_value;
      again += (again.empty() ? "" : "&") + url_encode_component(name) + "=" + url_encode_component(value);
    }
    HttpResponse sent = post(c.route, again);
    EXPECT_NE(sent.status, 422u) << c.route << " " << again << "\n" << sent.body;
    EXPECT_TRUE(c.done()) << c.route << " " << again;
  }
}

TEST_F(WebAdminTest, PasswordsDeletedMarkAndRefusedForms) {
  start();
  User u = create_user(db, "Pat", "pw-pat-1", 20, 60);
  // A save that is good by itself. The cases below add a field to it, so their refusal comes from
  // that field.
  const std::string base = fmt::format("id={}&level=20&minutes=60&alias=Pat", u.id);
  EXPECT_EQ(post("/admin/user", base + "&password=12345").status, 422u);
  EXPECT_TRUE(check_password(db, u.id, "pw-pat-1"));
  post("/admin/user", base + "&password=123456");
  EXPECT_TRUE(check_password(db, u.id, "123456"));
  // Looks through the whole log, so the new password may not turn up in a line of any wording.
  for (const auto& t : log_texts()) EXPECT_FALSE(has(t, "123456")) << t;


  const size_t lines = log_texts().size();
  struct Refused {
    std::string body, reason;
  };
  // These forms do not decode, so they are refused before an account is looked up. The long number
  // is above the largest signed 64-bit value, which the reason names.
  const Refused refused[] = {
      {base + "&level=300", "Level was sent twice."},
      {fmt::format("id={}&level=20", u.id), "Minutes is missing."},
      {"level=20&minutes=60", "User number is missing."},
      {fmt::format("id=x{}&level=20&minutes=60", u.id), "User number must be a whole number."},
      {"id=99999999999999999999&level=20&minutes=60", "User number must be at most 9223372036854775807."},
  };
  for (const auto& r : refused) {
    HttpResponse a = post("/admin/user", r.body);
    EXPECT_EQ(a.status, 422u) << r.body;
    EXPECT_TRUE(has(a.body, "<p class=\"bad\">" + r.reason)) << r.body << "\n" << a.body;
  }
  EXPECT_EQ(log_texts().size(), lines);
  // No such account: back to the list, nothing logged.
  EXPECT_EQ(location(post("/admin/user", "id=999&level=1&minutes=1")), "/admin/users");
  EXPECT_EQ(log_texts().size(), lines);

  // The sysop cannot mark their own account deleted: the save is refused
  // whole. A level below 90 is stored as given.
  HttpResponse own = post("/admin/user", fmt::format("id={}&level=80&minutes=60&alias=Sysop&delete=1", sysop.id));
  EXPECT_EQ(own.status, 422u);
  EXPECT_TRUE(has(own.body, "You can't mark your own account deleted."));
  EXPECT_TRUE(has(own.body, "name=\"delete\" value=\"1\" checked> deleted"));
  // The refused form also asked for level 80. Still reading 99 shows that no part of it was
  // stored.
  EXPECT_EQ(user_by_id(db, sysop.id)->level, 99);
  // The same form without the delete mark is accepted. It has to be the last request of the test:
  // with level 80 stored, the sysop's session no longer opens these pages.
  post("/admin/user", fmt::format("id={}&level=80&minutes=60&alias=Sysop", sysop.id));
  User self = *user_by_id(db, sysop.id);
  EXPECT_FALSE(self.deleted);
  EXPECT_EQ(self.level, 80);
}

// A save the database refuses is logged as not saved, never as changed,
// and the password stays.
TEST_F(WebAdminTest, AFailedSaveIsNotLoggedAsChanged) {
  start();
  User u = create_user(db, "Fay", "pw-fay-1", 20, 60);
  {
    // The trigger fails updates of this one row alone, so the sysop's record and the log can still
    // be written. The form itself is good, which puts the failure in the database write.
    DbGuard g(db);
    db_exec(g.conn(), fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON users WHEN NEW.id = {} "
                                  "BEGIN SELECT RAISE(ABORT, 'disk is full'); END",
                                  u.id)
                          .c_str());
  }
  HttpResponse r =
      post("/admin/user", fmt::format("id={}&level=30&minutes=60&alias=Fay&note=typed&password=new-password", u.id));
  EXPECT_EQ(r.status, 422u);
  EXPECT_TRUE(has(r.body, "Not saved: ")) << r.body;
  EXPECT_TRUE(has(r.body, "disk is full")) << r.body;
  EXPECT_TRUE(has(r.body, "name=\"note\" value=\"typed\"")) << r.body;
  EXPECT_EQ(logged(fmt::format("web: user #{} Fay changed", u.id)), 0u);
  const std::string line = log_texts().front();
  EXPECT_TRUE(line.starts_with(fmt::format("web: user #{} Fay not saved: ", u.id))) << line;
  EXPECT_TRUE(has(line, "disk is full")) << line;
  // The form also carried a new password. Level and password are both checked, since a save done
  // in two steps could leave one of them changed.
  EXPECT_EQ(user_by_id(db, u.id)->level, 20);
  EXPECT_TRUE(check_password(db, u.id, "pw-fay-1"));
}

// What a call changes while the sysop saves stays: only the columns the
// form changed are written.
TEST_F(WebAdminTest, ACallsCountsSurviveASave) {
  start();
  User u = create_user(db, "Cal", "pw-cal-1", 20, 60);
  User before = *user_by_id(db, u.id);
  // The form holds the numbers as text, the way they are typed, and apply_user_form turns them
  // into the record.
  web::UserForm f;
  f.id = u.id;
  f.level = "30";
  f.minutes = "60";
  f.alias = "Cal";
  f.credits = "0";
  User after = before;
  // Changes the copy and returns the problems found, none here. The name is the same as before, so
  // there is no new alias to check or store.
  EXPECT_TRUE(apply_user_form(after, f, sysop.id).empty());
  EXPECT_EQ(user_form_new_alias(before, f), std::nullopt);
  // The call and the upload are stored after before was read, as if they happened while the editor
  // was open. before and after agree on calls, uploads, credits and last_on and differ in the
  // level alone, so the save must not write the old zeros over the new counts.
  add_user_call(db, u.id, 20260101, 5, 1'700'000'000);
  add_user_upload(db, u.id, 100, 0);
  save_user_changes(db, before, after);
  User got = *user_by_id(db, u.id);
  EXPECT_EQ(got.level, 30);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.uploads, 1);
  EXPECT_EQ(got.credits, 5);
  EXPECT_EQ(got.last_on, 1'700'000'000);
}

TEST(UserRules, FlagsAndDates) {
  const std::pair<std::string, std::string> flags[] = {
      {"ba a-C", "ABC"}, {"zZ9", "Z"}, {"", ""}, {"12 ,;", ""}, {"\xC3\xA9" "e", "E"}};
  // Letters outside A to Z are dropped like digits and signs, so the accented one leaves just "E".
  // That literal is split because "e" is a hex digit and would be taken into the escape.
  for (const auto& [in, out] : flags) EXPECT_EQ(normalize_flags(in), out) << in;
  const std::pair<std::string, std::optional<int64_t>> dates[] = {
      {"2026-02-28", 1772236800}, {"1970-01-01", 0},         {"2024-02-29", 1709164800},
      {"2023-02-29", std::nullopt}, {"1990-02-30", std::nullopt}, {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt}, {"26-02-28", std::nullopt},   {"2026-02-28x", std::nullopt},
      {"2026/02/28", std::nullopt}, {"", std::nullopt},           {"2026-2-8", 1770508800}};
  // Month and day may have one digit, but the year needs four. The day must exist in its month, so
  // 29 February passes for 2024 and fails for 2023, and nothing may follow the date.
  for (const auto& [in, out] : dates) EXPECT_EQ(parse_calendar_date(in), out) << in;
  EXPECT_EQ(utc_date_text(1772236800), "2026-02-28");
  EXPECT_EQ(utc_date_text(1772236800 + 86399), "2026-02-28");
  // 0 stands for no date, so it gives an empty text although "1970-01-01" itself is read as 0.
  // Numbers below zero are empty too.
  EXPECT_EQ(utc_date_text(0), "");
  EXPECT_EQ(utc_date_text(-5), "");
  // The last second of the year 9999. One second later the year would need five digits, which the
  // date form has no room for, so the text is empty.
  EXPECT_EQ(utc_date_text(253402300799), "9999-12-31");
  EXPECT_EQ(utc_date_text(253402300800), "");
}

}  // namespace
}  // namespace kestrove
