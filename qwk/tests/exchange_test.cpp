// One hub exchange against the scripted FTP server with a store double:
// the order of the conversation, what each failure does to the work files,
// and the notes of the report.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "qwk/hub.hpp"
#include "qwk/packet.hpp"
#include "qwk/tests/ftp_script.hpp"

namespace qwk {
namespace {

namespace fs = std::filesystem;
using namespace qwk::testing;

// Plays the message base for one exchange: the unsent messages come out of `gen` and `mail`, and
// the tests afterwards read `marks` and `stored` to see what the exchange reported as exported and
// what it imported.
struct Store : QwkStore {
  std::vector<QwkMessage> gen;   // unsent local messages of GEN
  std::vector<QwkMessage> mail;  // unsent local e-mail
  std::vector<ExportMark> marks;
  std::vector<std::string> stored;  // subjects
  std::vector<QwkMessage> unexported_local(const std::string&, const std::string& area) override {
    // Areas other than "GEN" and "mail" answer with an empty list, so an unexpected area name adds
    // nothing to the REP.
    return area == "GEN" ? gen : area == "mail" ? mail : std::vector<QwkMessage>{};
  }
  // The whole list is dropped, whatever `up_to` says, and any area but "mail" empties `gen`. A
  // test that needs part of a list to survive a mark must change this.
  void mark_exported_upto(const std::string&, const std::string& area, uint32_t up_to) override {
    marks.push_back({area, up_to});
    (area == "mail" ? mail : gen).clear();
  }
  // Every message counts as stored, so the import never meets another outcome here; only the
  // subject is kept for comparison.
  StoreOutcome store_network_msg(const std::string&, const QwkMessage& m, const std::string&) override {
    stored.push_back(m.subject);
    return StoreOutcome::Stored;
  }
};

// Builds a hub packet that holds MESSAGES.DAT alone, with one message. Its conference number 1
// must match the entry `SetUp` gives the hub, which ties 1 to "GEN".
std::string packet_with(const std::string& subject) {
  QwkMessage m;
  m.subject = subject;
  m.to = "All";
  m.from = "Far";
  m.body = "hello\n";
  m.conference = 1;
  QwkWriteOptions o;
  // The 128 spaces fill block 1, the packet's own block, so the message's header block is block 2.
  const BuiltMessages built = qwk_build_messages(std::string(128, ' '), {m}, o);
  return zip_write_files({{"MESSAGES.DAT", built.messages}});
}

// The expected command is empty because an FTP server speaks first.
const Step kGreet{"", "220 hub\r\n"};
const Step kUser{"USER NODE", "331 pass\r\n"};
const Step kPass{"PASS pw", "230 in\r\n"};
const Step kType{"TYPE I", "200 ok\r\n"};
// The data port stands between the bars of an EPSV reply. Each transfer takes a fresh one, so the
// scripts repeat this step before each STOR and RETR, even after a refused RETR.
const Step kEpsv{"EPSV", "229 ok (|||{port}|)\r\n"};
const Step kQuit{"QUIT", "221 bye\r\n"};

struct ExchangeTest : ::testing::Test {
  fs::path root;
  NodeConfig node;
  HubConfig hub;
  std::shared_ptr<Store> store = std::make_shared<Store>();
  HubWorkPaths paths;

