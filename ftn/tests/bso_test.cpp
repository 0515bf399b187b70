/*
 * Checks the outbound folder that holds mail for each link: its paths, busy flags, packet files,
 * day bundles and flow files. Mail goes in through bso_add_packet, bso_add_bundle or bso_attach,
 * bso_outbound_files lists it in sending order, and bso_after_session takes the files that were
 * sent and deletes, empties or keeps them while it rewrites the flow files. The state between
 * these calls is on disk, so tests often write the files by hand and compare bytes. The fixture
 * fixes the clock and time zone, because flag ages and bundle names depend on them.
 */
#include "ftn/bso.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "ftn/bundle.hpp"
#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/log.hpp"
#include "test_util.hpp"

using namespace ftn;
using ftn_test::TempDir;

namespace {

constexpr std::int64_t kNow = 1736049789;  // a Sunday

FtnAddress addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0,
                std::optional<std::string> d = std::nullopt) {
  return FtnAddress{z, n, f, p, std::move(d)};
}

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const std::filesystem::path& p) { return fileio::read_file(p); }

// Lets a test age a file against the fixed clock. Call it after the last write, since writing sets
// the time anew.
void set_mtime(const std::filesystem::path& p, std::int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

FtnPacket packet_of(int messages, const std::string& tag = "TEST") {
  FtnPacket p;
  p.header = new_packet_header(addr(1, 2, 1), addr(1, 2, 3), "");
  for (int i = 0; i < messages; ++i) {
    FtnMessage m;
    m.area = tag;
    m.from = "Ann";
    m.to = "All";
    m.subject = "Message " + std::to_string(i);
    m.date = "05 Jan 25  14:03:09";
    m.text = "Body " + std::to_string(i);
    p.messages.push_back(m);
  }
  return p;
}

// Returns "no error" when nothing is thrown, so a missing failure shows up as a text mismatch.
// Exceptions other than FtnError pass through.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const FtnError& e) {
    return e.what();
  }
  return "no error";
}

// The outbound folder is not created here, so a test either writes a file into it first or relies
// on the call under test to make it.
class BsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ftn_set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
    bso.outbound = dir / "outbound";
    bso.default_zone = 1;
  }
  void TearDown() override { ftn_set_clock({}); }

  std::filesystem::path out(const std::string& rel) const { return bso.outbound / rel; }
  std::string flow_text(const std::string& rel) const { return slurp(out(rel)); }

  TempDir dir;
  Bso bso;
  const FtnAddress link = addr(1, 2, 3);
};

}  // namespace

// Net and node are four hex digits each, and a point gets a file in its node's .pnt folder. A zone
// other than the default adds a hex suffix of at least three digits to the folder name, so 4096
// gives .1000; zone 0 counts as the default, and the domain plays no part.
TEST_F(BsoTest, PathsOfAddresses) {
  EXPECT_EQ(bso_path(bso, addr(1, 2, 3), "out"), out("00020003.out"));
  EXPECT_EQ(bso_path(bso, addr(1, 2, 3, 4), "clo"), out("00020003.pnt/00000004.clo"));
  EXPECT_EQ(bso_path(bso, addr(2, 5, 6), "bsy"), dir / "outbound.002" / "00050006.bsy");
  EXPECT_EQ(bso_link_dir(bso, addr(0, 5, 6)), bso.outbound);
  EXPECT_EQ(bso_link_dir(bso, addr(4096, 5, 6)), dir / "outbound.1000");
  EXPECT_EQ(bso_base_path(bso, addr(1, 0xABCD, 0x12, 0, "other")), out("abcd0012"));
  Bso slash = bso;
  // The trailing slash has to go before the suffix is added, or the zone folder would end up
  // inside outb.
  slash.outbound = dir.path() / "outb/";
  EXPECT_EQ(bso_link_dir(slash, addr(2, 1, 1)), dir / "outb.002");
  Bso rel;
  rel.outbound = "out";
  EXPECT_EQ(bso_link_dir(rel, addr(3, 1, 1)), std::filesystem::path("out.003"));
}

