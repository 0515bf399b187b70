#include "server/filter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/fake_time.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Matching ---------------------------------------------------------------

struct CanCase {
  std::string list;
  std::string value;
  bool want;
};

TEST(CanList, EntriesMatchValues) {
  const CanCase cases[] = {
      // IPv4 ranges.
      {"10.1.2.0/24", "10.1.2.7", true},
      {"10.1.2.0/24", "10.1.3.7", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/99", "10.1.2.4", false},
      {"10.1.2.0/+24", "10.1.2.200", true},
      {" 10.1.2.0 / 24 ", "10.1.2.1", true},
      {"10.0.0.0/8", "::ffff:10.9.8.7", true},  // a mapped address is its IPv4 address
      {"0.0.0.0/0", "2001:db8::1", false},       // IPv6 never matches a range
      {"0.0.0.0/0", "host.example", false},
      // Malformed ranges are plain entries.
      {"10.0.0.0/x", "10.0.0.1", false},
      {"10.0.0.0/x", "10.0.0.0/x", true},
      {"10.0.0.0/4294967296", "10.0.0.1", false},
      {"010.0.0.0/8", "10.0.0.1", false},
      // IPv6 and other plain entries: exact, case ignored.
      {"2001:db8::1", "2001:DB8::1", true},
      {"2001:db8::1", "2001:db8::12", false},
      {"2001:db8::*", "2001:db8::12", true},
      {"guest", "guest", true},
      {"guest", "GUEST", true},
      {"guest", "guest7", false},
      // Prefixes, contents and wildcards.
      {"~admin", "SysAdmin", true},
      {"^guest", "Guest7", true},
      {"^guest", "myguest", false},
      {"a*b?c", "aXYZbQc", true},
      {"a*b?c", "abc", false},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "", false},
      {"*.example.com", "dial.example.com", true},
      {"*.example.com", "example.com", false},
      // Negation.
      {"!*.com", "mail.example.org", true},
      {"!*.com", "mail.example.com", false},
      // Comments, blank lines and tabs.
      {"1.2.3.4\t; too many failed logins 2026-01-02 03:04", "1.2.3.4", true},
      {"; 1.2.3.4\n\n   \n", "1.2.3.4", false},
      {" ; 1.2.3.4", "1.2.3.4", false},
      {"\tbob", "bob", true},  // the line is trimmed before the tab is looked for
      {"first\r\nbob\r\n", "bob", true},
      {"x\n  bob  \t comment\n", "bob", true},
      {"\xE3\x80\x80" "bob\xE3\x80\x80\n", "bob", true},  // Unicode white space is trimmed too
      {"b\xC3\xA9\n", "b\xC3\xA9", true},
      // Only A-Z fold.
      {"\xC3\x89", "\xC3\xA9", false},
      {"\xC3\x89", "\xC3\x89", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_text_contains(c.list, c.value), c.want) << "list: " << c.list << " value: " << c.value;
}

TEST(CanList, ManyStarsStayFast) {
  std::string pat;
  for (int i = 0; i < 200; ++i) pat += "*a";
  pat += "*b";
  std::string text(20000, 'a');
  auto start = kestrove::testing::process_cpu_time();
  EXPECT_FALSE(can_glob_match(pat, text));
  EXPECT_TRUE(can_glob_match(pat, text + "b"));
  EXPECT_FALSE(can_glob_match(std::string(5000, '*') + "?x", std::string(5000, 'y')));
  EXPECT_LT(kestrove::testing::process_cpu_time() - start, 2s);
}

// A BBS folder with screens and text folders.
class FilterFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir();
    fs::create_directories(dir / "screens");
    fs::create_directories(dir / "text");
    cfg.home = dir;
    clock = std::make_shared<ManualClock>(1772422200);
    set_clock(clock);
  }
  void TearDown() override {
    set_clock(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir;
  Config cfg;
  std::shared_ptr<ManualClock> clock;
  testing::FixedZone zone{"UTC0"};
};

TEST_F(FilterFolder, ScreensCopyWinsAndNamesIgnoreCase) {
  EXPECT_EQ(can_list_path(cfg, "ip"), std::nullopt);
  EXPECT_FALSE(can_list_contains(cfg, "ip", "1.2.3.4"));
  write(dir / "text" / "ip.can", "1.2.3.4\n");
  EXPECT_EQ(can_list_path(cfg, "ip"), dir / "text" / "ip.can");
  EXPECT_TRUE(can_list_contains(cfg, "ip", "1.2.3.4"));
  write(dir / "screens" / "IP.CAN", "5.6.7.8\n");
  EXPECT_EQ(can_list_path(cfg, "ip"), dir / "screens" / "IP.CAN");
  EXPECT_FALSE(can_list_contains(cfg, "ip", "1.2.3.4"));
  EXPECT_TRUE(can_list_contains(cfg, "ip", "5.6.7.8"));
  write(dir / "screens" / "ip.can", "9.9.9.9\n");
  EXPECT_EQ(can_list_path(cfg, "ip"), dir / "screens" / "ip.can");
}

TEST_F(FilterFolder, AnEditCountsAtTheNextQuestionAndADeletedListRefusesNothing) {
  // The lists are kept while unchanged: an edit of the same size straight
  // after a question must still be seen by the next.
  write(dir / "screens" / "name.can", "alice\n");
  EXPECT_TRUE(can_list_contains(cfg, "name", "alice"));
  write(dir / "screens" / "name.can", "carol\n");
  EXPECT_FALSE(can_list_contains(cfg, "name", "alice"));
  EXPECT_TRUE(can_list_contains(cfg, "name", "carol"));
  fs::remove(dir / "screens" / "name.can");
  EXPECT_FALSE(can_list_contains(cfg, "name", "carol"));
}

TEST_F(FilterFolder, UnreadableOrOddFilesAreEmptyLists) {
  fs::create_directories(dir / "screens" / "name.can");  // a folder, not a file
  EXPECT_FALSE(can_list_contains(cfg, "name", "bob"));
  write(dir / "screens" / "subject.can", "bad\xFF" "word\nspam\n");
  EXPECT_TRUE(can_list_contains(cfg, "subject", "SPAM"));
  EXPECT_TRUE(can_list_contains(cfg, "subject", "bad\xEF\xBF\xBDword"));
}

TEST(FilterAddr, AddressesTakeOneForm) {
  EXPECT_EQ(filter_addr_text("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(filter_addr_text("::FFFF:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(filter_addr_text("[::ffff:127.0.0.1]"), "127.0.0.1");
  EXPECT_EQ(filter_addr_text("2001:DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(filter_addr_text(" 192.0.2.5 "), "192.0.2.5");
  EXPECT_EQ(filter_addr_text("not an address"), "not an address");
  EXPECT_TRUE(filter_is_loopback("127.5.5.5"));
  EXPECT_TRUE(filter_is_loopback("::1"));
  EXPECT_TRUE(filter_is_loopback(filter_addr_text("::ffff:127.0.0.1")));
  EXPECT_FALSE(filter_is_loopback("128.0.0.1"));
}

// ---- The connection filter ----------------------------------------------------

}  // namespace

// Beside BlockedAddr, where GoogleTest's printer looks for it (inside the
// unnamed namespace it was never found, and failures printed raw bytes).
void PrintTo(const BlockedAddr& b, std::ostream* os) { *os << b.addr << " " << b.minutes_left << " min"; }

namespace {

const FilterVerdict kAllow = FilterVerdict::allow();
const FilterVerdict kDrop = FilterVerdict::drop();
const FilterVerdict kTooMany = FilterVerdict::refuse("toomany");

TEST_F(FilterFolder, ConnectionLimitRefusesThenDropsUntilTheBlockEnds) {
  AddrTable t;
  cfg.main.security.max_connects_per_minute = 10;
  cfg.main.security.block_minutes = 60;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.5"), kAllow) << i;
  EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.5"), kTooMany);
  clock->advance(59min);
  EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.5"), kDrop);
  EXPECT_EQ(filter_check_connection(t, cfg, "::ffff:203.0.113.5"), kDrop);  // the same address
  EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.6"), kAllow);
  clock->advance(1min);
  EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.5"), kAllow);
  // Connections spread over more than a minute never add up.
  for (int i = 0; i < 30; ++i) {
    clock->advance(7s);
    EXPECT_EQ(filter_check_connection(t, cfg, "198.51.100.1"), kAllow) << i;
  }
  // Loopback is never limited.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(filter_check_connection(t, cfg, "127.0.0.1"), kAllow);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(filter_check_connection(t, cfg, "::ffff:127.0.0.1"), kAllow);
}

TEST_F(FilterFolder, NoLimitStillRecordsConnections) {
  AddrTable t;
  cfg.main.security.max_connects_per_minute = 0;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kAllow);
  auto lk = t.lock();
  EXPECT_EQ(addr_table_entry(t, "192.0.2.1").connections.size(), 100u);
}

TEST_F(FilterFolder, ListsComeFirst) {
  AddrTable t;
  write(dir / "screens" / "ip.can", "192.0.2.0/24\n");
  write(dir / "screens" / "ip-silent.can", "127.0.0.1\n198.51.100.7\n");
  write(dir / "screens" / "host.can", "*.bad.example\n");
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.9"), FilterVerdict::refuse("badip"));
  EXPECT_EQ(filter_check_connection(t, cfg, "::ffff:192.0.2.9"), FilterVerdict::refuse("badip"));
  EXPECT_EQ(filter_check_connection(t, cfg, "127.0.0.1"), kDrop);
  EXPECT_EQ(filter_check_connection(t, cfg, "::ffff:198.51.100.7"), kDrop);
  EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.1", "dial.bad.example"),
            FilterVerdict::refuse("badhost"));
  EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.1", "ok.example"), kAllow);
  // A blocked address on the "ip" list is refused for the list's reason.
  cfg.main.security.max_login_failures = 1;
  write(dir / "screens" / "ip.can", "");
  EXPECT_TRUE(filter_note_failed_login(t, cfg, "203.0.113.2"));
  EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.2"), kDrop);
  write(dir / "screens" / "ip.can", "203.0.113.2\n");
  EXPECT_EQ(filter_check_connection(t, cfg, "203.0.113.2"), FilterVerdict::refuse("badip"));
}

TEST_F(FilterFolder, LockOutAfterTheExactNumberOfFailures) {
  AddrTable t;
  cfg.main.security.max_login_failures = 5;
  cfg.main.security.failure_window_minutes = 10;
  cfg.main.security.block_minutes = 60;
  // Four failures, then a fifth eleven minutes after the first: no block.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(filter_note_failed_login(t, cfg, "192.0.2.1"));
    clock->advance(1min);
  }
  clock->advance(7min);  // eleven minutes after the first
  EXPECT_FALSE(filter_note_failed_login(t, cfg, "192.0.2.1"));
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kAllow);

  // Five within the window: the fifth blocks.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(filter_note_failed_login(t, cfg, "192.0.2.2"));
  EXPECT_TRUE(filter_note_failed_login(t, cfg, "::ffff:192.0.2.2"));
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.2"), kDrop);
  EXPECT_EQ(filter_list_blocked(t), (std::vector<BlockedAddr>{{"192.0.2.2", 61}}));
  // Loopback and a switched-off lock-out never block.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(filter_note_failed_login(t, cfg, "127.0.0.1"));
  cfg.main.security.max_login_failures = 0;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(filter_note_failed_login(t, cfg, "192.0.2.3"));
  EXPECT_EQ(filter_list_blocked(t).size(), 1u);
}

TEST_F(FilterFolder, BlockedListShowsMinutesLeftAndForgetsExpiredBlocks) {
  AddrTable t;
  cfg.main.security.max_login_failures = 1;
  cfg.main.security.block_minutes = 2;
  EXPECT_TRUE(filter_note_failed_login(t, cfg, "192.0.2.1"));
  EXPECT_EQ(filter_list_blocked(t), (std::vector<BlockedAddr>{{"192.0.2.1", 3}}));  // 120 s
  clock->advance(1s);
  EXPECT_EQ(filter_list_blocked(t), (std::vector<BlockedAddr>{{"192.0.2.1", 2}}));  // 119 s
  clock->advance(89s);
  EXPECT_EQ(filter_list_blocked(t), (std::vector<BlockedAddr>{{"192.0.2.1", 1}}));  // 30 s
  clock->advance(30s);
  EXPECT_TRUE(filter_list_blocked(t).empty());
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kAllow);
}

