// Names and one-line texts from strangers over every face that logs or
// stores them (the web's two log-ins and its sign-up, the telnet log-in,
// FTP USER, the SSH user name, a binkp caller's option lines): what reaches
// the activity log, the process log, a stored account and the sysop's two
// log views is plain text, never codes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "db/log.hpp"
#include "db/users.hpp"
#include "ftn/address.hpp"
#include "ftn/binkp.hpp"
#include "ftn/binkp_session.hpp"
#include "ftn/log.hpp"
#include "ftn/settings.hpp"
#include "ftp/internal.hpp"
#include "net/ssh.hpp"
#include "sysop/sysop.hpp"
#include "tests/support/session_support.hpp"
#include "tests/support/site_request.hpp"
#include "textkit/utf8.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"

namespace kestrove::outside_names {
namespace {

using namespace kestrove::testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Hostile {
  const char* what;
  std::string text;
};

// What a stranger can type or send as a name.
const std::vector<Hostile>& hostile_texts() {
  static const std::vector<Hostile> texts = {
      {"title, clear screen, colour codes and a forged line",
       "ghost\x1b]0;pwned\x07\x1b[2J\x01r\x01hRED\r\nFAKE LINE"},
      {"a direction override", "Ab\xE2\x80\xAE" "cd"},
      {"direction isolates", "\xE2\x81\xA6" "evil\xE2\x81\xA9" "x"},
      {"C1 controls", "c1\xC2\x9B" "2J\xC2\x85" "next"},
      {"DEL", "de\x7f\x7fl"},
      {"a 10 KB name", std::string(10240, 'n')},
      {"bytes that are not UTF-8", "bad\xff\xfe\xC3" "x"},
  };
  return texts;
}

// What is wrong with a line as a log row or on a screen; empty when nothing
// is: it must be UTF-8 with no control character (C0, DEL, C1), no
// direction control, and no longer than `max_chars`.
std::string fault_of(std::string_view line, size_t max_chars) {
  if (!textkit::utf8_valid(line)) return "not UTF-8";
  size_t pos = 0, chars = 0;
  while (pos < line.size()) {
    const char32_t c = textkit::utf8_next(line, pos);
    ++chars;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fmt::format("control U+{:04X}", uint32_t(c));
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return fmt::format("direction control U+{:04X}", uint32_t(c));
  }
  if (chars > max_chars) return fmt::format("{} characters", chars);
  return "";
}

// The longest log row a 25-character name gives: "web: failed sysop login
// as NAME", "ftp: failed login as NAME from 127.0.0.1", ...
constexpr size_t kRowChars = 80;

// What the sysop's terminal log view sent, from the "L" key to its pause:
// the colour codes of the view itself and nothing else that a terminal
// acts on, and no line that the logged text began.
std::string terminal_view_fault(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1B) {
      // Only the view's own colours: ESC [ digits and ";" m.
      size_t j = i + 1;
      if (j >= bytes.size() || bytes[j] != '[') return "an escape that is no colour at " + std::to_string(i);
      ++j;
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) ++j;
      if (j >= bytes.size() || bytes[j] != 'm') return "an escape that is no colour at " + std::to_string(i);
      i = j;
      continue;
    }
    if (b < 0x20 && b != '\r' && b != '\n') return fmt::format("control byte {:#04x} at {}", b, i);
    if (b == 0x7F) return "DEL at " + std::to_string(i);
  }
  for (size_t at = bytes.find("\r\n"); at != std::string_view::npos; at = bytes.find("\r\n", at + 2)) {
    std::string_view next = bytes.substr(at + 2);
    // Colour codes may open a line; the text after them is what shows.
    while (next.starts_with("\x1b[")) next.remove_prefix(std::min(next.size(), next.find('m') + 1));
    if (next.starts_with("FAKE LINE")) return "a forged line";
  }
  return "";
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// One board for every face, so the sysop's views read what they all logged.
class OutsideNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every try is a failure: no lock-out in the way of the next face.
    b.config.main.security.max_login_failures = 1000;
    b.config.main.bbs.ask_real_name = true;
    b.config.main.bbs.ask_location = true;
    sysop = b.add_user("Opal", "pw-sysop1", 99);
    b.add_user("Bob", "secret1");
    b.srv();
    site = web_router(b.server);
  }
  void TearDown() override {
    site = {};
    member_sessions().with([](auto& t) { t.clear(); });
  }

  HttpResponse post(const std::string& path, const std::string& body, const std::string& cookie = "",
                    const std::string& from = "203.0.113.5") {
    HttpRequest req;
    req.method = "POST";
    req.path = path;
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    req.body = body;
    req.peer = {from, 40000};
    return run_fake(b.time, b.io, site.router.dispatch(site.state, from_site(req)));
  }
  HttpResponse get(const std::string& path, const std::string& cookie, const std::string& from = "203.0.113.5") {
    HttpRequest req;
    req.method = "GET";
    req.path = path;
    req.headers.add("Cookie", cookie);
    req.peer = {from, 40000};
    return run_fake(b.time, b.io, site.router.dispatch(site.state, from_site(req)));
  }
  std::string sysop_cookie() {
    // From another address: the hostile log-ins have locked out the first.
    HttpResponse r = post("/admin/login", "alias=Opal&password=pw-sysop1", "", "198.51.100.9");
    EXPECT_EQ(r.status, 303u) << r.body;
    auto c = r.headers.get("Set-Cookie");
    std::string v = c ? std::string(*c) : "";
    return v.substr(0, v.find(';'));
  }

  // FTP USER and PASS on a control connection of its own, then QUIT.
  void ftp_login(const std::string& name) {
    tcp::acceptor acceptor(b.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(b.io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    auto open = std::make_shared<std::atomic<uint32_t>>(1);
    asio::co_spawn(b.io, ftp_connection(std::move(accepted), {"127.0.0.1", 4000}, b.server, open, EdgeGate::make()), asio::detached);
    asio::write(client, asio::buffer("USER " + name + "\r\nPASS wrong1\r\nQUIT\r\n"));
    b.time.run(b.io);
    b.io.restart();
    std::string got;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(got), ec);
  }

  // Every activity-log row is text within its bounds.
  void expect_rows_safe(const std::string& face) {
    for (const std::string& row : b.log_lines()) EXPECT_EQ(fault_of(row, kRowChars), "") << face << ": " << row;
  }

  Board b;
  User sysop;
  WebSite site;
};