TEST_F(BsoTest, BusyFlagsAreExclusiveAndGoStale) {
  const auto flag = bso_busy_flag(bso, link);
  EXPECT_EQ(flag, out("00020003.bsy"));
  EXPECT_EQ(slurp(flag), std::to_string(getpid()) + "\n");
  EXPECT_EQ(error_text([&] { bso_busy_flag(bso, link); }), "busy: 1:2/3 is busy");

  set_mtime(flag, kNow - 43200);  // exactly 12 hours: still busy
  EXPECT_EQ(error_text([&] { bso_busy_flag(bso, link); }), "busy: 1:2/3 is busy");
  set_mtime(flag, kNow + 3600);  // in the future: busy
  EXPECT_EQ(error_text([&] { bso_busy_flag(bso, link); }), "busy: 1:2/3 is busy");
  // Foreign text makes a rewritten flag distinguishable from an old one that was merely accepted.
  write(flag, "someone else\n");
  set_mtime(flag, kNow - 43201);  // 12 hours and a second: replaced
  EXPECT_EQ(bso_busy_flag(bso, link), flag);
  EXPECT_EQ(slurp(flag), std::to_string(getpid()) + "\n");

  // A point's flag lives in its own folder, made on demand.
  EXPECT_EQ(bso_busy_flag(bso, addr(1, 2, 3, 4)), out("00020003.pnt/00000004.bsy"));
}

TEST_F(BsoTest, PacketsAreWrittenAppendedOrStartedAnew) {
  const auto file = bso_add_packet(bso, link, Flavour::Normal, packet_of(3), 1 << 20);
  EXPECT_EQ(file, out("00020003.out"));
  const std::string first = slurp(file);
  EXPECT_EQ(parse_packet(first).messages.size(), 3u);

  // A different password would change the header, so equal first 58 bytes show that just the
  // messages were added. They go in over the old closing zero word and a new one follows, which
  // makes the file read as one packet of 3 + 2 messages.
  FtnPacket second = packet_of(2);
  second.header.password = "other";
  EXPECT_EQ(bso_add_packet(bso, link, Flavour::Normal, second, 1 << 20), file);
  const std::string grown = slurp(file);
  EXPECT_EQ(grown.substr(0, 58), first.substr(0, 58));  // the first packet's header stays
  EXPECT_EQ(grown.substr(grown.size() - 2), std::string(2, '\0'));
  const FtnPacket back = parse_packet(grown);
  ASSERT_EQ(back.messages.size(), 5u);
  EXPECT_EQ(back.messages[4].subject, "Message 1");

  // Past the limit: a fresh packet listed with "^", the old file untouched.
  const auto fresh = bso_add_packet(bso, link, Flavour::Normal, packet_of(1), grown.size() + 10);
  EXPECT_NE(fresh, file);
  EXPECT_TRUE(is_packet_name(fresh.filename().string()));
  EXPECT_EQ(fresh.parent_path(), bso.outbound);
  EXPECT_EQ(slurp(file), grown);
  EXPECT_EQ(flow_text("00020003.flo"), "^" + std::filesystem::canonical(fresh).string() + "\r\n");
  EXPECT_EQ(parse_packet(slurp(fresh)).messages.size(), 1u);
}

TEST_F(BsoTest, ShortOrUnterminatedPacketFiles) {
  const auto cut = out("00020003.cut");
  // One byte short of the smallest packet, a 58-byte header and the two-byte closing word, so it
  // must not be appended to.
  write(cut, std::string(59, '\0'));
  const auto fresh = bso_add_packet(bso, link, Flavour::Crash, packet_of(1), 1 << 20);
  EXPECT_NE(fresh, cut);
  EXPECT_EQ(std::filesystem::file_size(cut), 59u);
  EXPECT_NE(flow_text("00020003.clo").find("^"), std::string::npos);

  // A file without its closing zero word gets the messages after its end.
  const auto hut = out("00020003.hut");
  std::string body = ftn_write_packet(packet_of(1));
  // Drops the closing zero word, so appending must not cut two more bytes, which would belong to
  // the message.
  body.resize(body.size() - 2);
  write(hut, body);
  bso_add_packet(bso, link, Flavour::Hold, packet_of(1), 1 << 20);
  const std::string after = slurp(hut);
  EXPECT_EQ(after.substr(0, body.size()), body);
  EXPECT_EQ(parse_packet(after).messages.size(), 2u);
}

