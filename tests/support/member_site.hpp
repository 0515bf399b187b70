// The member site over a real database, through the site's router on fake
// time: a fixture's SetUp builds its settings and calls start(); the rig
// logs members in and sends requests as a browser would.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/term_support.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove::testing {

// Builds on the settings a derived fixture passes to start(), which must run before any request is
// sent. Requests go straight to the router's dispatch, with no socket, and run to their end under
// the fixture's fake clock. A test usually calls login() first and hands the cookie it returns to
// get() or send().
class MemberSiteTest : public ::testing::Test {
 protected:
  // Opens the database and the site on `c`, with members Mia and Bob.
  void start(Config c) {
    // The folder is read from the settings here because they are moved into the server below.
    db = db_open(data_dir(c) / "kestrove.db");
    auto [tx, rx] = make_channel<std::string>();
    events = std::move(rx);
    server = server_new(std::move(c), db, std::move(tx));
    site = web_router(server);
    mia = create_user(db, "Mia", "pw-mia1", 50, 60);
    bob = create_user(db, "Bob", "pw-bob1", 50, 60);
  }
  // The site and server go before the database handle, and the folder last. The session table is
  // not part of the fixture, so it is emptied here or log-ins would carry over into the next test.
  void TearDown() override {
    site = {};
    server.reset();
    member_sessions().with([](auto& t) { t.clear(); });
    db = Db();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The member's cookie after a log-in.
  std::string login(const std::string& alias, const std::string& password) {
    // Both values go into the form body unencoded, so a caller must avoid characters such as & or
    // %, or encode them itself.
    HttpResponse r = send("POST", "/bbs/login", "", "alias=" + alias + "&password=" + password);
    EXPECT_EQ(r.status, 303u);
    auto c = r.headers.get("Set-Cookie");
    std::string v = c ? std::string(*c) : "";
    // Keeps only the name=value part before the first semicolon, as a browser sends it back.
    // Without a cookie the result is empty, and send() then adds no Cookie header.
    return v.substr(0, v.find(';'));
  }
  HttpResponse send(std::string method, std::string target, const std::string& cookie, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    // Splits at the first question mark: "/a?x=1" gives path "/a" and query "x=1".
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (req.method == "POST") req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    req.body = std::move(body);
    req.peer = {"203.0.113.5", 40000};
    return testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  }
  std::string get(const std::string& target, const std::string& cookie) {
    HttpResponse r = send("GET", target, cookie);
    EXPECT_EQ(r.status, 200u) << target;
    return r.body;
  }
  static std::string location(const HttpResponse& r) {
    auto v = r.headers.get("Location");
    return v ? std::string(*v) : "";
  }
  static bool has(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : recent_log(db, 100)) out.push_back(e.text);
    return out;
  }

  // Declared first, so the fake clock is destroyed after the io context and everything else below
  // it.
  FakeTime ft;
  boost::asio::io_context io;
  std::filesystem::path dir = make_temp_dir();
  Db db;
  std::shared_ptr<Server> server;
  Receiver<std::string> events;
  WebSite site;
  User mia, bob;
};

}  // namespace kestrove::testing
