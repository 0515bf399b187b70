// The site through its router on fake time: the route table and the rules
// that refuse a request before its handler, sysop and member log-ins with
// their session lifetimes, the lock-out, and the home page's body.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <functional>
#include <set>

#include "server/server.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/term_support.hpp"
#include "web/member/member.hpp"
#include "web/site.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using testing::make_temp_dir;
using testing::run_fake;
using testing::has;
namespace asio = boost::asio;

// Each test calls start(), which writes kestrove.toml into a temporary directory of its own, opens
// the database and builds the router. send() then hands a request straight to that router, with no
// socket, and runs it on the fake clock, so delays and session lifetimes are measured by reading
// or advancing ft. Files that the configuration loads, other than kestrove.toml, must be in the
// directory before start() is called.
class WebSiteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The site holds the server, which was given the database, so it goes first, then the database
    // handle, and last the directory with the files.
    site = {};
    // Member sessions live in a table that is reached without the site, so dropping the site does
    // not empty it. Without this line one test's log-ins would still be there for the next.
    member_sessions().with([](auto& t) { t.clear(); });
    db = Db();
    // With an error code remove_all reports a failure instead of throwing, so a file that cannot
    // be removed does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void start(const std::string& toml = "") {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before load_config() reads it.
    std::ofstream(dir / "kestrove.toml") << toml;
    Config c = load_config(dir);
    // A copy stays in the fixture because c is moved into the server two lines on; tests use it to
    // find directories such as text_dir(config_).
    config_ = c;
    // The path is taken from c here, before the next line moves c away.
    db = db_open(data_dir(c) / "kestrove.db");
    site = web_router(server_new(std::move(c), db));
  }
  HttpResponse send(std::string method, std::string target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string peer = "203.0.113.5") {
    HttpRequest req;
    req.method = std::move(method);
    size_t q = target.find('?');
    // "/probe/user?id=7" gives the path "/probe/user" and the query "id=7". Without a "?" q is
    // npos, so the whole target is the path and the query stays empty.
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    // Every POST is labelled as a form, so a test of another content type has to build its request
    // by hand.
    if (req.method == "POST") req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    for (auto& [n, v] : headers) req.headers.add(n, v);
    req.body = std::move(body);
    req.peer = {std::move(peer), 40000};
    // dispatch() gives a coroutine, which run_fake() drives to its end. A wait inside a handler
    // therefore shows up in ft.elapsed() without costing real time.
    return testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  }
  // A missing header reads as "", so a comparison with "" cannot tell missing from empty.
  static std::string header(const HttpResponse& r, std::string_view name) {
    auto v = r.headers.get(name);
    return v ? std::string(*v) : "";
  }
  // "ks_session=TOKEN" of a log-in's answer.
  static std::string cookie_of(const HttpResponse& r) {
    // What follows the first ";" is for the browser alone; a Cookie request header carries just
    // the name and value, which is what the tests send back.
    std::string c = header(r, "Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    // The search covers the 100 entries asked for here, so a test should look for its line before
    // writing more than that.
    for (const auto& e : recent_log(db, 100)) out.push_back(e.text);
    return out;
  }
  // The entire text has to match, not a part of it, so the name and the address in a log line are
  // checked along with its wording.
  bool logged(std::string_view text) {
    for (const auto& t : log_texts())
      if (t == text) return true;
    return false;
  }

  // All requests of a test share this clock: time that one request spends waiting has also passed
  // for the sessions of the others.
  FakeTime ft;
  asio::io_context io;
  // Made with the fixture and not in start(), so a test can put files such as areas.toml in place
  // first.
  std::filesystem::path dir = make_temp_dir();
  Config config_;
  Db db;
  WebSite site;
};