// A write that fails part-way (here: the file-size limit of the process)
// must leave the earlier packet exactly as it was and say so.
TEST_F(BsoTest, FailedAppendLeavesThePacketIntact) {
  // By default this signal ends the process; ignored, it lets the write fail with "File too
  // large".
  std::signal(SIGXFSZ, SIG_IGN);
  // Changes just the soft limit, which can be raised again without privileges. The destructor
  // restores it even when an ASSERT leaves the test early.
  struct Limit {
    rlimit old{};
    Limit() { getrlimit(RLIMIT_FSIZE, &old); }
    void cap(rlim_t bytes) {
      rlimit l = old;
      l.rlim_cur = bytes;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    }
    ~Limit() { setrlimit(RLIMIT_FSIZE, &old); }
  } limit;

  for (bool terminated : {true, false}) {
    SCOPED_TRACE(terminated);
    const auto file = out(terminated ? "00020003.out" : "00020003.dut");
    std::string original = ftn_write_packet(packet_of(2));
    if (!terminated) original.resize(original.size() - 2);
    write(file, original);
    // Forty bytes more let the append begin but cannot hold five messages, so the file has already
    // grown when the write fails and must be cut back. Without its closing word the original
    // length differs, hence both cases.
    limit.cap(original.size() + 40);
    const std::string err = error_text(
        [&] { bso_add_packet(bso, link, terminated ? Flavour::Normal : Flavour::Direct, packet_of(5), 1 << 20); });
    // Raised again before the checks, so the cap cannot disturb anything they write.
    limit.cap(limit.old.rlim_cur);
    EXPECT_EQ(err, "I/O error: File too large");
    EXPECT_EQ(slurp(file), original);
  }
  // A new packet that cannot be written leaves neither a part nor a line.
  const auto before = std::distance(std::filesystem::directory_iterator(bso.outbound),
                                    std::filesystem::directory_iterator());
  // Room for the header but not for five messages. Node 1:9/9 has no packet file yet, so this
  // takes the path that creates one, and an unchanged count of entries shows that no partial
  // packet or flow file stayed behind.
  limit.cap(100);
  const std::string err = error_text(
      [&] { bso_add_packet(bso, addr(1, 9, 9), Flavour::Normal, packet_of(5), 1 << 20); });
  limit.cap(limit.old.rlim_cur);
  EXPECT_EQ(err, "I/O error: File too large");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bso.outbound),
                          std::filesystem::directory_iterator()),
            before);
}

TEST_F(BsoTest, BundlesGoIntoTheDaysBundleListedOnce) {
  const auto b1 = bso_add_bundle(bso, addr(1, 2, 1), link, Flavour::Normal, packet_of(1), 1 << 20);
  const auto b2 = bso_add_bundle(bso, addr(1, 2, 1), link, Flavour::Normal, packet_of(2), 1 << 20);
  // The name comes from the sender's net and node minus the link's, in 16 bits: 2 - 2 is 0000 and
  // 1 - 3 wraps to fffe. "su" is the Sunday of the fixed clock and 0 the first bundle of that day.
  EXPECT_EQ(b1, out("0000fffe.su0"));
  EXPECT_EQ(b2, b1);
  EXPECT_EQ(flow_text("00020003.flo"), "#" + std::filesystem::canonical(b1).string() + "\r\n");
  const auto files = unpack_bundle(b1, dir / "unpacked");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ftn_read_packet(files[1]).messages.size(), 2u);
}

TEST_F(BsoTest, AttachWritesEachPathOnce) {
  write(out("x.mo0"), "z");
  const std::string canon = std::filesystem::canonical(out("x.mo0")).string();
  // A line already marked "~" still counts as listing the path, so attaching adds nothing.
  write(out("00020003.ilo"), "~" + canon + "\n");
  bso_attach(bso, link, Flavour::Immediate, '#', out("x.mo0"));
  EXPECT_EQ(flow_text("00020003.ilo"), "~" + canon + "\n");
  // The last line has no line end. Attaching has to supply one first, or the new entry would run
  // into the old path.
  write(out("00020003.ilo"), "@/some/other");
  bso_attach(bso, link, Flavour::Immediate, '#', out("x.mo0"));
  bso_attach(bso, link, Flavour::Immediate, '#', out("x.mo0"));
  EXPECT_EQ(flow_text("00020003.ilo"), "@/some/other\r\n#" + canon + "\r\n");
}