TEST_F(FilterFolder, UnblockLetsTheNextConnectionInAndRestartsTheCount) {
  AddrTable t;
  cfg.main.security.max_login_failures = 3;
  cfg.main.security.max_connects_per_minute = 5;
  filter_unblock(t, "192.0.2.9");  // never seen: nothing happens
  EXPECT_EQ(t.size(), 0u);

  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kAllow);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(filter_note_failed_login(t, cfg, "192.0.2.1"));
  EXPECT_TRUE(filter_note_failed_login(t, cfg, "192.0.2.1"));
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kDrop);
  filter_unblock(t, "::ffff:192.0.2.1");
  EXPECT_TRUE(filter_list_blocked(t).empty());
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kAllow);
  // The failure count starts afresh; the connection times stay (2 so far).
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(filter_note_failed_login(t, cfg, "192.0.2.1"));
  EXPECT_TRUE(filter_note_failed_login(t, cfg, "192.0.2.1"));
  filter_unblock(t, "192.0.2.1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kAllow) << i;
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kTooMany);

  // A block for too many connections, lifted within the minute, lets the
  // next connection in rather than falling again at once.
  filter_unblock(t, "192.0.2.1");
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kAllow);
}

TEST_F(FilterFolder, PermanentBlockIsWrittenToTheIpList) {
  AddrTable t;
  cfg.main.security.max_login_failures = 1;
  cfg.main.security.block_permanently = true;
  // No list anywhere: one is made in the screens folder.
  EXPECT_TRUE(filter_note_failed_login(t, cfg, "::ffff:192.0.2.1"));
  EXPECT_EQ(read(dir / "screens" / "ip.can"), "192.0.2.1\t; too many failed logins 2026-03-02 03:30\n");
  EXPECT_TRUE(can_list_contains(cfg, "ip", "192.0.2.1"));
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), FilterVerdict::refuse("badip"));

  // Only the text folder has it: the screens folder gets a copy plus the line.
  fs::remove(dir / "screens" / "ip.can");
  write(dir / "text" / "ip.can", "10.0.0.1");  // no line feed at the end
  EXPECT_TRUE(filter_note_failed_login(t, cfg, "2001:db8::5"));
  EXPECT_EQ(read(dir / "text" / "ip.can"), "10.0.0.1");
  EXPECT_EQ(read(dir / "screens" / "ip.can"),
            "10.0.0.1\n2001:db8::5\t; too many failed logins 2026-03-02 03:30\n");
  EXPECT_TRUE(can_list_contains(cfg, "ip", "10.0.0.1"));
  EXPECT_TRUE(can_list_contains(cfg, "ip", "2001:db8::5"));

  // A sysop's IP.CAN in the screens folder is the one appended to.
  fs::remove(dir / "screens" / "ip.can");
  write(dir / "screens" / "IP.CAN", "10.0.0.2\n");
  EXPECT_TRUE(filter_note_failed_login(t, cfg, "192.0.2.3"));
  EXPECT_FALSE(fs::exists(dir / "screens" / "ip.can"));
  EXPECT_EQ(read(dir / "screens" / "IP.CAN"), "10.0.0.2\n192.0.2.3\t; too many failed logins 2026-03-02 03:30\n");
}