// Compares the table with the router in both directions. Each entry must be routed, and the router
// must hold as many methods as the table has entries, so a route known to only one of them fails
// the test.
TEST_F(WebSiteTest, TheRouteTable) {
  start();
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  std::set<std::string_view> paths;
  for (const auto& p : web_route_table()) {
    pairs.insert({p.method, p.path});
    paths.insert(p.path);
    EXPECT_TRUE(site.router.has(p.method, p.path)) << p.method << " " << p.path;
  }
  // The set drops duplicates and the table does not, so equal sizes show that no pair of method
  // and path is listed twice.
  EXPECT_EQ(pairs.size(), 88u);
  EXPECT_EQ(web_route_table().size(), 88u);
  // 88 pairs on 81 paths: seven pairs are further methods on a path already counted. A new route
  // raises the pair counts, and this one only if its path is new.
  EXPECT_EQ(paths.size(), 81u);
  size_t routed = 0;
  for (const auto& [path, methods] : site.router.routes()) routed += methods.size();
  EXPECT_EQ(routed, 88u);

  struct Case {
    std::string method, target;
    unsigned status;
  };
  // A known path with the wrong method is 405, an unknown path 404. A trailing slash makes another
  // path: "/admin/" is not found although "/admin" is.
  const Case cases[] = {{"POST", "/", 405},        {"GET", "/admin/", 404},      {"GET", "/bbs/", 404},
                        {"GET", "/admin/login", 405}, {"GET", "/admin/logout", 405}, {"GET", "/bbs/login", 405},
                        {"PUT", "/admin/users", 405}, {"GET", "/nowhere", 404}};
  for (const auto& c : cases) {
    HttpResponse r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // A path the site lacks gets a page of its frame; a method, nothing,
    // but for a log-in address opened in a browser: a way to its form.
    if (c.status == 404)
      EXPECT_TRUE(testing::has(r.body, "<h2>Not found</h2>")) << c.target;
    else if (c.target == "/admin/login" || c.target == "/bbs/login")
      EXPECT_TRUE(testing::has(r.body, c.target == "/admin/login" ? "<a href=\"/admin\">Log in at /admin</a>"
                                                                  : "<a href=\"/bbs\">Log in at /bbs</a>"))
          << r.body;
    else
      EXPECT_EQ(r.body, "") << c.target;
  }
  EXPECT_EQ(send("GET", "/").status, 200u);
  // The icon every page's visit asks for: an ICO of 16 and 32 pixels that
  // the browser may keep.
  HttpResponse icon = send("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200u);
  EXPECT_EQ(header(icon, "Content-Type"), "image/x-icon");
  EXPECT_EQ(header(icon, "Cache-Control"), "public, max-age=86400");
  // An ICO starts with a 6-byte header and one 16-byte entry per image, so two images need 6 + 2 *
  // 16 = 38 bytes. The check also guards the substr() calls below, which throw when they start
  // past the end.
  ASSERT_GE(icon.body.size(), 38u);
  // The length is given because the text starts with a NUL, where a plain literal would end. The
  // bytes are three little-endian numbers: reserved 0, type 1 for an icon, and 2 images.
  EXPECT_EQ(icon.body.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
  EXPECT_EQ(icon.body.substr(6, 2), "\x10\x10");
  // The second entry starts at 6 + 16 = 22 with its width and height, and 0x20 is 32.
  EXPECT_EQ(icon.body.substr(22, 2), "\x20\x20");
  EXPECT_LT(icon.body.size(), 1024u);
}

// Puts two probe routes behind the record checks and counts how often their handlers run. The
// refused requests must leave the count at 0, and the two good ones at the end must bring it to 2.
TEST_F(WebSiteTest, BadRecordsNeverReachTheHandler) {
  // Paths of no route in the table: anyone may call them, so what is seen
  // is the record check alone.
  start();
  // The handlers hold the counter by shared pointer because the router that owns them sits in the
  // fixture and outlives this test's local variables.
  auto runs = std::make_shared<int>(0);
  WebRouter r;
  r.add("GET", "/probe/user",
        query_handler<web::UserQ>([runs](std::shared_ptr<WebState>, const HttpRequest&,
                                         web::UserQ q) -> asio::awaitable<HttpResponse> {
          ++*runs;
          co_return http_text(200, std::to_string(q.id));
        }));
  r.add("POST", "/probe/kick",
        form_handler<web::NodeForm>([runs](std::shared_ptr<WebState>, const HttpRequest&,
                                           web::NodeForm f) -> asio::awaitable<HttpResponse> {
          ++*runs;
          co_return http_text(200, std::to_string(f.node));
        }));
  // Only the router is replaced. Requests still go out with the state that start() made, which the
  // refusal pages need for the site's frame.
  site.router = std::move(r);

  // Refused as pages of the site's frame that name the field in words; a
  // form comes back holding what was typed, with a box for what was missing.
  HttpResponse q = send("GET", "/probe/user?id=1&id=2");
  EXPECT_EQ(q.status, 400u);
  EXPECT_TRUE(testing::has(q.body, "<title>Not done - ")) << q.body;
  EXPECT_TRUE(testing::has(q.body, "<p class=\"bad\">User number was sent twice.</p>")) << q.body;
  EXPECT_FALSE(testing::has(q.body, "<form method=\"post\" action=\"/probe/user\">")) << q.body;
  // The field sent is "nodes", not "node". The page keeps the unknown field with its value and
  // adds an empty box for the missing one.
  HttpResponse k = send("POST", "/probe/kick", "nodes=1");
  EXPECT_EQ(k.status, 422u);
  EXPECT_TRUE(testing::has(k.body, "<p class=\"bad\">Node is missing.</p>")) << k.body;
  EXPECT_TRUE(testing::has(k.body, "<form method=\"post\" action=\"/probe/kick\">")) << k.body;
  EXPECT_TRUE(testing::has(k.body, "<tr><th>Nodes</th><td><input name=\"nodes\" value=\"1\" size=\"40\"></td></tr>"))
      << k.body;
  EXPECT_TRUE(testing::has(k.body, "<input name=\"node\" value=\"\" size=\"40\"><div class=\"bad\">Node is "
                                   "missing.</div>"))
      << k.body;
  // Built by hand because send() would label the body as a form. The body itself is valid, so the
  // 415 can only come from the content type.
  HttpRequest plain;
  plain.method = "POST";
  plain.path = "/probe/kick";
  plain.body = "node=1";
  plain.headers.add("Content-Type", "text/plain");
  HttpResponse t = testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(plain))));
  EXPECT_EQ(t.status, 415u);
  EXPECT_EQ(t.body, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
  EXPECT_EQ(*runs, 0);
  // Refusals at this stage leave no line in the log.
  EXPECT_TRUE(log_texts().empty());

  // A field the record does not know is ignored as long as the known ones are right.
  EXPECT_EQ(send("GET", "/probe/user?id=7&other=x").body, "7");
  // "%2B3" decodes to "+3", which is read as the number 3; a bare "+" would have been a space. The
  // charset after the content type does not get the form refused.
  EXPECT_EQ(send("POST", "/probe/kick", "node=%2B3", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}).body, "3");
  EXPECT_EQ(*runs, 2);
}