TEST_F(OutsideNames, EveryFaceLogsAndStoresThemAsTextAndTheLogViewsShowText) {
  int n = 0;
  for (const Hostile& h : hostile_texts()) {
    SCOPED_TRACE(h.what);
    const std::string name = form_encode(h.text);
    post("/admin/login", "alias=" + name + "&password=wrong1");
    post("/bbs/login", "alias=" + name + "&password=wrong1");
    // The sign-up takes a name's control bytes out before its checks (as
    // it always has) and refuses a direction control with its reason; a
    // real name and a location go through the rule.
    HttpResponse named = post("/bbs/signup", "alias=" + name + "&password=longpass1&password2=longpass1");
    if (h.text.find("\xE2\x80\xAE") != std::string::npos || h.text.find("\xE2\x81\xA6") != std::string::npos) {
      EXPECT_TRUE(has(named.body, "You can't use that name: it holds a hidden character that turns the text around."))
          << named.body;
    }
    ++n;
    post("/bbs/signup", fmt::format("alias=Newbie{}&password=longpass1&password2=longpass1&real_name={}&location={}",
                                    n, name, name));

    // Telnet, on a UTF-8 terminal so that every character arrives as sent.
    run_call(b, {answers_probe(), {"Login: ", h.text + "\r"}, {"Password: ", "wrong1\r"}, {"Login: ", "off\r"}},
             DialogStream::AtEnd::Close, [](SessionStart& st) { st.utf8_choice = Utf8Choice::Yes; });

    ftp_login(h.text);

    // An SSH name that names nobody is shown back to the caller.
    SshHandler ssh(b.server, SocketAddr{"198.51.100.9", 40000}, [](SessionStart) {});
    ssh.auth_password(h.text, "wrong1");
    EXPECT_EQ(fault_of(ssh.unknown_name.value_or(""), 25), "") << ssh.unknown_name.value_or("");
  }
  // A direction override refused at the telnet sign-up, with its reason.
  Call signup = run_call(b, {answers_probe(), {"Login: ", "new\r"}, {"use here? ", "Ab\xE2\x80\xAE" "cd\r"},
                             {"use here? ", "\r"}},
                         DialogStream::AtEnd::Close, [](SessionStart& st) { st.utf8_choice = Utf8Choice::Yes; });
  EXPECT_TRUE(has(signup.seen(), "You can't use that name: it holds a hidden character that turns the text around."))
      << signup.seen();

  expect_rows_safe("activity log");
  const std::vector<std::string> rows = b.log_lines();
  for (const std::string& want :
       {std::string("web: failed sysop login as ghost]0;pwnedREDFAKE LINE from 203.0.113.5"),
        std::string("web: failed login as ghost]0;pwnedREDFAKE LINE from 203.0.113.5"),
        std::string("ftp: failed login as Abcd from 127.0.0.1"), std::string("ftp: failed login as evilx from 127.0.0.1"),
        std::string("failed login as Abcd from 10.0.0.5")})
    EXPECT_TRUE(std::find(rows.begin(), rows.end(), want) != rows.end()) << want;

  // Accounts: names and details are text.
  for (const User& u : list_all_users(b.db)) {
    EXPECT_EQ(fault_of(u.alias, 25), "") << u.alias;
    EXPECT_EQ(fault_of(u.real_name, 40), "") << u.real_name;
    EXPECT_EQ(fault_of(u.location, 30), "") << u.location;
  }

  // Rows stored raw before names were cleaned must show as text too.
  db_log(b.db, 0, "failed login as " + hostile_texts()[0].text + " from 10.0.0.1");
  db_log(b.db, 0, "failed login as " + hostile_texts()[1].text + " from 10.0.0.1");

  // The web log page: the text escaped, not one control byte in the page.
  const std::string cookie = sysop_cookie();
  HttpResponse page = get("/admin/log", cookie, "198.51.100.9");
  ASSERT_EQ(page.status, 200u);
  for (char c : page.body)
    EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F)
        << int(c);
  EXPECT_FALSE(has(page.body, "\xE2\x80\xAE"));
  EXPECT_TRUE(has(page.body, "<td>failed login as ghost]0;pwnedREDFAKE LINE from 10.0.0.1</td>")) << page.body;
  EXPECT_TRUE(has(page.body, "<td>web: failed login as ghost]0;pwnedREDFAKE LINE from 203.0.113.5</td>"));

  // The terminal log view of the sysop menu.
  OnNode on(b, {{"E,Q]: ", "l"}, {"[Hit a key]", " "}, {"E,Q]: ", "q"}});
  on.s->user = sysop;
  on.s->term.ansi = true;
  on.s->term.utf8 = true;
  on.s->term.rows = 200;  // the whole log on one page
  run_fake(b.time, b.io, sysop_menu(*on.s));
  const std::string seen = on.seen();
  const size_t from = seen.find("E,Q]: "), to = seen.find("[Hit a key]");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << seen;
  const std::string view = seen.substr(from, to - from);
  EXPECT_EQ(terminal_view_fault(view), "") << view;
  EXPECT_FALSE(has(view, "\xE2\x80\xAE"));
  EXPECT_TRUE(has(view, "failed login as ghost]0;pwnedREDFAKE LINE from 10.0.0.1")) << view;
  EXPECT_TRUE(has(view, "failed login as Abcd from 10.0.0.1")) << view;
}