TEST_F(FilterFolder, ManyThreadsFailingFromOneAddressGiveOneBlock) {
  AddrTable t;
  cfg.main.security.max_login_failures = 5;
  cfg.main.security.block_permanently = true;
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> blocks{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int j = 0; j < kEach; ++j) blocks += filter_note_failed_login(t, cfg, "198.51.100.20");
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(blocks.load(), 1);
  EXPECT_EQ(read(dir / "screens" / "ip.can"), "198.51.100.20\t; too many failed logins 2026-03-02 03:30\n");
  EXPECT_EQ(filter_list_blocked(t).size(), 1u);
}

TEST_F(FilterFolder, ForgottenAddressesArePruned) {
  AddrTable t;
  cfg.main.security.max_connects_per_minute = 10;
  cfg.main.security.max_login_failures = 3;
  // One blocked address that must survive every sweep while its block lasts.
  for (int i = 0; i < 3; ++i) filter_note_failed_login(t, cfg, "192.0.2.1");
  for (int i = 0; i < 6000; ++i) {
    std::string addr = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                       std::to_string(i % 256);
    filter_check_connection(t, cfg, addr);
    clock->advance(35ms);  // 210 s in all; a minute holds about 1,700 addresses
  }
  // At most two minutes' worth are held between sweeps, never all 6,000.
  EXPECT_LT(t.size(), 3500u);
  clock->advance(2min);
  filter_check_connection(t, cfg, "203.0.113.1");
  EXPECT_EQ(t.size(), 2u);  // the blocked address and the newest one
  EXPECT_EQ(filter_check_connection(t, cfg, "192.0.2.1"), kDrop);
}

}  // namespace
}  // namespace kestrove
