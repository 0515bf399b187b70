// A file goes up or down the same way whichever face carries it: the
// terminal's transfers, the FTP server and the member site. An upload is
// refused for the same reasons with the same words; a finished download
// leaves the same counts and charge and a log line of the same form.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include "db/log.hpp"
#include "files/files.hpp"
#include "ftp/internal.hpp"
#include "rules/files/fileareas.hpp"
#include "tests/support/files_support.hpp"
#include "tests/support/session_support.hpp"
#include "tests/support/site_request.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"

namespace kestrove::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Puts the same transfers through the terminal's functions, an FTP connection over loopback and
// the site's router, then compares what the caller is told and what the database holds. The
// terminal runs on a FilesRig or a PeerRig, FTP and web on a FacesBoard, with a new one for each
// pass so that no limits or counts carry over. FTP tasks move only while the test itself runs the
// io context, so a script is queued first and then run until the server closes. Limits and credits
// have to be set before the session starts or the user logs in.
enum class TransferFace { Terminal, Ftp, Web };

const char* transfer_face_name(TransferFace f) {
  switch (f) {
    case TransferFace::Terminal: return "terminal";
    case TransferFace::Ftp: return "FTP";
    case TransferFace::Web: return "web";
  }
  return "?";
}

// A board with the file area MAIN (dir/files/main), the member Alice, and
// an FTP control connection task per client.
struct FacesBoard : Board {
  FacesBoard() {
    FileArea a = file_area("MAIN", "Main files", "main");
    config.file_areas.push_back(a);
    config.main.uploads.test_archives = false;
    config.main.uploads.reject_duplicates = false;
    alice = add_user("Alice", "secret1", 50);
  }
  // The site is released before the sessions are cleared, and both go while the board's config and
  // database still stand: members are destroyed after this body, and the Board base after them.
  ~FacesBoard() {
    site = {};
    member_sessions().with([](auto& t) { t.clear(); });
  }
  fs::path folder() { return file_area_folder(config, config.file_areas[0]); }
  // Makes both ends of a connection on one thread. The blocking connect returns before accept is
  // called because the listening socket's backlog completes it. The server's end goes to a
  // detached task, which does nothing until the caller runs io.
  tcp::socket ftp_client() {
    srv();
    if (!acceptor) acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor->local_endpoint());
    tcp::socket accepted = acceptor->accept();
    counter->fetch_add(1);
    auto remote = accepted.remote_endpoint();
    asio::co_spawn(io,
                   ftp_connection(std::move(accepted), {remote.address().to_string(), remote.port()}, server, counter,
                                  EdgeGate::make()),
                   asio::detached);
    return client;
  }
  // Builds the request in memory and runs the router on it to the end, with no socket. The target
  // is cut at the first '?': "/bbs/files/get?a=MAIN" gives the path "/bbs/files/get" and the query
  // "a=MAIN"; without one, the whole target is the path. `site` must be set first, as web_login
  // does.
  HttpResponse web_send(std::string method, std::string target, const std::string& cookie, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (req.method == "POST") req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    req.body = std::move(body);
    req.peer = {"203.0.113.5", 40000};
    HttpResponse r = testing::as_sent(run_fake(time, io, site.router.dispatch(site.state, from_site(req))));
    // An io context that has run out of work stays stopped, and a later run would return at once;
    // this readies it for the next request.
    io.restart();
    return r;
  }
  // Returns the "name=value" part of Set-Cookie, without the attributes after the first ';'. A
  // missing header gives an empty string, which web_send then sends as no Cookie header at all.
  std::string web_login() {
    srv();
    site = web_router(server);
    HttpResponse r = web_send("POST", "/bbs/login", "", "alias=Alice&password=secret1");
    EXPECT_EQ(r.status, 303u);
    auto c = r.headers.get("Set-Cookie");
    const std::string v = c ? std::string(*c) : "";
    return v.substr(0, v.find(';'));
  }

  User alice;
  WebSite site;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<uint32_t>> counter = std::make_shared<std::atomic<uint32_t>>(0);
};

// as_tuple hands errors back as values, so a clean close and a reset both end the loop and set
// `done`. The arguments are references held across suspensions: the caller must keep them alive
// until then.
asio::awaitable<void> read_to_end(tcp::socket& s, std::string& out, bool& done) {
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    out.append(buf.data(), n);
  }
  done = true;
}