TEST_F(WebSiteTest, SysopSessionsLastTwelveHoursFromLogIn) {
  start();
  create_user(db, "Sysop", "pw-sysop1", 99, 60);
  // "%231" decodes to "#1", the number of the first user in a fresh database, so a sysop can log
  // in by number as well as by name. The log line below still has the name.
  HttpResponse ok = send("POST", "/admin/login", "alias=%231&password=pw-sysop1");
  ASSERT_EQ(ok.status, 303u);
  EXPECT_EQ(header(ok, "Location"), "/admin");
  const std::string cookie = cookie_of(ok);
  // The token is 64 characters long.
  EXPECT_EQ(cookie.size(), std::string("ks_session=").size() + 64);
  EXPECT_TRUE(logged("web: Sysop logged in from 203.0.113.5"));
  HttpHeaders h;
  // Another cookie stands in front, so the session has to be found by its name and not by its
  // position.
  h.add("Cookie", "other=1; " + cookie);

  // Twelve hours are 43200 seconds. The session holds at 43199 and is refused one second later, so
  // the limit itself is already too late, and the lookup in between has not moved it.
  ft.clock().advance(43199s);
  EXPECT_TRUE(sysop_session_lookup(*site.state, h));  // use does not extend it
  ft.clock().advance(1s);
  EXPECT_FALSE(sysop_session_lookup(*site.state, h));
  // The expired entry is also gone from the table, not merely refused.
  EXPECT_EQ(site.state->sysop_sessions.with([](auto& t) { return t.size(); }), 0u);
}