// A caller of the binkp mailer sends the hostile texts as its system and
// sysop names and as the reason it gives up: the process log and the error
// the session ends with hold them as text.
TEST(OutsideNamesBinkp, OptionLinesAndReasonsReachTheLogAsText) {
  auto log = ftn::ftn_logger(ftn::kLogBinkp);
  std::ostringstream captured;
  const auto old_sinks = log->sinks();
  const auto old_level = log->level();
  log->sinks() = {std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)};
  log->set_level(spdlog::level::trace);
  const std::filesystem::path dir = make_temp_dir();
  ftn::FtnConfig cfg;
  cfg.system_name = "Harbour Light";
  cfg.sysop = "Opal";
  cfg.inbound = dir / "in";
  cfg.secure_inbound = dir / "secure";
  cfg.outbound = dir / "outbound";
  cfg.temp = dir / "temp";
  cfg.timeout_secs = 30;
  ftn::NetworkConfig net;
  net.name = "fidonet";
  net.address = ftn::parse_ftn_address("2:250/100");
  cfg.network.push_back(net);
  for (const char* sub : {"in", "secure", "outbound", "temp"}) std::filesystem::create_directories(dir / sub);

  for (const Hostile& h : hostile_texts()) {
    SCOPED_TRACE(h.what);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket caller(io);
    caller.connect(acceptor.local_endpoint());
    std::string failure;
    asio::co_spawn(io, ftn::binkp_session(acceptor.accept(), cfg, std::nullopt, {}),
                   [&](std::exception_ptr e, ftn::SessionResult) {
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       failure = x.what();
                     }
                   });
    std::string frames;
    for (const std::string& line : {"SYS " + h.text, "ZYZ " + h.text, "LOC " + h.text})
      frames += ftn::binkp_encode_frame(true, std::string(1, char(ftn::M_NUL)) + line);
    frames += ftn::binkp_encode_frame(true, std::string(1, char(ftn::M_ERR)) + h.text);
    asio::write(caller, asio::buffer(frames));
    io.run();
    EXPECT_TRUE(has(failure, "remote error: ")) << failure;
    EXPECT_EQ(fault_of(failure, 400), "") << failure;
  }
  log->flush();
  log->sinks() = old_sinks;
  log->set_level(old_level);
  std::istringstream lines(captured.str());
  size_t remote_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(fault_of(line, 400), "") << line;
    if (has(line, "binkp: remote SYS ")) ++remote_lines;
  }
  EXPECT_EQ(remote_lines, hostile_texts().size());
  EXPECT_TRUE(has(captured.str(), "binkp: remote ZYZ ghost]0;pwnedREDFAKE LINE\n")) << captured.str();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrove::outside_names
