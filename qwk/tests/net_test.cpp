/*
 * Checks error texts, the qwk.toml parser and loader, hub settings, message keys, address rules
 * and the clock text. The config tests start from one minimal node text, kNode, and append hub
 * tables to it, so what varies between cases is the appended part. config_error runs the parser on
 * text that must be refused and hands back the message for comparison. The loading test works in a
 * temporary folder and also covers files that cannot be read as text at all.
 */
#include "qwk/net.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qwk {
namespace {

using ::testing::HasSubstr;

// ---- Errors -----------------------------------------------------------------

TEST(QwkErrorText, EachKindPrintsItsPrefix) {
  struct Case {
    QwkError e;
    const char* printed;
  } cases[] = {
      {QwkError::bad_packet("packet too large"), "bad packet: packet too large"},
      {QwkError::zip("Not a zip archive"), "zip error: Not a zip archive"},
      {QwkError::ftp("530 Login incorrect"), "FTP: 530 Login incorrect"},
      {QwkError::store("disk full"), "store: disk full"},
      {QwkError::config("bad hub id 1X"), "config: bad hub id 1X"},
      {QwkError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qwk_error_fmt(c.e), c.printed);
    // what() must give the same text as the formatter, prefix included, so callers may print
    // either.
    EXPECT_STREQ(c.e.what(), c.printed);
  }
  // A store error can also wrap an exception: its text is taken from the wrapped what(), and
  // cause() still gives access to the original.
  QwkError store = QwkError::store(std::make_exception_ptr(std::runtime_error("locked")));
  EXPECT_EQ(qwk_error_fmt(store), "store: locked");
  EXPECT_TRUE(store.cause());
}

// ---- qwk.toml ---------------------------------------------------------------------

constexpr const char* kNode = R"(
[node]
qwk_id = "MYBBS"
bbs_name = "My BBS"
inet_addr = "bbs.example"
work_dir = "data/qnet"
)";

// Gives the error text without the "config: " prefix that what() adds. If the text parses after
// all, the test is marked failed and "" comes back, so the caller goes on to its own comparison.
std::string config_error(const std::string& text) {
  try {
    qwk_config_parse(text);
  } catch (const QwkError& e) {
    EXPECT_EQ(e.kind(), QwkErrorKind::Config);
    return e.text();
  }
  ADD_FAILURE() << "parsed: " << text;
  return "";
}

TEST(QwkConfigFile, NodeAloneTakesDefaults) {
  QwkConfig c = qwk_config_parse(kNode);
  EXPECT_EQ(c.node.qwk_id, "MYBBS");
  EXPECT_EQ(c.node.bbs_name, "My BBS");
  EXPECT_EQ(c.node.inet_addr, "bbs.example");
  EXPECT_EQ(c.node.work_dir, "data/qnet");
  EXPECT_EQ(c.node.location, "");
  EXPECT_EQ(c.node.sysop, "");
  EXPECT_EQ(c.node.tagline, "");
  EXPECT_TRUE(c.hub.empty());
}