TEST_F(WebSiteTest, TheSysopCheckReadsTheUserAgain) {
  start();
  User u = create_user(db, "Sysop", "pw-sysop1", 99, 60);
  HttpResponse a = send("POST", "/admin/login", "alias=Sysop&password=pw-sysop1");
  // The alias is matched without regard to case, so both log-ins are the same user with a token
  // each.
  HttpResponse b = send("POST", "/admin/login", "alias=sysop&password=pw-sysop1");
  HttpHeaders ha, hb;
  ha.add("Cookie", cookie_of(a));
  hb.add("Cookie", cookie_of(b));
  EXPECT_NE(cookie_of(a), cookie_of(b));
  EXPECT_TRUE(run_fake(ft, io, sysop_session_user(site.state, ha)));

  // Logging out in one browser leaves the other.
  HttpResponse out = send("POST", "/admin/logout", "", {{"Cookie", cookie_of(a)}});
  EXPECT_EQ(out.status, 303u);
  EXPECT_EQ(header(out, "Location"), "/");
  // Max-Age=0 makes the browser drop the cookie at once.
  EXPECT_EQ(header(out, "Set-Cookie"), "ks_session=; Path=/; Max-Age=0");
  EXPECT_FALSE(run_fake(ft, io, sysop_session_user(site.state, ha)));
  EXPECT_TRUE(run_fake(ft, io, sysop_session_user(site.state, hb)));

  // Demoted or deleted: refused at once, though the session lives on.
  User demoted = u;
  // The account started at level 99, and 89 is already too low for the sysop pages.
  demoted.level = 89;
  save_user_changes(db, u, demoted);
  EXPECT_FALSE(run_fake(ft, io, sysop_session_user(site.state, hb)));
  // The call takes the user as stored and then as wanted, so swapping the two puts the level back.
  // The same cookie works again, which shows that the refusal did not end the session.
  save_user_changes(db, demoted, u);
  EXPECT_TRUE(run_fake(ft, io, sysop_session_user(site.state, hb)));
  User gone = u;
  gone.deleted = true;
  save_user_changes(db, u, gone);
  EXPECT_FALSE(run_fake(ft, io, sysop_session_user(site.state, hb)));

  // Without any cookie the answer still clears one, so logging out does not depend on a live
  // session.
  HttpResponse none = send("POST", "/admin/logout");
  EXPECT_EQ(header(none, "Set-Cookie"), "ks_session=; Path=/; Max-Age=0");
}

TEST_F(WebSiteTest, SysopLogInRules) {
  start("[security]\nsystem_password = \"Open Sesame\"\n");
  create_user(db, "Sysop", "pw-sysop1", 99, 60);
  create_user(db, "Bob", "pw-bob1", 50, 60);
  struct Case {
    std::string body;
    bool ok;
  };
  // The system password ignores case, so "oPEN+sESAME" passes, but it is not trimmed: the last "+"
  // in the second case is a space and makes it wrong. Bob has every password right and fails on
  // his level.
  const Case cases[] = {
      {"alias=Sysop&password=pw-sysop1&system_password=oPEN+sESAME", true},
      {"alias=Sysop&password=pw-sysop1&system_password=Open+Sesame+", false},
      {"alias=Sysop&password=pw-sysop1", false},
      {"alias=Sysop&password=wrong&system_password=Open+Sesame", false},
      {"alias=Bob&password=pw-bob1&system_password=Open+Sesame", false},
      {"alias=Nobody&password=x&system_password=Open+Sesame", false},
  };
  for (const auto& c : cases) {
    // Time is measured around each request because the fake clock runs on from case to case.
    auto before = ft.elapsed();
    HttpResponse r = send("POST", "/admin/login", c.body, {}, "127.0.0.1");
    auto took = ft.elapsed() - before;
    // A failed log-in is answered with the form again and status 200; only success redirects.
    EXPECT_EQ(r.status, c.ok ? 303u : 200u) << c.body;
    if (!c.ok) {
      // The text is the same whatever was wrong: a password, the level or the name.
      EXPECT_NE(r.body.find("<p class=\"bad\">That didn't work.</p>"), std::string::npos) << c.body;
      EXPECT_GE(took, 2s) << c.body;
    } else {
      EXPECT_LT(took, 2s);
    }
  }
  // The name is logged as typed, even though no such account exists.
  EXPECT_TRUE(logged("web: failed sysop login as Nobody from 127.0.0.1"));
  // The form asks for the system password only when one is set.
  EXPECT_NE(sysop_login_form(*site.state->server, "").find("name=\"system_password\""), std::string::npos);
}

