// A password change ends every other session of the account, on every
// face, wherever the change was made: the caller's own settings or the
// sysop's editor at the terminal, the sysop's web editor, or the command
// line (another process: only the stored row tells). The session that made
// the change stays.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "builtins/builtins.hpp"
#include "base/error.hpp"
#include "db/users.hpp"
#include "session/services.hpp"
#include "tests/support/msgs_support.hpp"
#include "tests/support/site_request.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"

namespace kestrove {
// The sysop's record editor at the terminal (useredit/screens.hpp, whose
// terminal forms cannot share a file with the web's).
boost::asio::awaitable<void> sysop_user_record(Session& s);
}  // namespace kestrove

namespace kestrove::testing {
namespace {

enum class Where { OwnSettings, TerminalEditor, WebEditor, CommandLine };

const char* where_name(Where w) {
  switch (w) {
    case Where::OwnSettings: return "the caller's own settings at the terminal";
    case Where::TerminalEditor: return "the sysop's user editor at the terminal";
    case Where::WebEditor: return "the sysop's web user editor";
    case Where::CommandLine: return "the command line";
  }
  return "?";
}

// The sysop's account, on at two terminals and logged in to the web site
// three times: twice on the sysop pages, once on the member pages.
struct PasswordBoard {
  PasswordBoard() {
    sysop = b.add_user("Sysop", "secret1", 99);
    b.state();
    site = web_router(b.server);
    member = log_in("/bbs/login", "ks_member");
    admin = log_in("/admin/login", "ks_session");
    other_admin = log_in("/admin/login", "ks_session");
  }
  ~PasswordBoard() {
    site = {};
    member_sessions().with([](auto& t) { t.clear(); });
  }

  std::string log_in(const std::string& path, const std::string& cookie_name) {
    HttpResponse r = send("POST", path, "", "alias=Sysop&password=secret1");
    EXPECT_EQ(r.status, 303u) << path << r.body;
    auto c = r.headers.get("Set-Cookie");
    std::string v = c ? std::string(*c) : "";
    EXPECT_TRUE(v.starts_with(cookie_name + "=")) << v;
    return v.substr(0, v.find(';'));
  }
  HttpResponse send(const std::string& method, const std::string& target, const std::string& cookie,
                    std::string body = "") {
    HttpRequest req;
    req.method = method;
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (method == "POST") req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    req.body = std::move(body);
    req.peer = {"203.0.113.5", 40000};
    HttpResponse r = as_sent(run_fake(b.time, b.io, site.router.dispatch(site.state, from_site(req))));
    b.io.restart();
    return r;
  }
  // Whether the web session still gets its page rather than a log-in form.
  bool member_on() {
    const HttpResponse r = send("GET", "/bbs/mail", member);
    return r.status == 200u && r.body.find("<title>Log in") == std::string::npos;
  }
  bool admin_on(const std::string& cookie) {
    const HttpResponse r = send("GET", "/admin", cookie);
    return r.status == 200u && r.body.find("<h2>Sysop log in</h2>") == std::string::npos;
  }
  // Whether the terminal call goes on past the next menu choice, and what
  // it was told.
  bool call_goes_on(Caller& k) {
    try {
      k.run(session_check_credentials(k.s()));
      return true;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Disconnected);
      return false;
    }
  }

  MsgBoard b;
  User sysop;
  WebSite site;
  std::string member, admin, other_admin;
};

TEST(PasswordFaces, AChangeEndsTheAccountsOtherSessionsEverywhere) {
  for (Where where : {Where::OwnSettings, Where::TerminalEditor, Where::WebEditor, Where::CommandLine}) {
    SCOPED_TRACE(where_name(where));
    PasswordBoard pb;
    Caller other(pb.b, pb.sysop);
    ASSERT_TRUE(pb.member_on());
    ASSERT_TRUE(pb.admin_on(pb.admin));
    ASSERT_TRUE(pb.admin_on(pb.other_admin));
    ASSERT_TRUE(pb.call_goes_on(other));

    std::optional<Caller> changer;
    switch (where) {
      case Where::OwnSettings:
        changer.emplace(pb.b, pb.sysop,
                        std::vector<DialogStream::Step>{{"", "w"},
                                                        {"Current password: ", "secret1\r"},
                                                        {"New password (6 or more): ", "newpass1\r"},
                                                        {"Again: ", "newpass1\r"},
                                                        {"Password changed.", " q"}});
        changer->run(user_settings(changer->s()));
        EXPECT_NE(changer->seen().find("Password changed."), std::string::npos) << changer->seen();
        break;
      case Where::TerminalEditor:
        changer.emplace(pb.b, pb.sysop,
                        std::vector<DialogStream::Step>{{"", fmt::format("{}\r", pb.sysop.id)},
                                                        {"", "P"},
                                                        {"New password: ", "newpass1\r"},
                                                        {"Set.", "Q"}});
        changer->run(sysop_user_record(changer->s()));
        EXPECT_NE(changer->seen().find("Set."), std::string::npos) << changer->seen();
        break;
      case Where::WebEditor: {
        const HttpResponse r = pb.send("POST", "/admin/user", pb.admin,
                                       fmt::format("id={}&level=99&minutes=60&alias=Sysop&password=newpass1",
                                                   pb.sysop.id));
        EXPECT_EQ(r.status, 303u) << r.body;
        break;
      }
      case Where::CommandLine:
        // What `kestrove user passwd` runs, in its own process.
        set_password(pb.b.db, pb.sysop.id, "newpass1");
        break;
    }
    ASSERT_TRUE(check_password(pb.b.db, pb.sysop.id, "newpass1"));

    EXPECT_FALSE(pb.member_on());
    EXPECT_FALSE(pb.admin_on(pb.other_admin));
    EXPECT_EQ(pb.admin_on(pb.admin), where == Where::WebEditor);  // the changer stays
    EXPECT_FALSE(pb.call_goes_on(other));
    EXPECT_NE(other.seen().find(kPasswordChangedLine), std::string::npos) << other.seen();
    if (changer) {
      EXPECT_TRUE(pb.call_goes_on(*changer));
    }

    // The new password makes new sessions that last.
    HttpResponse again = pb.send("POST", "/bbs/login", "", "alias=Sysop&password=newpass1");
    ASSERT_EQ(again.status, 303u);
    auto c = again.headers.get("Set-Cookie");
    pb.member = std::string(*c).substr(0, std::string(*c).find(';'));
    EXPECT_TRUE(pb.member_on());
  }
}

TEST(PasswordFaces, AnotherAccountsChangeEndsNothingHere) {
  // The sysop gives Ann a new password: the sysop's own sessions stay.
  PasswordBoard pb;
  const User ann = pb.b.add_user("Ann", "secret1", 50);
  Caller own(pb.b, pb.sysop);
  const HttpResponse r = pb.send("POST", "/admin/user", pb.admin,
                                 fmt::format("id={}&level=50&minutes=60&alias=Ann&password=newpass1", ann.id));
  EXPECT_EQ(r.status, 303u) << r.body;
  ASSERT_TRUE(check_password(pb.b.db, ann.id, "newpass1"));
  EXPECT_TRUE(pb.member_on());
  EXPECT_TRUE(pb.admin_on(pb.admin));
  EXPECT_TRUE(pb.admin_on(pb.other_admin));
  EXPECT_TRUE(pb.call_goes_on(own));
}

}  // namespace
}  // namespace kestrove::testing