  void SetUp() override {
    // Process id and test name together keep tests running at the same time out of each other's
    // folders. Only old remains are removed here; a test that plants files must create the folder
    // itself.
    root = fs::temp_directory_path() / ("qwk-exchange-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    node.qwk_id = "NODE";
    node.bbs_name = "Node BBS";
    node.inet_addr = "node.example";
    node.work_dir = root.string();
    // Mixed case on purpose: the scripts expect MYHUB in file names, while error texts show the id
    // as configured.
    hub.id = "MyHub";
    hub.host = "127.0.0.1";
    hub.password = "pw";
    // Keeps the stall cases short: they have to wait for this timeout to run out.
    hub.timeout_secs = 1;
    hub.conference = {{1, "GEN", std::nullopt, false}};
    // Comes last because the paths are worked out from the node and hub settings above.
    paths = hub_work_paths(node, hub);
  }
  void TearDown() override { fs::remove_all(root); }

  void local_message(uint32_t number) {
    QwkMessage m;
    m.number = number;
    m.subject = "local " + std::to_string(number);
    m.to = "All";
    m.from = "Me";
    m.body = "x\n";
    store->gen.push_back(m);
  }

  // The run against the script: the report, or the error's text.
  std::variant<HubRunReport, std::string> run(Script script, ServerLog* log = nullptr) {
    // Server script and client share this context and run on the calling thread, so the log and
    // the result need no locking.
    asio::io_context io;
    // Port 0 lets the system pick a free port, which goes into `hub.port` before the client
    // starts.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    hub.port = acceptor.local_endpoint().port();
    ServerLog server_log;
    // This text remains if the client doesn't finish in time, so a hang shows up as an unexpected
    // error, not as a report.
    std::variant<HubRunReport, std::string> out = std::string("not run");
    asio::co_spawn(io, run_script(acceptor, std::move(script), server_log), [](std::exception_ptr) {});
    // The lambda has a name because its coroutine reaches the captures through the closure object,
    // which must outlive the run.
    auto client = [&]() -> asio::awaitable<void> {
      try {
        HubRunReport r = co_await qwk_hub_exchange(store, node, hub);
        out = r;
      } catch (const QwkError& e) {
        out = std::string(e.what());
      }
      // Cancels an accept still waiting, so the context can run out of work at once instead of
      // sitting out the 30 seconds.
      acceptor.close();
    };
    asio::co_spawn(io, client(), asio::detached);
    io.run_for(std::chrono::seconds(30));
    // Copied on failure too, since the failure cases check the commands sent up to the error.
    if (log) *log = server_log;
    return out;
  }
};

TEST_F(ExchangeTest, UploadThenDownloadAndImport) {
  local_message(4);
  local_message(5);
  const std::string packet = packet_with("from afar");
  ServerLog log;
  auto r = run({{kGreet, kUser, kPass, kType, kEpsv, {"STOR MYHUB.REP", "150 go\r\n", Step::Receive, "", "226 ok\r\n"},
                 kEpsv, {"RETR MYHUB.qwk", "150 here\r\n", Step::Send, packet, "226 ok\r\n"}, kQuit}},
               &log);
  // The streamed text is evaluated only when the assertion fails; otherwise `std::get` would throw
  // on a report.
  ASSERT_TRUE(std::holds_alternative<HubRunReport>(r)) << std::get<std::string>(r);
  const auto& report = std::get<HubRunReport>(r);
  EXPECT_EQ(report.sent, 2u);
  EXPECT_EQ(report.exported, 2u);
  EXPECT_EQ(report.received, packet.size());
  EXPECT_EQ(report.imported, 1u);
  EXPECT_TRUE(report.uploaded && report.downloaded);
  // One mark with the highest number covers both messages, 4 and 5.
  EXPECT_EQ(store->marks, (std::vector<ExportMark>{{"GEN", 5}}));
  EXPECT_EQ(store->stored, std::vector<std::string>{"from afar"});
  // Passing the id also checks that the upload holds MYHUB.MSG and that its first block names the
  // hub.
  const QwkRep rep = rep_read(log.received, "MyHub");
  ASSERT_EQ(rep.messages.size(), 2u);
  EXPECT_FALSE(fs::exists(paths.rep));
  EXPECT_FALSE(fs::exists(paths.qwk));
}

TEST_F(ExchangeTest, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    bool local;            // a local message to send
    std::vector<Step> steps;
    std::string error;     // "" : the run succeeds
    std::vector<std::string> warnings;
    bool rep_stays;
    std::vector<std::string> commands;
    std::vector<std::string> stored = {};  // subjects imported
  };
  const Step stor_ok{"STOR MYHUB.REP", "150 go\r\n", Step::Receive, "", "226 ok\r\n"};
  const Step retr_stall{"RETR MYHUB.qwk", "150 here\r\n", Step::Stall};
  const Step retr_none{"RETR MYHUB.qwk", "550 none\r\n"};
  const Step retr_upper_none{"RETR MYHUB.QWK", "550 none\r\n"};
  const std::vector<std::string> login = {"USER NODE", "PASS pw", "TYPE I"};
  // Puts the full login before a case's own commands. The refused login can't use it, as that
  // conversation ends before TYPE.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = login;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // The cases turn on whether the upload went through. A refusal before that fails the run and
  // keeps the REP; a stalled download after it is only a warning, but with nothing uploaded the
  // same stall fails the run. A packet missing under both names is a warning, not an error.
  const std::vector<Case> cases = {
      {"login refused: no QUIT, the REP waits", true, {kGreet, kUser, {"PASS pw", "530 wrong\r\n"}},
       "FTP: login failed: 530 wrong", {}, true, {"USER NODE", "PASS pw"}},
      {"upload refused: QUIT, the REP waits", true, {kGreet, kUser, kPass, kType, kEpsv, {"STOR MYHUB.REP", "553 no\r\n"}, kQuit},
       "FTP: STOR: 553 no", {}, true, with({"EPSV", "STOR MYHUB.REP", "QUIT"})},
      {"nothing to send, no packet under either name: a note", false,
       {kGreet, kUser, kPass, kType, kEpsv, retr_none, kEpsv, retr_upper_none, kQuit},
       "", {"no QWK packet at the hub (neither MYHUB.qwk nor MYHUB.QWK)"}, false,
       with({"EPSV", "RETR MYHUB.qwk", "EPSV", "RETR MYHUB.QWK", "QUIT"})},
      {"the packet only under the upper-case name", false,
       {kGreet, kUser, kPass, kType, kEpsv, retr_none, kEpsv,
        {"RETR MYHUB.QWK", "150 here\r\n", Step::Send, packet_with("upper case"), "226 ok\r\n"}, kQuit},
       "", {}, false, with({"EPSV", "RETR MYHUB.qwk", "EPSV", "RETR MYHUB.QWK", "QUIT"}), {"upper case"}},
      {"download stalls after the upload: a note", true, {kGreet, kUser, kPass, kType, kEpsv, stor_ok, kEpsv, retr_stall, kQuit},
       "", {"QWK download failed: FTP: timed out"}, false, with({"EPSV", "STOR MYHUB.REP", "EPSV", "RETR MYHUB.qwk", "QUIT"})},
      {"download stalls with nothing uploaded: the run fails", false, {kGreet, kUser, kPass, kType, kEpsv, retr_stall, kQuit},
       "FTP: timed out", {}, false, with({"EPSV", "RETR MYHUB.qwk", "QUIT"})},
      {"an empty packet", false, {kGreet, kUser, kPass, kType, kEpsv, {"RETR MYHUB.qwk", "150 here\r\n", Step::Send, "", "226 ok\r\n"}, kQuit},
       "", {"hub sent an empty QWK packet"}, false, with({"EPSV", "RETR MYHUB.qwk", "QUIT"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A REP kept by the case before would otherwise go out in this one.
    fs::remove_all(root);
    store = std::make_shared<Store>();
    if (c.local) local_message(1);
    ServerLog log;
    auto r = run({c.steps}, &log);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<HubRunReport>(r)) << std::get<std::string>(r);
      EXPECT_EQ(std::get<HubRunReport>(r).warnings, c.warnings);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.error);
    }
    EXPECT_EQ(fs::exists(paths.rep), c.rep_stays);
    EXPECT_EQ(log.commands, c.commands);
    EXPECT_EQ(store->stored, c.stored);
    // Holds for every case, the stalled downloads included.
    EXPECT_FALSE(fs::exists(paths.qwk));
  }
}

TEST_F(ExchangeTest, ARepKeptAfterARefusedUploadGoesOutUnchanged) {
  const Step stor_refused{"STOR MYHUB.REP", "553 no\r\n"};
  const Step stor_ok{"STOR MYHUB.REP", "150 go\r\n", Step::Receive, "", "226 ok\r\n"};
  const Step retr_none{"RETR MYHUB.qwk", "550 none\r\n"};
  const Step retr_upper_none{"RETR MYHUB.QWK", "550 none\r\n"};
  // A missing file reads as an empty string, which is why the first copy is checked for being
  // non-empty.
  auto read_rep = [&] {
    std::ifstream in(paths.rep, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (bool headers : {true, false}) {
    SCOPED_TRACE(headers ? "with HEADERS.DAT" : "without HEADERS.DAT");
    fs::remove_all(root);
    store = std::make_shared<Store>();
    hub.headers_dat = headers;
    // One address has a route behind the hub and the other is the hub itself; both must survive
    // reading the kept REP and writing it again.
    for (const char* addr : {"MYHUB/NODE2", "MyHub"}) {
      QwkMessage e;
      // Counts from the list's size, giving 1 and 2.
      e.number = store->mail.size() + 1;
      e.to = "Sysop";
      e.from = "Me";
      e.subject = std::string("mail for ") + addr;
      e.body = "first line\nsecond line\n";
      e.to_net_addr = addr;
      store->mail.push_back(e);
    }
    local_message(4);
    // A failed ASSERT leaves only this lambda, not the test, so the code after each call still
    // runs.
    auto refused = [&] {
      auto r = run({{kGreet, kUser, kPass, kType, kEpsv, stor_refused, kQuit}});
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), "FTP: STOR: 553 no");
    };
    refused();
    const std::string first = read_rep();
    ASSERT_FALSE(first.empty());
    // Nothing is queued between the two runs, and equal input gives equal archive bytes, so any
    // difference comes from reading the REP back.
    refused();
    EXPECT_EQ(read_rep(), first) << "the kept REP changed when it was written again";
    ServerLog log;
    auto r = run({{kGreet, kUser, kPass, kType, kEpsv, stor_ok, kEpsv, retr_none, kEpsv, retr_upper_none, kQuit}}, &log);
    ASSERT_TRUE(std::holds_alternative<HubRunReport>(r)) << std::get<std::string>(r);
    // Two e-mails and local message 4.
    EXPECT_EQ(std::get<HubRunReport>(r).sent, 3u);
    EXPECT_EQ(log.received, first);
  }
}

TEST_F(ExchangeTest, LeftoversFirstAndUnreadableFilesSetAside) {
  fs::create_directories(paths.folder);
  // The temporary streams close at the end of their statements, so both files are complete before
  // the run.
  std::ofstream(paths.folder / "MYHUB.qw4", std::ios::binary) << packet_with("left over");
  std::ofstream(paths.rep, std::ios::binary) << "not a REP";
  local_message(3);
  ServerLog log;
  // The download starts with the letters of a ZIP signature but is no archive, so it fails at
  // import, after a transfer that succeeded.
  auto r = run({{kGreet, kUser, kPass, kType, kEpsv, {"STOR MYHUB.REP", "150 go\r\n", Step::Receive, "", "226 ok\r\n"},
                 kEpsv, {"RETR MYHUB.qwk", "150 here\r\n", Step::Send, "PK but no zip", "226 ok\r\n"}, kQuit}},
               &log);
  ASSERT_TRUE(std::holds_alternative<HubRunReport>(r)) << std::get<std::string>(r);
  const auto& report = std::get<HubRunReport>(r);
  EXPECT_EQ(store->stored, std::vector<std::string>{"left over"});
  ASSERT_EQ(report.warnings.size(), 2u);
  EXPECT_TRUE(report.warnings[0].starts_with("old REP unreadable (")) << report.warnings[0];
  EXPECT_TRUE(report.warnings[1].starts_with("cannot import QWK (")) << report.warnings[1];
  EXPECT_EQ(report.sent, 1u) << "the unreadable REP is not sent; the new message is";
  EXPECT_EQ(rep_read(log.received, "MyHub").messages.size(), 1u);
  // One is the old REP, the other the broken download. The leftover packet was imported, so it is
  // deleted instead of renamed.
  int bad = 0;
  for (const auto& e : fs::directory_iterator(paths.folder)) bad += e.path().string().ends_with(".bad");
  EXPECT_EQ(bad, 2);
  EXPECT_FALSE(fs::exists(paths.folder / "MYHUB.qw4"));
}

TEST_F(ExchangeTest, AnUnsetPasswordTouchesNothing) {
  // Covers the placeholder itself, the placeholder in upper case with a suffix, blanks only, and
  // nothing at all.
  for (const char* pw : {"change-me", "CHANGE-ME-LATER", "   ", ""}) {
    SCOPED_TRACE(pw);
    hub.password = pw;
    // The script has no steps: the error must come from the settings, before any work folder is
    // made.
    auto r = run({{}});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "config: hub MyHub: password not set");
    EXPECT_FALSE(fs::exists(paths.folder));
  }
}

}  // namespace
}  // namespace qwk