TEST_F(WebSiteTest, FailedSysopLogInsLockTheAddressOut) {
  start("[security]\nmax_login_failures = 2\n");
  create_user(db, "Sysop", "pw-sysop1", 99, 60);
  // The other half of the rule checked in the test before: with no system password set, the form
  // has no box for it.
  EXPECT_EQ(sysop_login_form(*site.state->server, "").find("system_password"), std::string::npos);
  // With a limit of 2 the second failure is the one that blocks the address.
  send("POST", "/admin/login", "alias=Sysop&password=no1");
  send("POST", "/admin/login", "alias=Sysop&password=no2");
  EXPECT_TRUE(logged("203.0.113.5 blocked after too many failed logins"));
  // Blocked: the right password is not even tried.
  HttpResponse r = send("POST", "/admin/login", "alias=Sysop&password=pw-sysop1");
  // A blocked address gets the same answer as a wrong password.
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("That didn't work."), std::string::npos);
  // Another address is not affected.
  EXPECT_EQ(send("POST", "/admin/login", "alias=Sysop&password=pw-sysop1", {}, "203.0.113.6").status, 303u);
}

TEST_F(WebSiteTest, MemberSessionsEndAfterTwoIdleHours) {
  start();
  create_user(db, "Bob", "pw-bob1", 50, 60);
  // "+Bob+" decodes to " Bob "; the spaces around an alias are dropped.
  HttpResponse in = send("POST", "/bbs/login", "alias=+Bob+&password=pw-bob1");
  ASSERT_EQ(in.status, 303u);
  EXPECT_EQ(header(in, "Location"), "/bbs");
  const std::string set = header(in, "Set-Cookie");
  // The part after the token is compared whole. Path=/bbs keeps the browser from sending the
  // cookie to other parts of the site.
  EXPECT_EQ(set.substr(set.find(';')), "; Path=/bbs; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(logged("web: Bob logged in from 203.0.113.5"));

  HttpRequest page;
  page.method = "GET";
  page.path = "/bbs/msgs";
  // The port differs from the log-in's 40000, so a session does not depend on it; browsers open
  // many connections.
  page.peer = {"203.0.113.5", 1};
  page.headers.add("Cookie", "a=b; " + cookie_of(in));
  for (int i = 0; i < 2; ++i) {
    // Two steps of 7199 seconds come to 14398, well past the 7200 allowed, so the second check
    // passes only because the first restarted the count.
    ft.clock().advance(7199s);  // each view starts the two hours again
    MemberCheck c = run_fake(ft, io, member_session_user(site.state, page));
    ASSERT_TRUE(c.user);
    EXPECT_EQ(c.user->alias, "Bob");
  }
  // An idle time of exactly two hours is already too long.
  ft.clock().advance(7200s);
  // Without a user the check supplies the answer to send instead: here the log-in page, marked so
  // that no cache keeps it.
  MemberCheck gone = run_fake(ft, io, member_session_user(site.state, page));
  EXPECT_FALSE(gone.user);
  EXPECT_EQ(gone.refusal.status, 200u);
  EXPECT_NE(gone.refusal.body.find("<title>Log in - "), std::string::npos);
  EXPECT_EQ(header(gone.refusal, "Cache-Control"), "no-store");

  HttpResponse out = send("POST", "/bbs/logout");
  EXPECT_EQ(header(out, "Set-Cookie"), "ks_member=; Path=/bbs; Max-Age=0; HttpOnly; SameSite=Strict");
}

// The table is swept of idle sessions only now and then: a session idle for
// the limit is refused however recently the last sweep ran.
TEST_F(WebSiteTest, AnIdleMemberSessionEndsBetweenSweeps) {
  start();
  create_user(db, "Bob", "pw-bob1", 50, 60);
  auto page_for = [&](const HttpResponse& in) {
    HttpRequest page;
    page.method = "GET";
    page.path = "/bbs";
    page.peer = {"203.0.113.5", 1};
    page.headers.add("Cookie", cookie_of(in));
    return page;
  };
  const HttpRequest first = page_for(send("POST", "/bbs/login", "alias=Bob&password=pw-bob1"));
  const HttpRequest second = page_for(send("POST", "/bbs/login", "alias=Bob&password=pw-bob1"));
  // Both sessions are now half a sweep interval short of the limit. The next check renews the
  // second one, and a sweep at this moment still has to keep the first.
  ft.clock().advance(kMemberIdleLimit - kMemberSweepEvery / 2);
  ASSERT_TRUE(run_fake(ft, io, member_session_user(site.state, second)).user);  // sweeps, if one is due
  // The first session has now been idle for exactly the limit, while a sweep made by the check
  // above is only half an interval old. Its own idle time must get it refused. The second was
  // renewed half an interval ago and stays.
  ft.clock().advance(kMemberSweepEvery / 2);
  EXPECT_FALSE(run_fake(ft, io, member_session_user(site.state, first)).user);
  EXPECT_TRUE(run_fake(ft, io, member_session_user(site.state, second)).user);
}

TEST_F(WebSiteTest, MemberLogInRules) {
  start("[bbs]\nexpired_level = 20\n");
  User guest = create_user(db, "Guest", "pw-guest1", 10, 60);
  User g2 = guest;
  // The restriction letter counts in either case: "g" here, "G" in the guest name test.
  g2.restrict = "g";
  save_user_changes(db, guest, g2);
  User old = create_user(db, "Old", "pw-old1", 50, 60);
  User o2 = old;
  // One day in the past, in seconds.
  o2.expire = now_unix() - 86400;
  save_user_changes(db, old, o2);

  // A guest account needs no password, and the field may be missing altogether.
  EXPECT_EQ(send("POST", "/bbs/login", "alias=gUEST").status, 303u);
  // "%232" is "#2", the second user created. The account has expired, yet the log-in succeeds,
  // because expired_level gives it a level to fall to.
  HttpResponse expired = send("POST", "/bbs/login", "alias=%232&password=pw-old1");
  EXPECT_EQ(expired.status, 303u);
  auto now = user_by_id(db, old.id);
  EXPECT_EQ(now->level, 20);
  // The expiry is cleared along with the drop to level 20, so the account is no longer an expired
  // one at its next log-in.
  EXPECT_EQ(now->expire, 0);

  auto before = ft.elapsed();
  // The "+" adds a space to the password, which is not trimmed as the alias is, so this counts as
  // a failure and costs the delay.
  HttpResponse wrong = send("POST", "/bbs/login", "alias=Old&password=pw-old1+");
  EXPECT_GE(ft.elapsed() - before, 2s);
  EXPECT_NE(wrong.body.find("<p class=\"bad\">Unknown name or wrong password.</p>"), std::string::npos);
  EXPECT_TRUE(logged("web: failed login as Old from 203.0.113.5"));
}

// The log-in page names the guest account only when one can log in: the
// setting alone is no account.
TEST_F(WebSiteTest, TheLogInPageOffersTheGuestNameOnlyWhenTheAccountExists) {
  start("[security]\nguest_name = \"Visitor\"\n");
  const std::string offer = "A guest can look around with the name <code>Visitor</code> (no password needed).";
  // Fetches the page anew at each use, so every check below sees the account as it was last saved.
  auto page = [&] { return send("GET", "/bbs").body; };
  EXPECT_FALSE(has(page(), offer)) << "no such account";
  User v = create_user(db, "Visitor", "pw-visit1", 10, 60);
  EXPECT_FALSE(has(page(), offer)) << "an account without restriction G";
  User g = v;
  g.restrict = "G";
  save_user_changes(db, v, g);
  EXPECT_TRUE(has(page(), offer)) << "a guest account";
  EXPECT_TRUE(has(send("POST", "/bbs/login", "alias=Nobody&password=x").body, offer)) << "after a failed log-in";
  User d = g;
  d.deleted = true;
  save_user_changes(db, g, d);
  EXPECT_FALSE(has(page(), offer)) << "a deleted guest account";
}

TEST_F(WebSiteTest, ExpiredAccountsWithoutAnExpiredLevelAreTurnedAway) {
  // An expired_level of 0 means there is no level to fall to.
  start("[bbs]\nexpired_level = 0\n");
  User old = create_user(db, "Old", "pw-old1", 50, 60);
  User o2 = old;
  o2.expire = now_unix() - 86400;
  save_user_changes(db, old, o2);
  auto before = ft.elapsed();
  HttpResponse r = send("POST", "/bbs/login", "alias=Old&password=pw-old1");
  // The password was right, so the answer comes without the delay that a failed log-in gets.
  EXPECT_LT(ft.elapsed() - before, 2s);
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("Your account has expired."), std::string::npos);
}