// Takes a single connection, whose socket lives in this coroutine until the read is over. A failed
// accept throws, which leaves `done` false.
asio::awaitable<void> accept_and_read(tcp::acceptor& acc, std::string& out, bool& done) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  co_await read_to_end(s, out, done);
}

// Runs what is ready without moving the fake clock until `done` holds (a
// real minute at most).
template <class Pred>
void run_until(asio::io_context& io, Pred done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < bound) {
    // Once the context runs out of handlers it is stopped, and run_one_for would return without
    // waiting for later ones. The short slice below brings control back to check `done` and the
    // bound.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
}

// An FTP session that sends `commands` and reads until the server closes:
// the whole text the client got.
std::string ftp_session(FacesBoard& b, const std::string& commands) {
  tcp::socket client = b.ftp_client();
  // The whole script is sent before the server's task has run and waits in the socket's buffer. It
  // has to end with QUIT, since reading stops only when the server closes.
  asio::write(client, asio::buffer(commands));
  std::string got;
  bool done = false;
  asio::co_spawn(b.io, read_to_end(client, got, done), asio::detached);
  run_until(b.io, [&] { return done; });
  return got;
}

// The replies of an FTP transcript, one text per line.
std::vector<std::string> reply_lines(const std::string& transcript) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < transcript.size()) {
    size_t end = transcript.find("\r\n", at);
    // A tail without a line end still counts as a line, and `at` then passes the size, which ends
    // the loop. "A\r\nB" and "A\r\nB\r\n" both give A and B, with no empty entry at the end.
    if (end == std::string::npos) end = transcript.size();
    out.push_back(transcript.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

TEST(TransferFaces, AnUploadIsRefusedAlikeAtEveryFace) {
  struct Case {
    const char* name;
    std::string restrict;
    uint8_t level;
    uint8_t upload_level;
    std::string upload_access;
    std::optional<std::string> refusal;  // none: the upload may start
  };
  // Level 95 lifts the letter U but not G, as the first and sixth cases show. The fifth breaks two
  // rules at once, the letter and level 20 against 30, to fix which refusal is given.
  const std::vector<Case> cases = {
      {"a guest, whatever the level", "G", 95, 0, "", "Guests can't upload."},
      {"uploads switched off", "U", 50, 0, "", "Uploads are switched off for your account."},
      {"below the area's level", "", 20, 30, "", "You can't upload to this area."},
      {"refused by the area's access", "", 50, 0, "SYSOP", "You can't upload to this area."},
      {"switched off and below the level: the letter first", "U", 20, 30, "",
       "Uploads are switched off for your account."},
      {"a sysop's U is no restriction", "U", 95, 0, "", std::nullopt},
      {"allowed", "", 50, 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    for (TransferFace face : {TransferFace::Terminal, TransferFace::Ftp}) {
      SCOPED_TRACE(std::string(c.name) + " over " + transfer_face_name(face));
      if (face == TransferFace::Terminal) {
        FilesRig rig;
        rig.settings().file_areas[0].upload_level = c.upload_level;
        rig.settings().file_areas[0].upload_access = c.upload_access;
        // The terminal works from the session's own User, so changing that copy is enough here;
        // FTP logs in by name and needs the stored row changed.
        rig.s->user.level = c.level;
        rig.s->user.restrict = c.restrict;
        if (!c.refusal) {
          // The transfer starts, and ends with the script.
          (void)rig.run_to_hangup(upload_files(*rig.s, rig.area()));
          EXPECT_NE(rig.seen().find(kUploadPrompt), std::string::npos) << rig.seen();
        } else {
          rig.run(upload_files(*rig.s, rig.area()));
          const std::string seen = rig.seen();
          const bool area = *c.refusal == "You can't upload to this area.";
          // At the terminal the area's refusal points to the areas that do
          // take the caller's uploads.
          EXPECT_EQ(seen, *c.refusal + (area ? " Try another one.\nUploads go to: 2 Games" : "") + "\n");
        }
        continue;
      }
      FacesBoard b;
      b.config.file_areas[0].upload_level = c.upload_level;
      b.config.file_areas[0].upload_access = c.upload_access;
      // fmt prints a uint8_t as a number, not as a character, so level 50 is written as 50.
      const std::string letters =
          fmt::format("UPDATE users SET level={}, restrict_='{}' WHERE id={}", c.level, c.restrict, b.alice.id);
      db_exec(db_lock(b.db).conn(), letters.c_str());
      const std::string got = ftp_session(b, "USER Alice\r\nPASS secret1\r\nSTOR MAIN/x.txt\r\nQUIT\r\n");
      const std::vector<std::string> r = reply_lines(got);
      // r[0] is the greeting, r[1] answers USER, r[2] PASS and r[3] STOR. This has to be an
      // ASSERT: after a failed EXPECT the lines below would index past the end.
      ASSERT_GE(r.size(), 4u) << got;
      EXPECT_EQ(r[2], "230 Welcome, Alice. The folders here are the file areas.");
      // Allowed, the upload starts, then finds no data connection the client set up.
      EXPECT_EQ(r[3], c.refusal ? "550 " + *c.refusal : std::string("150 Send x.txt.")) << got;
      if (!c.refusal) {
        ASSERT_GE(r.size(), 5u) << got;
        EXPECT_EQ(r[4], "425 Use PASV, EPSV or PORT first.") << got;
      }
    }
  }
}

TEST(TransferFaces, DownloadsSwitchedOffAreRefusedThroughTheRuleAtEveryFace) {
  const std::string off = "Downloads are switched off for your account.";
  // The rule itself refuses, whatever the credits and the ratio allow.
  {
    Config c;
    User u;
    u.level = 50;
    u.credits = 1000;
    u.restrict = "D";
    EXPECT_EQ(download_refusal(c, u, 10, 0), off);
    u.level = 95;  // a sysop's D is no restriction
    EXPECT_EQ(download_refusal(c, u, 10, 0), std::nullopt);
  }
  for (TransferFace face : {TransferFace::Terminal, TransferFace::Ftp, TransferFace::Web}) {
    SCOPED_TRACE(transfer_face_name(face));
    if (face == TransferFace::Terminal) {
      FilesRig rig;
      rig.s->user.restrict = "D";
      // A batch waiting: the refusal comes before anything is sent.
      file_state(*rig.s).batch = {{"MAIN", rig.folder() / "f.bin"}};
      rig.run(download_files(*rig.s));
      EXPECT_EQ(rig.seen(), off + "\n");
      continue;
    }
    FacesBoard b;
    write_bytes(b.folder() / "f.bin", "bytes");
    // The file is written before the listing is loaded, which gives f.bin its row, so that the
    // letter D is what stands in the way of the download.
    load_area_listing(b.config, b.db, b.config.file_areas[0]);
    db_exec(db_lock(b.db).conn(), fmt::format("UPDATE users SET restrict_='D' WHERE id={}", b.alice.id).c_str());
    if (face == TransferFace::Ftp) {
      const std::string got = ftp_session(b, "USER Alice\r\nPASS secret1\r\nRETR MAIN/f.bin\r\nQUIT\r\n");
      const std::vector<std::string> r = reply_lines(got);
      ASSERT_GE(r.size(), 4u) << got;
      EXPECT_EQ(r[3], "550 " + off) << got;
    } else {
      const std::string cookie = b.web_login();
      HttpResponse r = b.web_send("GET", "/bbs/files/get?a=MAIN&f=f.bin", cookie);
      // No source means that no file content is attached. The refusal is searched for, not
      // compared whole, because the site puts it inside a page.
      EXPECT_FALSE(r.source);
      EXPECT_NE(r.body.find(off), std::string::npos) << r.body;
    }
  }
}

TEST(TransferFaces, AFinishedDownloadIsRecordedAlikeAtEveryFace) {
  // 2,000 bytes at 0.01 credits a byte: 20 credits of Alice's 100.
  const std::string bytes(2000, 'd');
  struct Want {
    TransferFace face;
    std::string log;
  };
  const std::vector<Want> wants = {
      {TransferFace::Terminal, "Alice downloaded f.bin from MAIN"},
      {TransferFace::Ftp, "ftp: Alice downloaded f.bin from MAIN"},
      {TransferFace::Web, "web: Alice downloaded f.bin"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(transfer_face_name(w.face));
    Db db;
    int64_t file_id = 0, user_id = 0;
    std::vector<std::string> log;
    // Declared outside the branches so that whichever is made lives on until the shared checks at
    // the end of the loop.
    std::unique_ptr<PeerRig> rig;
    std::unique_ptr<FacesBoard> board;
    if (w.face == TransferFace::Terminal) {
      if (::access("/usr/bin/rz", X_OK) != 0) GTEST_SKIP() << "rz (lrzsz) is not installed";
      rig = std::make_unique<PeerRig>();
      // The session holds its own pointer to the settings, so the changed copy must replace both
      // the rig's and the session's.
      auto c = std::make_shared<Config>(*rig->config);
      c->main.credits.enabled = true;
      c->main.credits.per_download_byte = 0.01;
      // About 1.1 million million bytes, far above the 2,000 sent, so the ratio doesn't get in the
      // way. The int64_t matters: shifting a 32-bit int by 40 is undefined.
      c->main.credits.ratio_free_bytes = int64_t(1) << 40;
      rig->config = c;
      rig->s->settings = c;
      db = rig->s->db;
      user_id = rig->s->user.id;
      write_bytes(rig->folder() / "f.bin", bytes);
      load_area_listing(*rig->config, db, rig->config->file_areas[0]);
      db_exec(db_lock(db).conn(), fmt::format("UPDATE users SET credits=100 WHERE id={}", user_id).c_str());
      // Reads the user again, since the session's copy was loaded before the row got its 100
      // credits.
      rig->s->user = *user_by_id(db, user_id);
      file_state(*rig->s).batch = {{"MAIN", rig->folder() / "f.bin"}};
      rig->start({"rz", "-q"});
      rig->run(download_files(*rig->s));
      EXPECT_EQ(rig->wait_peer(), 0) << rig->peer_log();
      EXPECT_EQ(rig->s->user.credits, 80);  // the session's copy follows the stored row
    } else {
      board = std::make_unique<FacesBoard>();
      FacesBoard& b = *board;
      b.config.main.credits.enabled = true;
      b.config.main.credits.per_download_byte = 0.01;
      b.config.main.credits.ratio_free_bytes = int64_t(1) << 40;
      db = b.db;
      user_id = b.alice.id;
      write_bytes(b.folder() / "f.bin", bytes);
      load_area_listing(b.config, db, b.config.file_areas[0]);
      db_exec(db_lock(db).conn(), fmt::format("UPDATE users SET credits=100 WHERE id={}", user_id).c_str());
      if (w.face == TransferFace::Ftp) {
        tcp::socket client = b.ftp_client();
        tcp::acceptor data_end(b.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const uint16_t port = data_end.local_endpoint().port();
        std::string data, got;
        bool data_done = false, control_done = false;
        asio::co_spawn(b.io, accept_and_read(data_end, data, data_done), asio::detached);
        // PORT gives the address and port as single bytes, the port's high byte first: 50000 goes
        // out as 195,80, as 195 * 256 + 80 = 50000. The server then connects back to data_end.
        const std::string commands = fmt::format(
            "USER Alice\r\nPASS secret1\r\nPORT 127,0,0,1,{},{}\r\nRETR MAIN/f.bin\r\nQUIT\r\n", port / 256, port % 256);
        asio::write(client, asio::buffer(commands));
        asio::co_spawn(b.io, read_to_end(client, got, control_done), asio::detached);
        // The two connections may end in either order; checking after the control side alone could
        // find the data still short.
        run_until(b.io, [&] { return control_done && data_done; });
        EXPECT_NE(got.find("226 Transfer complete."), std::string::npos) << got;
        EXPECT_EQ(data.size(), bytes.size());
      } else {
        const std::string cookie = b.web_login();
        HttpResponse r = b.web_send("GET", "/bbs/files/get?a=MAIN&f=f.bin", cookie);
        ASSERT_TRUE(r.source) << r.status << r.body;
        std::string body;
        while (body.size() < r.source->length()) {
          auto piece = r.source->next();
          // Stops if the source runs dry before its stated length; the size check below then
          // fails, where the loop would otherwise never end.
          if (!piece) break;
          body += *piece;
        }
        EXPECT_EQ(body.size(), bytes.size());
        // The test stands in for the sender, so it must itself report that the body has gone out
        // before the counts are checked.
        r.source->complete();
      }
    }
    file_id = query_int(db, "SELECT id FROM files WHERE name='f.bin'");
    EXPECT_EQ(file_by_id(db, file_id)->downloads, 1);
    const User after = *user_by_id(db, user_id);
    EXPECT_EQ(after.downloads, 1);
    EXPECT_EQ(after.download_bytes, 2000);
    EXPECT_EQ(after.credits, 80);
    int lines = 0;
    for (const auto& e : recent_log(db, 100)) {
      if (e.text.find("downloaded") == std::string::npos) continue;
      // Other events may be logged too, so only download lines count; exactly one shows that the
      // transfer wasn't recorded twice.
      ++lines;
      EXPECT_EQ(e.text, w.log);
    }
    EXPECT_EQ(lines, 1);
  }
}

}  // namespace
}  // namespace kestrove::testing