TEST_F(BsoTest, FlowLinesAndHostAddresses) {
  EXPECT_EQ(parse_flow_line("^/a/b\r\n"), (FlowLine{'^', "/a/b"}));
  EXPECT_EQ(parse_flow_line(" /a"), (FlowLine{std::nullopt, " /a"}));
  EXPECT_EQ(parse_flow_line("#"), (FlowLine{'#', ""}));
  EXPECT_EQ(parse_flow_line(""), (FlowLine{std::nullopt, ""}));

  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> want;
  };
  // A port counts when it follows the sole colon and is a number of at most 65535. Otherwise the
  // whole text is taken as the host and 24554 is added, which is why 70000 stays in the result.
  // The bracketed addresses come back unchanged, and a blank host gives no address.
  const Case cases[] = {
      {"  bbs.example.org  ", "bbs.example.org:24554"},
      {"bbs.example.org:24555", "bbs.example.org:24555"},
      {"bbs.example.org:+7", "bbs.example.org:+7"},
      {"bbs.example.org:70000", "bbs.example.org:70000:24554"},
      {"bbs.example.org:ab", "bbs.example.org:ab:24554"},
      {"bbs.example.org:-", "bbs.example.org:-:24554"},
      {"a:b:24555", "a:b:24555:24554"},
      {"[::1]:24555", "[::1]:24555"},
      {"[::1]", "[::1]"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    LinkConfig l;
    l.host = c.host;
    EXPECT_EQ(link_binkp_address(l), c.want) << (c.host ? *c.host : "(none)");
  }
}

TEST_F(BsoTest, OutboundFilesInSendingOrder) {
  auto mk = [&](const std::string& rel, std::string_view bytes = "data") {
    write(out(rel), bytes);
    return std::filesystem::canonical(out(rel)).string();
  };
  const std::string i_file = mk("i.bin"), c_file = mk("c.bin"), d_file = mk("d.bin"),
                    n_file = mk("n.bin"), h_file = mk("h.bin"), empty = mk("e.bin", ""),
                    bundle_empty = mk("z.su0", "");
  mk("00020003.iut", "ipkt");
  write(out("00020003.ilo"), "^" + i_file + "\r\n");
  mk("00020003.cut", "cpkt");
  // Just the first line yields a file: "!" and "~" lines, an empty path and a missing file are
  // passed over.
  write(out("00020003.clo"), c_file + "\n!" + n_file + "\n~" + n_file + "\n#\n" + "/no/such/file\n");
  mk("00020003.dut", "dpkt");
  // An empty file behind "#" is a bundle already sent and is skipped, while an empty one behind
  // "^" is still sent.
  write(out("00020003.dlo"), "-" + d_file + "\r\n#" + bundle_empty + "\r\n^" + empty + "\r\n");
  mk("00020003.out", "opkt");
  // c.bin was listed under crash already. The first listing wins, so it is not sent twice and
  // keeps its Keep action despite the "^" here.
  write(out("00020003.flo"), "@" + n_file + "\r\n" + "^" + c_file + "\r\n");
  mk("00020003.hut", "hpkt");
  write(out("00020003.hlo"), "#" + h_file + "\r\n");

  const auto files = bso_outbound_files(bso, link);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path.filename().string());
  // Flavours go immediate, crash, direct, normal, hold, and within each the packet file comes
  // before the flow file's entries.
  EXPECT_EQ(paths, (std::vector<std::string>{"00020003.iut", "i.bin", "00020003.cut", "c.bin",
                                              "00020003.dut", "d.bin", "e.bin", "00020003.out",
                                              "n.bin", "00020003.hut", "h.bin"}));
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f.name);
  EXPECT_EQ(names.size(), files.size());
  // A packet file goes out under a packet name, not as 00020003.iut, and belongs to no flow file.
  EXPECT_TRUE(is_packet_name(files[0].name));
  EXPECT_EQ(files[0].after_send, AfterSend::Delete);
  EXPECT_EQ(files[0].flow_file, std::nullopt);
  EXPECT_EQ(files[1].after_send, AfterSend::Delete);
  EXPECT_EQ(files[1].flow_file, out("00020003.ilo"));
  EXPECT_EQ(files[3].after_send, AfterSend::Keep);   // c.bin, listed first without directive
  EXPECT_EQ(files[5].after_send, AfterSend::Delete);  // "-"
  EXPECT_EQ(files[6].after_send, AfterSend::Delete);  // "^" on an empty file
  EXPECT_EQ(files[8].after_send, AfterSend::Keep);    // "@"
  EXPECT_EQ(files[10].after_send, AfterSend::Truncate);
  EXPECT_EQ(files[10].name, "h.bin");
}