TEST(QwkConfigFile, HubsAndConferences) {
  // The raw string follows kNode directly, so extra_node_key still lands in the [node] table.
  // Unknown keys are planted in the node, a hub and a conference, and all three must be ignored.
  QwkConfig c = qwk_config_parse(std::string(kNode) + R"(
extra_node_key = 1

[[hub]]
id = "VERT21"
host = "hub.example"
password = "secret"
unknown = "ignored"

[[hub.conference]]
number = 5
area = "GENERAL"

[[hub.conference]]
number = 6
area = "CHAT"
tagline = "Chat tag"
no_tagline = true
other = [1, 2]

[[hub]]
id = "other"
host = "h2"
port = 2121
username = "me"
password = "p"
enabled = false
poll_minutes = 5
timeout_secs = 9
utf8 = false
headers_dat = false
qwke = true
tagline = "Hub tag"
conference = [[5, "GENERAL"]]
)");
  // ASSERT ends the test on a wrong count, because the references below index into the vector.
  ASSERT_EQ(c.hub.size(), 2u);
  const HubConfig& a = c.hub[0];
  EXPECT_EQ(a.id, "VERT21");
  EXPECT_EQ(a.port, 21);
  EXPECT_EQ(a.username, std::nullopt);
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.poll_minutes, 30u);
  EXPECT_EQ(a.timeout_secs, 120u);
  EXPECT_TRUE(a.utf8);
  EXPECT_TRUE(a.headers_dat);
  EXPECT_FALSE(a.qwke);
  EXPECT_EQ(a.tagline, std::nullopt);
  ASSERT_EQ(a.conference.size(), 2u);
  EXPECT_EQ(a.conference[0], (ConferenceMap{5, "GENERAL", std::nullopt, false}));
  EXPECT_EQ(a.conference[1], (ConferenceMap{6, "CHAT", "Chat tag", true}));
  const HubConfig& b = c.hub[1];
  EXPECT_EQ(b.port, 2121);
  EXPECT_EQ(b.username, "me");
  EXPECT_FALSE(b.enabled);
  EXPECT_EQ(b.poll_minutes, 5u);
  EXPECT_EQ(b.timeout_secs, 9u);
  EXPECT_FALSE(b.utf8);
  EXPECT_FALSE(b.headers_dat);
  EXPECT_TRUE(b.qwke);
  EXPECT_EQ(b.tagline, "Hub tag");
  // The record was given as [5, "GENERAL"]; the two values left out take their defaults, no
  // tagline and false.
  EXPECT_EQ(b.conference, (std::vector<ConferenceMap>{{5, "GENERAL", std::nullopt, false}}));
  // The lookup returns a pointer into the hub's own vector, not a copy, so it is good only while
  // that hub and its list stay unchanged.
  EXPECT_EQ(hub_conference(a, 6), &a.conference[1]);
  EXPECT_EQ(hub_conference(a, 7), nullptr);
  EXPECT_EQ(hub_conference(HubConfig{}, 1), nullptr);
}

TEST(QwkConfigFile, ArrayFormOfRecords) {
  QwkConfig c = qwk_config_parse(
      R"(node = ["ID1", "Name", "Loc", "Sys", "inet", "tag", "work"])");
  EXPECT_EQ(c.node, (NodeConfig{"ID1", "Name", "Loc", "Sys", "inet", "tag", "work"}));
  // The length in the message is the position of the first required value not given, not the count
  // supplied. Two node values leave positions 2 and 3 to their defaults, and the read fails at
  // position 4.
  EXPECT_THAT(config_error(R"(node = ["ID1", "Name"])"),
              HasSubstr("invalid length 4, expected struct NodeConfig with 7 elements"));
  EXPECT_THAT(config_error(std::string(kNode) + "[[hub]]\nid = \"H\"\nhost = \"h\"\npassword = \"p\"\n"
                                                "conference = [[5]]\n"),
              HasSubstr("invalid length 1, expected struct ConferenceMap with 4 elements"));
  // The hub line has to come before kNode: after the [node] header it would be read as a key of
  // that table.
  EXPECT_THAT(config_error("hub = [[\"H\", \"h\"]]\n" + std::string(kNode)),
              HasSubstr("invalid length 4, expected struct HubConfig with 13 elements"));
}

TEST(QwkConfigFile, ReaderProblems) {
  EXPECT_THAT(config_error("[other]\nx = 1\n"), HasSubstr("missing field `node`"));
  EXPECT_THAT(config_error(std::string(kNode) + "[[hub]]\nid = \"H\"\nhost = \"h\"\n"),
              HasSubstr("missing field `password`"));
  // 70000 is a valid TOML integer but exceeds 65535, so the error names the type it failed to fit.
  EXPECT_THAT(config_error(std::string(kNode) +
                           "[[hub]]\nid = \"H\"\nhost = \"h\"\npassword = \"p\"\nport = 70000\n"),
              HasSubstr("u16"));
  EXPECT_THAT(config_error("[node\n"), HasSubstr("TOML parse error"));
  EXPECT_THAT(config_error(std::string(kNode) + "[[hub]]\nid = 5\n"), HasSubstr("invalid type"));
}

