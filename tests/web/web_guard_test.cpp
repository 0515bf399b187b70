// Forged requests and the site's own refusal pages: the origin check every
// state-changing route passes in the router, this site behind a trusted
// proxy, and the pages for a request that does not decode or finds nothing.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "server/filter.hpp"
#include "tests/support/member_site.hpp"
#include "web/guard.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::has;
using testing::query_int;

TEST(WebOrigin, OriginOfWhatBrowsersSend) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://bbs.example", "http://bbs.example"},
      {"http://bbs.example:8099", "http://bbs.example:8099"},
      {"HTTP://BBS.Example:8099", "http://bbs.example:8099"},
      {"http://bbs.example:80", "http://bbs.example"},
      {"https://bbs.example:443", "https://bbs.example"},
      {"https://bbs.example:80", "https://bbs.example:80"},
      {"http://bbs.example:08099", "http://bbs.example:8099"},
      {"http://bbs.example:8099/bbs/read?a=x&n=1#top", "http://bbs.example:8099"},  // a Referer
      {"http://bbs.example?x", "http://bbs.example"},
      {"http://[::1]:8099/admin", "http://[::1]:8099"},
      {"http://[::1]", "http://[::1]"},
      {"http://bbs.example:", "http://bbs.example"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"bbs.example", std::nullopt},
      {"//bbs.example", std::nullopt},
      {"http://", std::nullopt},
      {"http:///admin", std::nullopt},
      {"http://user@bbs.example", std::nullopt},  // the host is whatever follows "@"
      {"http://evil.example\\@bbs.example", std::nullopt},
      {"http://bbs.example:99999", std::nullopt},
      {"http://bbs.example:80a", std::nullopt},
      {"http://::1:8099", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://b\xc3\xa9.example", std::nullopt},
      {"1http://bbs.example", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(origin_of(text), want) << text;
}

TEST(WebOrigin, ThisSiteBehindTrustedProxies) {
  struct Case {
    std::string peer;
    std::vector<std::string> trusted;
    std::vector<HttpHeader> headers;
    std::optional<std::string> own;
  };
  const std::vector<std::string> proxy = {"10.0.0.0/24"};
  const Case cases[] = {
      {"203.0.113.5", {}, {{"Host", "bbs.example:8099"}}, "http://bbs.example:8099"},
      {"203.0.113.5", {}, {{"Host", " BBS.example "}}, "http://bbs.example"},
      {"203.0.113.5", {}, {}, std::nullopt},
      {"203.0.113.5", {}, {{"Host", "bbs.example/x"}}, std::nullopt},
      {"203.0.113.5", {}, {{"Host", "a@bbs.example"}}, std::nullopt},
      // A proxy's word counts only from a listed proxy.
      {"203.0.113.5", proxy,
       {{"Host", "127.0.0.1:8099"}, {"X-Forwarded-Host", "bbs.example"}, {"X-Forwarded-Proto", "https"}},
       "http://127.0.0.1:8099"},
      {"10.0.0.7", proxy,
       {{"Host", "127.0.0.1:8099"}, {"X-Forwarded-Host", "bbs.example"}, {"X-Forwarded-Proto", "https"}},
       "https://bbs.example"},
      {"::ffff:10.0.0.7", proxy, {{"Host", "127.0.0.1:8099"}, {"X-Forwarded-Host", "bbs.example:8443"}},
       "http://bbs.example:8443"},
      // The first entry is the one the client-facing proxy saw.
      {"10.0.0.7", proxy,
       {{"Host", "in"}, {"X-Forwarded-Host", "bbs.example, inner.lan"}, {"X-Forwarded-Proto", "HTTPS, http"}},
       "https://bbs.example"},
      {"10.0.0.7", proxy, {{"Host", "bbs.example"}, {"X-Forwarded-Proto", "gopher"}}, "http://bbs.example"},
      {"10.0.0.7", proxy, {{"Host", "bbs.example"}, {"X-Forwarded-Proto", "https"}}, "https://bbs.example"},
      {"10.0.0.7", proxy, {{"Host", "bbs.example"}, {"X-Forwarded-Host", ""}}, "http://bbs.example"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.peer = {c.peer, 40000};
    for (const auto& h : c.headers) req.headers.add(h.name, h.value);
    EXPECT_EQ(own_origin(c.trusted, req), c.own) << c.peer << " " << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

TEST(WebOrigin, TheVerdictAndWhatTheLogIsTold) {
  struct Case {
    std::vector<HttpHeader> headers;
    bool ok;
    std::string why;
  };
  const HttpHeader host{"Host", "bbs.example:8099"};
  const Case cases[] = {
      {{host, {"Origin", "http://bbs.example:8099"}}, true, ""},
      {{host, {"Referer", "http://bbs.example:8099/admin/user?id=5"}}, true, ""},
      {{host}, false, "neither Origin nor Referer sent"},
      {{host, {"Origin", "http://bbs.example:8000"}}, false,
       "Origin \"http://bbs.example:8000\" is not this site (http://bbs.example:8099)"},
      {{host, {"Origin", "https://bbs.example:8099"}}, false,
       "Origin \"https://bbs.example:8099\" is not this site (http://bbs.example:8099)"},
      {{host, {"Origin", "http://sub.bbs.example:8099"}}, false,
       "Origin \"http://sub.bbs.example:8099\" is not this site (http://bbs.example:8099)"},
      {{host, {"Origin", "null"}}, false, "Origin \"null\" is not this site (http://bbs.example:8099)"},
      {{host, {"Origin", ""}}, false, "Origin \"\" is not this site (http://bbs.example:8099)"},
      // Origin decides when both are there; a Referer is logged without
      // its path.
      {{host, {"Origin", "http://evil.example"}, {"Referer", "http://bbs.example:8099/admin"}}, false,
       "Origin \"http://evil.example\" is not this site (http://bbs.example:8099)"},
      {{host, {"Referer", "http://evil.example/secret?token=1"}}, false,
       "Referer \"http://evil.example\" is not this site (http://bbs.example:8099)"},
      {{host, {"Origin", "http://b\xc3\xa9"}}, false, "Origin (not plain text) is not this site (http://bbs.example:8099)"},
      {{{"Origin", "http://bbs.example:8099"}}, false, "no Host to compare Origin with"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.peer = {"203.0.113.5", 40000};
    for (const auto& h : c.headers) req.headers.add(h.name, h.value);
    OriginVerdict v = origin_verdict({}, req);
    EXPECT_EQ(v.ok, c.ok) << c.why;
    EXPECT_EQ(v.why, c.why);
  }
}

// The web module's log lines while it lives.
class WebLogTap {
 public:
  WebLogTap() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %v");
    module_logger<"kestrove::web">()->sinks().push_back(sink_);
  }
  ~WebLogTap() {
    auto& s = module_logger<"kestrove::web">()->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto l : sink_->last_formatted()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Every row of every table and every file of the BBS folder but the
// database's own: what a request changed.
std::string folder_state(const fs::path& dir, const fs::path& db_file) {
  std::string out;
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> tables;
  auto rows = [](void* to, int n, char** v, char**) {
    auto* s = static_cast<std::string*>(to);
    for (int i = 0; i < n; ++i) *s += (v[i] ? v[i] : "NULL") + std::string("|");
    *s += "\n";
    return 0;
  };
  auto names = [](void* to, int, char** v, char**) {
    static_cast<std::vector<std::string>*>(to)->push_back(v[0]);
    return 0;
  };
  sqlite3_exec(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", names, &tables, nullptr);
  for (const auto& t : tables) {
    out += "[" + t + "]\n";
    sqlite3_exec(c, ("SELECT * FROM \"" + t + "\"").c_str(), rows, &out, nullptr);
  }
  sqlite3_close(c);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.starts_with(db_file.filename().string())) continue;
    std::ifstream f(e.path(), std::ios::binary);
    out += e.path().string() + ":" + std::string(std::istreambuf_iterator<char>(f), {}) + "\n";
  }
  return out;
}

class WebGuardTest : public testing::MemberSiteTest {
 protected:
  void SetUp() override {
    std::ofstream(dir / "kestrove.toml") << "[bbs]\nname = \"Guard BBS\"\n";
    Config c = load_config(dir);
    Group g;
    g.name = "Local";
    Area a;
    a.code = "GENERAL";
    a.name = "General";
    g.area = {a};
    c.groups = {g};
    db_file = data_dir(c) / "kestrove.db";
    start(std::move(c));
    sysop = create_user(db, "Sysop", "pw-sysop1", 99, 60);
    sign_in();
  }
  // Sessions as the log-ins make them (the log-ins are posts themselves);
  // again after a log-out went through.
  void sign_in() {
    site.state->sysop_sessions.with(
        [&](auto& t) { t.insert_or_assign(std::string(64, 'a'), SysopSession{sysop.id, clock().now_steady()}); });
    member_sessions().with(
        [&](auto& t) { t.insert_or_assign(std::string(64, 'b'), MemberSession{mia.id, clock().now_steady()}); });
  }

  // A request from a page of `origin` ("" sends none), the site being
  // reached at bbs.example.
  HttpResponse from(const std::string& origin, std::string method, std::string target, const std::string& cookie,
                    std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.headers.add("Host", "bbs.example");
    if (!origin.empty()) req.headers.add("Origin", origin);
    if (req.method == "POST") req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    req.body = std::move(body);
    req.peer = {"203.0.113.5", 40000};
    return testing::as_sent(testing::run_fake(ft, io, site.router.dispatch(site.state, req)));
  }

  fs::path db_file;
  User sysop;
  const std::string sysop_cookie = "ks_session=" + std::string(64, 'a');
  const std::string member_cookie = "ks_member=" + std::string(64, 'b');
};

// Every route that changes state, from every kind of caller: a request
// from anywhere but this site's own pages is refused before its handler
// runs, changes nothing and leaves a warn line naming the route; from the
// site's own page the handler answers.
TEST_F(WebGuardTest, EveryStateChangingRouteRefusesOtherOrigins) {
  struct Origin {
    std::string header, why;
  };
  const Origin refused[] = {
      {"", "neither Origin nor Referer sent"},
      {"http://evil.example", "Origin \"http://evil.example\" is not this site (http://bbs.example)"},
      {"http://bbs.example:8000", "Origin \"http://bbs.example:8000\" is not this site (http://bbs.example)"},
  };
  const std::pair<std::string, std::string> callers[] = {
      {"no cookie", ""}, {"member", member_cookie}, {"sysop", sysop_cookie}};
  std::set<std::string> seen;
  for (const auto& route : web_route_table()) {
    if (!web_route_needs_origin(route)) continue;
    seen.insert(std::string(route.method) + " " + std::string(route.path));
    const std::string method(route.method), path(route.path);
    for (const auto& [who, cookie] : callers) {
      SCOPED_TRACE(method + " " + path + " as " + who);
      for (const auto& o : refused) {
        const std::string before = folder_state(dir, db_file);
        WebLogTap log;
        HttpResponse r = from(o.header, method, path, cookie);
        EXPECT_EQ(r.status, 403u) << o.header;
        EXPECT_TRUE(has(r.body, std::string(kForgedText))) << o.header;
        EXPECT_TRUE(has(r.body, "<title>Refused - Guard BBS</title>"));
        EXPECT_EQ(folder_state(dir, db_file), before) << o.header;
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"warning web: refused " + method + " " + path + " from 203.0.113.5: " + o.why});
      }
      WebLogTap log;
      HttpResponse r = from("http://bbs.example", method, path, cookie);
      EXPECT_FALSE(has(r.body, std::string(kForgedText)));
      for (const auto& l : log.lines()) EXPECT_FALSE(has(l, "web: refused")) << l;
      sign_in();
    }
  }
  // Posts, the marked GET routes, the terminal's socket and the sysop
  // pages' script reads are among them; plain pages are not.
  for (const char* r : {"POST /admin/user", "POST /bbs/post", "POST /admin/login", "GET /bbs/files/get",
                        "GET /admin/chat/room", "POST /admin/screens/save", "GET /term/ws",
                        "GET /admin/screens/grid", "GET /admin/bulkmail/count"})
    EXPECT_TRUE(seen.count(r)) << r;
  for (const char* r : {"GET /admin/users", "GET /bbs", "GET /term", "GET /"}) EXPECT_FALSE(seen.count(r)) << r;
  // Every POST changes something.
  for (const auto& route : web_route_table()) {
    if (route.method == "POST") {
      EXPECT_EQ(route.effect, WebEffect::Changes) << route.path;
    }
  }
}

// A store that cannot be read is said as that: a log-in is "try again
// later" and counts nothing towards the address's lock-out; a page is the
// site's "could not be read" page with the route and cause in the log,
// never an empty list or zeros.
TEST_F(WebGuardTest, StoreFailuresAreSaidNeverShownAsEmptyOrAWrongPassword) {
  std::ofstream(dir / "kestrove.toml") << "[bbs]\nname = \"Guard BBS\"\n[security]\nmax_login_failures = 1\n";
  Config c = load_config(dir);
  c.groups = server->settings.get()->groups;
  server->settings.set(std::make_shared<const Config>(std::move(c)));
  testing::raw_exec(db_file, "ALTER TABLE stats_daily RENAME TO stats_daily_gone");
  {
    WebLogTap log;
    HttpResponse r = from("http://bbs.example", "GET", "/admin/stats", sysop_cookie);
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(has(r.body, std::string(kUnreadText))) << r.body;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error web: GET /admin/stats failed: ")) << lines[0];
  }
  testing::raw_exec(db_file, "ALTER TABLE users RENAME TO users_gone");
  for (const auto& [path, body] : {std::pair{"/admin/login", "alias=Sysop&password=pw-sysop1"},
                                   std::pair{"/bbs/login", "alias=Mia&password=pw-mia1"}}) {
    SCOPED_TRACE(path);
    HttpResponse r = from("http://bbs.example", "POST", path, "", body);
    EXPECT_EQ(r.status, 503u);
    EXPECT_TRUE(has(r.body, "Try again in a little while.")) << r.body;
    EXPECT_FALSE(r.headers.get("Set-Cookie")) << path;
    EXPECT_TRUE(filter_list_blocked(server->filter).empty()) << path;
  }
  // A sysop page whose session cannot be read is no log-in form either.
  HttpResponse users = from("http://bbs.example", "GET", "/admin/users", sysop_cookie);
  EXPECT_EQ(users.status, 500u);
  EXPECT_FALSE(has(users.body, "Sysop log in")) << users.body;
  testing::raw_exec(db_file, "ALTER TABLE users_gone RENAME TO users");
  testing::raw_exec(db_file, "ALTER TABLE stats_daily_gone RENAME TO stats_daily");
}

// What a page on another port tried: raising a member to sysop level while
// the sysop had the site open, and posting as a member. Refused, nothing
// happens; the same form from the site's own page does what it says.
TEST_F(WebGuardTest, ForgedFormsDoNothingThatTheSitesOwnFormsDo) {
  struct Case {
    std::string what, path, body, cookie, effect;
    std::string before, after;
  };
  const Case cases[] = {
      {"raise a level", "/admin/user", fmt::format("id={}&level=99&minutes=60&alias=Bob&credits=0", bob.id),
       sysop_cookie, fmt::format("SELECT level FROM users WHERE id={}", bob.id), "50", "99"},
      {"post as a member", "/bbs/post", "a=GENERAL&subject=Hello&body=forged", member_cookie,
       "SELECT COUNT(*) FROM msgs", "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string origin : {"http://bbs.example:8000", "http://evil.example", ""}) {
      EXPECT_EQ(from(origin, "POST", c.path, c.cookie, c.body).status, 403u);
      EXPECT_EQ(std::to_string(query_int(db, c.effect)), c.before) << origin;
    }
    EXPECT_EQ(from("http://bbs.example", "POST", c.path, c.cookie, c.body).status, 303u);
    EXPECT_EQ(std::to_string(query_int(db, c.effect)), c.after);
  }
  // A Referer of this site stands in for a missing Origin.
  HttpRequest req;
  req.method = "POST";
  req.path = "/bbs/markread";
  req.headers.add("Host", "bbs.example");
  req.headers.add("Referer", "http://bbs.example/bbs/msgs");
  req.headers.add("Content-Type", "application/x-www-form-urlencoded");
  req.headers.add("Cookie", member_cookie);
  req.peer = {"203.0.113.5", 40000};
  EXPECT_NE(testing::run_fake(ft, io, site.router.dispatch(site.state, req)).status, 403u);
}

// Behind a reverse proxy the forwarded host is this site, but only when
// the proxy is listed.
TEST_F(WebGuardTest, TheForwardedHostOfATrustedProxy) {
  auto with = [&](const std::string& peer, const std::string& origin) {
    HttpRequest req;
    req.method = "POST";
    req.path = "/bbs/logout";
    req.headers.add("Host", "127.0.0.1:8099");
    req.headers.add("X-Forwarded-Host", "bbs.example");
    req.headers.add("X-Forwarded-Proto", "https");
    req.headers.add("Origin", origin);
    req.peer = {peer, 40000};
    return testing::run_fake(ft, io, site.router.dispatch(site.state, req)).status;
  };
  EXPECT_EQ(with("10.0.0.7", "https://bbs.example"), 403u);  // no proxy listed yet
  EXPECT_EQ(with("10.0.0.7", "http://127.0.0.1:8099"), 303u);
  std::ofstream(dir / "kestrove.toml") << "[bbs]\nname = \"Guard BBS\"\n[servers]\ntrusted_proxies = [\"10.0.0.0/24\"]\n";
  Config c = load_config(dir);
  c.groups = server->settings.get()->groups;
  server->settings.set(std::make_shared<const Config>(std::move(c)));
  EXPECT_EQ(with("10.0.0.7", "https://bbs.example"), 303u);
  EXPECT_EQ(with("10.0.0.7", "http://127.0.0.1:8099"), 403u);
  EXPECT_EQ(with("203.0.113.5", "https://bbs.example"), 403u);
}

// An address locked out by failed log-ons reads "Not allowed" on the member
// and sysop pages for as long as the block lasts, and only that address.
TEST_F(WebGuardTest, ALockedOutAddressIsNotAllowedOnTheMemberAndSysopPages) {
  Config c = *server->settings.get();
  c.main.security.max_login_failures = 1;
  c.main.security.block_minutes = 15;
  ASSERT_TRUE(filter_note_failed_login(server->filter, c, "198.51.100.9"));
  EXPECT_EQ(from("", "GET", "/bbs", member_cookie).status, 200u);  // another address
  ASSERT_TRUE(filter_note_failed_login(server->filter, c, "203.0.113.5"));
  for (const auto& [path, cookie] : {std::pair{"/bbs", member_cookie}, std::pair{"/admin", sysop_cookie}}) {
    HttpResponse r = from("", "GET", path, cookie);
    EXPECT_EQ(r.status, 403u) << path;
    EXPECT_TRUE(has(r.body, std::string(kNotAllowedBody))) << path;
  }
  ft.clock().advance(std::chrono::minutes(15));
  sign_in();
  EXPECT_EQ(from("", "GET", "/bbs", member_cookie).status, 200u);
  EXPECT_EQ(from("", "GET", "/admin", sysop_cookie).status, 200u);
}

// What an address was told is kept between views, and so is the member's
// page: a block that falls after the last view still counts at the very
// next one, whether set by the table or by a wrong password on the log-in
// form (counted before the password is tested), and a lifted block at once.
TEST_F(WebGuardTest, ABlockCountsAtTheNextViewOfAKeptPage) {
  auto view = [&] { return from("", "GET", "/bbs", member_cookie); };
  auto refused = [](const HttpResponse& r) {
    return r.status == 403 && has(r.body, std::string(kNotAllowedBody)) && !has(r.body, "Hello, Mia");
  };
  Config c = *server->settings.get();
  c.main.security.max_login_failures = 1;
  c.main.security.block_minutes = 15;
  server->settings.set(std::make_shared<const Config>(c));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(view().status, 200u);
  ASSERT_TRUE(site.state->member_pages.find(mia.id, "/bbs#0", server->settings.get()));

  ASSERT_TRUE(filter_note_failed_login(server->filter, c, "203.0.113.5"));
  EXPECT_TRUE(refused(view()));
  filter_unblock(server->filter, "203.0.113.5");
  EXPECT_EQ(view().status, 200u);
  // Another address's block leaves this one alone.
  ASSERT_TRUE(filter_note_failed_login(server->filter, c, "198.51.100.9"));
  EXPECT_EQ(view().status, 200u);

  const HttpResponse wrong = from("http://bbs.example", "POST", "/bbs/login", "", "alias=Mia&password=wrong");
  EXPECT_EQ(wrong.status, 200u);
  EXPECT_TRUE(has(wrong.body, "Unknown name or wrong password."));
  EXPECT_TRUE(refused(view()));
  // The right password is not tried now.
  EXPECT_EQ(from("http://bbs.example", "POST", "/bbs/login", "", "alias=Mia&password=pw-mia1").status, 403u);
  ft.clock().advance(std::chrono::minutes(15));
  EXPECT_EQ(view().status, 200u);
}

// A kept page still needs a live session at every view: one idle for the
// limit is gone at the next view (each view counts the limit afresh), and
// a logged-out one at once, though the member's page is kept for another.
TEST_F(WebGuardTest, AKeptPageStillNeedsALiveSession) {
  auto view = [&](const std::string& cookie) { return from("", "GET", "/bbs", cookie).body; };
  auto add_session = [&](char c) {
    member_sessions().with([&](auto& t) {
      t.insert_or_assign(std::string(64, c), MemberSession{mia.id, clock().now_steady()});
    });
    return "ks_member=" + std::string(64, c);
  };
  const std::string idle = add_session('c');
  const std::string other = add_session('d');
  for (const std::string& cookie : {member_cookie, idle, other}) EXPECT_TRUE(has(view(cookie), "Hello, Mia"));

  ft.clock().advance(kMemberIdleLimit - std::chrono::seconds(1));
  EXPECT_TRUE(has(view(member_cookie), "Hello, Mia"));
  ft.clock().advance(std::chrono::seconds(1));
  EXPECT_TRUE(has(view(member_cookie), "Hello, Mia"));
  ASSERT_TRUE(site.state->member_pages.find(mia.id, "/bbs#0", server->settings.get()));
  EXPECT_TRUE(has(view(idle), "<title>Log in - "));
  EXPECT_TRUE(has(view(idle), "<title>Log in - "));
  member_sessions().with_shared([&](const auto& t) { EXPECT_EQ(t.count(std::string(64, 'c')), 0u); });

  EXPECT_EQ(from("http://bbs.example", "POST", "/bbs/logout", other).status, 303u);
  const std::string again = add_session('e');
  EXPECT_TRUE(has(view(again), "Hello, Mia"));
  EXPECT_TRUE(has(view(again), "Hello, Mia"));
  ASSERT_TRUE(site.state->member_pages.find(mia.id, "/bbs#0", server->settings.get()));
  EXPECT_TRUE(has(view(other), "<title>Log in - "));
  EXPECT_TRUE(has(view(member_cookie), "Hello, Mia"));
}

// A page that is not there, and a handler's bare refusal of a link: pages
// of the site's own frame, status as ever.
TEST_F(WebGuardTest, MissingPagesAndBadLinksInTheSitesFrame) {
  struct Case {
    std::string target, cookie;
    unsigned status;
    std::string words, frame;
  };
  const std::string sysop_frame = "<nav><a href=\"/\">Home</a><a href=\"/bbs\">Members</a>";
  const std::string visitor_frame = "<nav><a href=\"/\">Home</a><a href=\"/bbs\">Log in</a></nav>";
  // A logged-in member keeps the menu: an error page is no log-out.
  const std::string member_frame = "<button class=\"alt\">Log out Mia</button>";
  const Case cases[] = {
      {"/admin/nowhere", sysop_cookie, 404, "This site has no such page.", sysop_frame},
      {"/nowhere", "", 404, "This site has no such page.", sysop_frame},
      {"/bbs/nowhere", member_cookie, 404, "This site has no such page.", member_frame},
      {"/bbs/nowhere", "", 404, "This site has no such page.", visitor_frame},
      {"/bbs/files/get?a=MAIN&f=x.txt", member_cookie, 403, std::string(kForgedText), member_frame},
      {"/admin/user?id=999", sysop_cookie, 404, "This site has no such page.", sysop_frame},
      {"/admin/screen?dir=mine&name=..%2Fkestrove.toml", sysop_cookie, 400,
       "The address asks for something this site can't give.", sysop_frame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = from("", "GET", c.target, c.cookie);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r.body, "<p>" + c.words + "</p>")) << r.body;
    EXPECT_TRUE(has(r.body, c.frame)) << r.body;
    EXPECT_TRUE(has(r.body, c.frame));
    EXPECT_TRUE(has(r.body, " - Guard BBS</title>"));
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  }
  // A query that does not decode, in the member's frame too.
  HttpResponse not_done = from("", "GET", "/bbs/read?a=GENERAL", member_cookie);
  EXPECT_EQ(not_done.status, 400u);
  EXPECT_TRUE(has(not_done.body, "<title>Not done - Guard BBS</title>")) << not_done.body;
  EXPECT_TRUE(has(not_done.body, member_frame));
  // A link that changes something, opened with no page of this site behind
  // it, is refused with a way on: the same request from this page.
  HttpResponse bookmark = from("", "GET", "/bbs/files/get?a=MAIN&f=x%20y.txt", member_cookie);
  EXPECT_TRUE(has(bookmark.body, "<form method=\"get\" action=\"/bbs/files/get\"><input type=\"hidden\" name=\"a\" "
                                 "value=\"MAIN\"><input type=\"hidden\" name=\"f\" value=\"x y.txt\">"))
      << bookmark.body;
  EXPECT_FALSE(has(from("", "POST", "/bbs/post", member_cookie).body, "<form method=\"get\""));
  // A method the path lacks stays an empty 405.
  HttpResponse put = from("http://bbs.example", "PUT", "/admin/users", sysop_cookie);
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.body, "");
}

}  // namespace
}  // namespace kestrove