TEST_F(BsoTest, MailTestLeavesHoldOut) {
  EXPECT_FALSE(bso_has_mail(bso, link));
  write(out("00020003.hut"), "x");
  // The line "x" names no existing file, so the listing below finds one file, the hold packet.
  write(out("00020003.hlo"), "x");
  EXPECT_FALSE(bso_has_mail(bso, link));
  EXPECT_EQ(bso_outbound_files(bso, link).size(), 1u);  // hold mail is still sent
  // bso_has_mail goes by the file being there, even when it is empty, while the listing wants
  // content.
  write(out("00020003.out"), "");
  EXPECT_TRUE(bso_has_mail(bso, link));
  EXPECT_EQ(bso_outbound_files(bso, link).size(), 1u);  // an empty packet file is not
  EXPECT_TRUE(fileio::exists(out("00020003.out")));
}

TEST_F(BsoTest, CleanUpAfterASession) {
  auto mk = [&](const std::string& rel, std::string_view bytes = "data") {
    write(out(rel), bytes);
    return std::filesystem::canonical(out(rel)).string();
  };
  const std::string pkt = mk("sent.pkt"), bundle = mk("b.su0"), keep = mk("keep.txt"),
                    again = mk("again.txt"), unsent = mk("unsent.pkt"),
                    empty_bundle = mk("e.su1", "");
  mk("00020003.out", "packet file");
  write(out("00020003.flo"), "^" + pkt + "\n#" + bundle + "\n" + keep + "\n@" + again + "\n^" +
                                 unsent + "\n#" + empty_bundle + "\n~" + keep + "\n!x\n#\n^/gone\n");
  auto files = bso_outbound_files(bso, link);
  ASSERT_EQ(files.size(), 6u);  // the packet file, then pkt, bundle, keep, again, unsent
  // Everything but unsent.pkt went out, as if the session had broken off before the last file.
  std::vector<OutboundFile> sent(files.begin(), files.begin() + 5);
  bso_after_session(bso, link, sent);
  EXPECT_FALSE(fileio::exists(out("00020003.out")));
  EXPECT_FALSE(fileio::exists(out("sent.pkt")));
  EXPECT_EQ(std::filesystem::file_size(out("b.su0")), 0u);
  EXPECT_EQ(slurp(out("keep.txt")), "data");
  // The "@" line stays although its file was sent, and the unsent one stays for the next try.
  // Lines for sent files, the emptied bundle, the missing file and the "~" and "!" entries are
  // gone.
  EXPECT_EQ(flow_text("00020003.flo"), "@" + again + "\r\n^" + unsent + "\r\n");

  // Next session: "@" is sent again; once everything went the flow file goes.
  files = bso_outbound_files(bso, link);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, again);
  bso_after_session(bso, link, {});
  EXPECT_EQ(flow_text("00020003.flo"), "@" + again + "\r\n^" + unsent + "\r\n");
  bso_after_session(bso, link, files);
  EXPECT_EQ(flow_text("00020003.flo"), "@" + again + "\r\n");
  EXPECT_EQ(bso_outbound_files(bso, link).size(), 1u);
  // With its file gone the "@" line is dead too. Nothing is left to list, so the flow file itself
  // is removed.
  std::filesystem::remove(out("again.txt"));
  bso_after_session(bso, link, {});
  EXPECT_FALSE(fileio::exists(out("00020003.flo")));
}