TEST(QwkConfigFile, ValidationProblemsInOrder) {
  auto with_hubs = [](const std::string& hubs) { return std::string(kNode) + hubs; };
  // Each character of conferences becomes one conference table, so "121" lists 1, 2 and 1 again.
  // Numbers are therefore limited to a single digit.
  auto hub = [](const std::string& id, const std::string& conferences) {
    std::string h = "[[hub]]\nid = \"" + id + "\"\nhost = \"h\"\npassword = \"p\"\n";
    for (char n : conferences) h += "[[hub.conference]]\nnumber = " + std::string(1, n) + "\narea = \"A\"\n";
    return h;
  };
  // Checking stops at the first problem in file order: the conference fault in H1 is reported
  // although the second hub's id is bad as well.
  EXPECT_EQ(config_error(with_hubs(hub("H1", "0") + hub("9BAD", ""))), "hub H1: conference 0 is e-mail");
  EXPECT_EQ(config_error(with_hubs(hub("H1", "121"))), "hub H1: conference 1 listed twice");
  EXPECT_EQ(config_error(with_hubs(hub("H1", "12") + hub("9BAD", ""))), "bad hub id 9BAD");
  // Duplicates are counted per hub, so two hubs may both carry conference 5.
  EXPECT_NO_THROW(qwk_config_parse(with_hubs(hub("H1", "5") + hub("H2", "5"))));
  std::string bad_node = kNode;
  // NINECHARS starts with a letter and holds only letters, so its length, one over the limit of
  // eight, is what gets it refused.
  bad_node.replace(bad_node.find("MYBBS"), 5, "NINECHARS");
  EXPECT_EQ(config_error(bad_node), "bad node qwk_id NINECHARS");
}