TEST_F(WebSiteTest, ListedAddressesAreNotAllowed) {
  start();
  std::filesystem::create_directories(text_dir(config_));
  std::ofstream(text_dir(config_) / "ip-silent.can") << "198.51.100.*\n";
  HttpRequest page;
  page.method = "GET";
  page.path = "/bbs/msgs";
  page.peer = {"198.51.100.3", 1};
  MemberCheck c = run_fake(ft, io, member_session_user(site.state, page));
  EXPECT_FALSE(c.user);
  EXPECT_EQ(c.refusal.status, 403u);
  EXPECT_NE(c.refusal.body.find("Your address is not allowed to use this BBS."), std::string::npos);
  page.peer = {"198.51.101.3", 1};
  // No session cookie is sent, so this refusal is the log-in page with status 200, not the 403 of
  // a listed address.
  EXPECT_EQ(run_fake(ft, io, member_session_user(site.state, page)).refusal.status, 200u);
  // An address's answer is kept a moment; a hand edit of a list counts
  // once the second has passed.
  std::ofstream(text_dir(config_) / "ip.can") << "198.51.101.3\n";
  // The call above asked about this same address and left its answer kept, so the clock has to
  // move before the new list can show.
  ft.clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(run_fake(ft, io, member_session_user(site.state, page)).refusal.status, 403u);
}