// One line that is not UTF-8 does not hide the rest of its flow file: it is
// passed over (and logged), the good files are sent, and it stays after the
// session, since it was not sent.
TEST_F(BsoTest, AFlowLineThatIsNotTextIsPassedOverAlone) {
  write(out("good.txt"), "data");
  write(out("also.txt"), "more");
  const std::string good = std::filesystem::canonical(out("good.txt")).string();
  const std::string also = std::filesystem::canonical(out("also.txt")).string();
  // A lone 0xE9 byte is not valid UTF-8. out("") ends in a slash, so the name can be joined on
  // directly.
  const std::string bad = "^" + out("").string() + "caf\xe9.txt";
  write(out("00020003.flo"), "^" + good + "\r\n" + bad + "\r\n" + also + "\r\n");
  const auto files = bso_outbound_files(bso, link);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, good);
  EXPECT_EQ(files[1].path, also);
  bso_after_session(bso, link, files);
  // A line whose file is missing is normally dropped, but this one could not be read, so its bytes
  // are kept unchanged. also.txt had no directive and is still on disk, ready to be attached again
  // below.
  EXPECT_EQ(flow_text("00020003.flo"), bad + "\r\n");
  // Attaching again still sees the good lines of such a file.
  bso_attach(bso, link, Flavour::Normal, '^', out("also.txt"));
  bso_attach(bso, link, Flavour::Normal, '^', out("also.txt"));
  EXPECT_EQ(flow_text("00020003.flo"), bad + "\r\n^" + also + "\r\n");
}

// A flow file that is there but does not read is not "nothing to send": each
// walk of the outbound logs which file and why and leaves it, the other
// flavours still go, and attaching to it is refused with its name rather
// than appended to blind.
TEST_F(BsoTest, AFlowFileThatDoesNotReadIsLoggedAndKept) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  // A folder and a link that points to itself both exist under the flow file's name but cannot be
  // read as a file, so "there but unreadable" must be told apart from "absent".
  const std::vector<Case> cases = {
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      {"a link to itself", [](const std::filesystem::path& p) { std::filesystem::create_symlink(p, p); }},
  };
  auto logger = ftn_logger(kLogBso);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(bso.outbound);
    write(out("crash.txt"), "data");
    const std::string crash = std::filesystem::canonical(out("crash.txt")).string();
    write(out("00020003.clo"), "^" + crash + "\r\n");
    const std::filesystem::path bad = out("00020003.flo");
    c.make(bad);

    std::ostringstream captured;
    const auto old_sinks = logger->sinks();
    logger->sinks() = {std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)};
    const auto files = bso_outbound_files(bso, link);
    bso_after_session(bso, link, files);
    const std::string attach_error = error_text([&] { bso_attach(bso, link, Flavour::Normal, '^', out("crash.txt")); });
    logger->flush();
    // Restored before the first ASSERT, which could leave the test while the logger still pointed
    // at captured.
    logger->sinks() = old_sinks;

    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, crash);
    EXPECT_FALSE(fileio::exists(out("00020003.clo")));  // the crash flow went out and is done
    std::error_code ec;
    // symlink_status looks at the link itself; following a link that points to itself would fail.
    EXPECT_TRUE(std::filesystem::symlink_status(bad, ec).type() != std::filesystem::file_type::not_found);
    const std::string log = captured.str();
    const std::string named = "I/O error: flow file " + bad.string() + ": ";
    EXPECT_NE(log.find(named), std::string::npos) << log;
    EXPECT_NE(log.find("kept for the next session"), std::string::npos) << log;
    EXPECT_NE(attach_error.find(named), std::string::npos) << attach_error;
  }
}

TEST_F(BsoTest, TruncatedFileThatVanishedComesBackEmpty) {
  // Neither the bundle nor its flow file is on disk here. Emptying a missing file creates it with
  // no content instead of failing.
  OutboundFile f{out("gone.su0"), "gone.su0", out("00020003.flo"), AfterSend::Truncate};
  std::filesystem::create_directories(bso.outbound);
  bso_after_session(bso, link, {f});
  EXPECT_EQ(std::filesystem::file_size(out("gone.su0")), 0u);
}