TEST(QwkConfigFile, LoadingAFile) {
  auto dir = std::filesystem::temp_directory_path() / ("qwk_cfg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  EXPECT_EQ(qwk_config_load(write("qwk.toml", kNode)).node.qwk_id, "MYBBS");
  try {
    qwk_config_load(dir / "absent.toml");
    ADD_FAILURE();
  } catch (const QwkError& e) {
    EXPECT_EQ(e.kind(), QwkErrorKind::Io);
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  try {
    // A lone E9 byte is not valid UTF-8. It is refused even inside a TOML comment, and as an I/O
    // error rather than a config error.
    qwk_config_load(write("latin1.toml", std::string(kNode) + "# caf\xE9\n"));
    ADD_FAILURE();
  } catch (const QwkError& e) {
    EXPECT_EQ(e.kind(), QwkErrorKind::Io);
  }
  // A FIFO would hold the load forever; it is refused at once.
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  try {
    qwk_config_load(dir / "fifo.toml");
    ADD_FAILURE();
  } catch (const QwkError& e) {
    EXPECT_EQ(e.kind(), QwkErrorKind::Io);
    EXPECT_THAT(e.what(), testing::HasSubstr("reading " + (dir / "fifo.toml").string() + ": not a regular file"));
  }
  std::filesystem::remove_all(dir);
}

TEST(QwkIds, Validity) {
  // An id has one to eight letters or digits in either case and begins with a letter. Spaces are
  // not trimmed, so a padded id is refused.
  for (const char* ok : {"VERT21", "vert", "A", "ABCDEFGH", "ABC1234"}) EXPECT_TRUE(is_qwk_id(ok)) << ok;
  for (const char* bad : {"", "21VERT", "VERT-1", "ABCDEFGHI", " VERT", "VERT "})
    EXPECT_FALSE(is_qwk_id(bad)) << bad;
}

TEST(HubSettings, PasswordUnset) {
  struct Case {
    const char* password;
    // Blank passwords count as unset, and so does text that begins with "change-me" once leading
    // spaces and case are ignored. Without the hyphen, "changeme" is an ordinary password.
    bool unset;
  } cases[] = {{"", true},           {"   ", true},      {"change-me", true},
               {" Change-Me-Later", true}, {"CHANGE-ME", true}, {"changeme", false},
               {"secret", false}};
  for (const auto& c : cases) {
    HubConfig h;
    h.password = c.password;
    EXPECT_EQ(hub_password_unset(h), c.unset) << c.password;
  }
}

TEST(HubSettings, WorkPaths) {
  NodeConfig n;
  n.work_dir = "data/qnet";
  HubConfig h;
  h.id = "Vert21";
  HubWorkPaths p = hub_work_paths(n, h);
  // The folder uses the id in lower case while the file names use upper case, and the two
  // extensions differ in case. This matters on case-sensitive file systems.
  EXPECT_EQ(p.folder, "data/qnet/vert21");
  EXPECT_EQ(p.rep, "data/qnet/vert21/VERT21.REP");
  EXPECT_EQ(p.qwk, "data/qnet/vert21/VERT21.qwk");
}

// ---- Message identity -----------------------------------------------------------

TEST(MessageKey, Fnv1aPublishedVectors) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
}

TEST(MessageKey, MessageIdOrContentHash) {
  QwkMessage m;
  // With no message id, the key hashes the conference number as text and the other fields, parted
  // by NUL bytes. The explicit length 6 is needed because the string would otherwise end at its
  // first NUL.
  EXPECT_EQ(qwk_message_key(m),
            fmt::format("fnv1a:{:016x}", fnv1a_64(std::string("0\0\0\0\0\0", 6))));
  // A message id that is present is used exactly as it stands, spaces included and even when
  // empty. Only an absent one leads to the content hash.
  m.message_id = "  <Some.ID@x> ";
  EXPECT_EQ(qwk_message_key(m), "  <Some.ID@x> ");
  m.message_id = "";
  EXPECT_EQ(qwk_message_key(m), "");

  QwkMessage a;
  a.from = "AB";
  a.to = "C";
  a.subject = "Subject";
  a.body = "Body text\n";
  a.conference = 3;
  QwkMessage b = a;
  // Trailing white space, including the no-break space, does not count, nor do the number, time
  // and extra headers. The same post arriving by two routes thus gets one key.
  b.body = "Body text   \n\n \t\u00a0";
  b.number = 99;
  b.written = QwkTime{12345, 60};
  b.extra = {{"X", "y"}};
  EXPECT_EQ(qwk_message_key(a), qwk_message_key(b));
  std::string key = qwk_message_key(a);
  // Six characters of prefix plus sixteen hex digits make 22.
  EXPECT_EQ(key.size(), 22u);
  EXPECT_EQ(key.substr(0, 6), "fnv1a:");

  auto differs = [&](auto change) {
    QwkMessage c = a;
    change(c);
    return qwk_message_key(c) != key;
  };
  EXPECT_TRUE(differs([](QwkMessage& c) { c.subject = "Subjecu"; }));
  EXPECT_TRUE(differs([](QwkMessage& c) { c.conference = 4; }));
  // Both versions join to "ABC"; the separator between the fields keeps their keys apart.
  EXPECT_TRUE(differs([](QwkMessage& c) { c.from = "A", c.to = "BC"; }));
  EXPECT_TRUE(differs([](QwkMessage& c) { c.body = " Body text"; }));
}

TEST(NetAddresses, QwkRoutesOnly) {
  struct Case {
    // A colon or an @ rules an address out, as does a space inside it, while outer spaces are
    // ignored. Digits alone pass, and so does "1/2", which has a slash but no colon.
    const char* address;
    bool route;
  } cases[] = {{"VERT", true},      {"VERT/HUB2", true},  {"21:1/100", false},
               {"21:1/100.5", false}, {"1234", true},     {"a@b.c", false},
               {"  ", false},       {"two words", false}, {" VERT ", true},
               {"1/2", true}};
  for (const auto& c : cases) EXPECT_EQ(is_qwk_net_address(c.address), c.route) << c.address;
}

TEST(UnixTime, IsTheSystemClockInSeconds) {
  // time() reads a coarse clock that may lag the precise one by a tick.
  int64_t before = std::time(nullptr);
  int64_t t = std::stoll(unix_seconds_text());
  EXPECT_GE(t, before);
  EXPECT_LE(t, std::time(nullptr) + 1);
}

}  // namespace
}  // namespace qwk