// The home page is kept for the next visitor (the very bytes), and made
// again as soon as something it shows changes.
TEST_F(WebSiteTest, TheKeptHomePageChangesWithWhatItShows) {
  // Written before start() because the configuration is loaded there. Posts of an area the
  // configuration does not know are left off the home page.
  std::ofstream(dir / "areas.toml") << "[[group]]\nname = \"Main\"\n[[group.area]]\ncode = \"GENERAL\"\n"
                                       "name = \"General\"\n";
  start("[bbs]\nname = \"First Board\"\n");
  Server& s = *site.state->server;
  // Declared outside the cases because one case allocates the node and later ones use it.
  std::optional<uint16_t> node;
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string shows;
    bool gone;  // `shows` is what the change takes away
  };
  // The cases build on each other and must stay in this order: the caller has to be on before he
  // can be quiet or leave, and the post must exist before it is taken back.
  const Case cases[] = {
      {"a post",
       [&] {
         Msg m;
         m.area = "GENERAL";
         m.from_name = "Ann";
         m.to_name = "All";
         m.subject = "Fresh news";
         m.date = now_unix();
         post_msg(db, m);
       },
       "<td>Fresh news</td>", false},
      {"a caller on",
       [&] {
         node = alloc_node(s, "Telnet", "203.0.113.9", {}, {}, {});
         ASSERT_TRUE(node);
         // 7 is the user number by which the quiet cases below find this caller.
         node_logon(s, *node, "Zed", "Town", 7, false);
       },
       "<td>Zed</td><td>at the main menu</td>", false},
      {"what the caller does", [&] { node_set_doing(s, *node, "reading bulletins"); },
       "<td>Zed</td><td>reading bulletins</td>", false},
      {"the caller quiet", [&] { user_set_quiet(s, 7, true); }, "<td>Zed</td>", true},
      {"the caller heard again", [&] { user_set_quiet(s, 7, false); }, "<td>Zed</td>", false},
      {"the caller off", [&] { node_release(s, *node); }, "<td>Zed</td>", true},
      {"a message taken back", [&] { delete_msg(db, recent_public_msgs(db, 1).at(0).id); }, "Fresh news", true},
      {"a settings reload",
       [&] {
         std::ofstream(dir / "kestrove.toml") << "[bbs]\nname = \"Second Board\"\n";
         reload_config(s);
       },
       "<h1>First Board</h1>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two fetches with nothing changed between them must give the same body, status and content
    // type.
    const HttpResponse before = send("GET", "/");
    const HttpResponse again = send("GET", "/");
    EXPECT_EQ(again.body, before.body);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(header(again, "Content-Type"), header(before, "Content-Type"));
    // Before the change the text is there only if the change is to remove it, and afterwards the
    // reverse. For "a post" it is absent and then present; for "the caller off" it is present and
    // then absent.
    EXPECT_EQ(has(before.body, c.shows), c.gone);
    c.change();
    EXPECT_EQ(has(send("GET", "/").body, c.shows), !c.gone);
  }
  // The last case shows only that the old name went; this shows that the new one came.
  EXPECT_TRUE(has(send("GET", "/").body, "<h1>Second Board</h1>"));
}

Area area(std::string code, std::string name, uint8_t read_level = 0) {
  Area a;
  a.code = std::move(code);
  a.name = std::move(name);
  a.read_level = read_level;
  return a;
}

// An empty alias stands for a caller who has connected but not yet logged on.
NodeSlot slot(uint16_t node, std::string alias, std::string doing, std::string via, bool quiet = false) {
  NodeSlot n;
  n.node = node;
  n.alias = std::move(alias);
  n.doing = std::move(doing);
  n.via = std::move(via);
  n.quiet = quiet;
  return n;
}

Msg msg(std::string area, std::string from, std::string to, std::string subject) {
  Msg m;
  m.area = std::move(area);
  m.from_name = std::move(from);
  m.to_name = std::move(to);
  m.subject = std::move(subject);
  return m;
}

// Calls the page's body function directly with a hand-made configuration, node list and messages,
// so no server or database is involved. Names and texts carry "<" and ">" to show that they are
// escaped.
TEST(WebHome, TheBody) {
  Config c;
  c.main.bbs.hostname = "bbs<x>";
  c.main.servers.telnet = "0.0.0.0:2323";
  // An empty address means that the service is off, so its line must be missing from the page.
  c.main.servers.ssh = "";
  // Port 21 is the default of FTP and is left out of the link; the later 2121 has to appear.
  c.main.servers.ftp = "0.0.0.0:21";
  Group open;
  open.area.push_back(area("general", "General"));
  // A visitor who is not logged in is below read level 10, so posts of this area must not show.
  // The closed group's level of 20 does the same for the area "staff".
  open.area.push_back(area("locked", "Locked", 10));
  Group closed;
  closed.level = 20;
  closed.area.push_back(area("staff", "Staff"));
  c.groups = {open, closed};
  NodeSlot on = slot(1, "Bob", "reading <mail>", "Telnet");
  NodeSlot logging = slot(2, "", "logging on", "SSH");
  NodeSlot quiet = slot(3, "Shh", "x", "Telnet", true);
  // The area is written "GENERAL" here and "general" in the configuration; the match ignores case.
  Msg m1 = msg("GENERAL", "A", "All", "<b>hi</b>");
  Msg m2 = msg("staff", "", "", "secret");
  // This area exists in no group, so its post is left out as well.
  Msg m3 = msg("gone", "", "", "lost");
  Msg m4 = msg("locked", "", "", "hidden");
  std::string b = web_home_body(c, {on, logging, quiet}, {m1, m2, m3, m4});
  EXPECT_NE(b.find("<p>Telnet: <code>bbs&lt;x&gt;:2323</code></p>"), std::string::npos);
  EXPECT_EQ(b.find("SSH:"), std::string::npos);
  EXPECT_NE(b.find("<code>ftp://bbs&lt;x&gt;/</code>"), std::string::npos);
  EXPECT_NE(b.find("<tr><td>1</td><td>Bob</td><td>reading &lt;mail&gt;</td><td>Telnet</td></tr>"), std::string::npos);
  EXPECT_NE(b.find("<tr><td>2</td><td>(logging on)</td>"), std::string::npos);
  EXPECT_EQ(b.find("Shh"), std::string::npos);
  EXPECT_NE(b.find("<td>General</td><td>A</td><td>All</td><td>&lt;b&gt;hi&lt;/b&gt;</td>"), std::string::npos);
  for (auto hidden : {"secret", "lost", "hidden"}) EXPECT_EQ(b.find(hidden), std::string::npos) << hidden;
  c.main.servers.ftp = "0.0.0.0:2121";
  c.main.servers.web_terminal = false;
  b = web_home_body(c, {}, {});
  EXPECT_NE(b.find("<code>ftp://bbs&lt;x&gt;:2121/</code>"), std::string::npos);
  EXPECT_EQ(b.find("/term"), std::string::npos);
  // Nobody on, or only a quiet sysop: a line that says so, not a table
  // with a heading row only.
  for (const NodeList& nodes : {NodeList{}, NodeList{quiet}}) {
    const std::string body = web_home_body(c, nodes, {});
    EXPECT_NE(body.find("<h2>Who's online</h2><p class=\"muted\">Nobody is on right now.</p></section>"),
              std::string::npos) << body;
    EXPECT_EQ(body.find("<th>Node</th>"), std::string::npos) << body;
  }
  EXPECT_EQ(web_home_body(c, {on}, {}).find("Nobody is on"), std::string::npos);
  // b is still the page built with no nodes and no messages, with the version line at its very
  // end.
  EXPECT_TRUE(b.ends_with(std::string("</table></section><p class=\"muted\">Kestrove BBS ") + KESTROVE_VERSION + "</p>")) << b;
}

}  // namespace
}  // namespace kestrove
