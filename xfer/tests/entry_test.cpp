// The entry points: request checks, and when the other side is told to stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace xfer::test {
namespace {

Bytes cancel_sequence() {
  // Eight CANs, then eight backspaces. (Made whole: g++ 12 misreports an
  // insert at the end of this short vector as reading out of bounds.)
  Bytes c(16, 0x08);
  std::fill_n(c.begin(), 8, CAN);
  return c;
}

std::optional<XferError> send_error(SimStream& s, std::vector<fs::path> files, XferProtocol p,
                                    XferOptions o = {}) {
  return error_of([&] { run(xfer_send(files, {}, s, o, p)); });
}

TEST(XferSend, RefusesFoldersLinksAndMissingFilesBeforeWriting) {
  TempDir d;
  write_file(d / "real", Bytes{1});
  fs::create_symlink(d / "real", d / "link");
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {d.path(), "invalid request: " + d.path().string() + " is not a file"},
      {d / "link", "invalid request: " + (d / "link").string() + " is not a file"},
      {d / "missing", "I/O error: No such file or directory"},
  };
  for (const auto& c : cases)
    for (auto p : {XferProtocol::Zmodem, XferProtocol::Xmodem}) {
      SimStream s;
      auto err = send_error(s, {d / "real", c.path}, p);
      ASSERT_TRUE(err);
      EXPECT_EQ(std::string(err->what()), c.error);
      EXPECT_TRUE(s.writes.empty());
    }
}

TEST(XferSend, XmodemTakesExactlyOneFile) {
  TempDir d;
  write_file(d / "a", Bytes{1});
  write_file(d / "b", Bytes{2});
  for (auto files : {std::vector<fs::path>{}, std::vector<fs::path>{d / "a", d / "b"}})
    for (auto p : {XferProtocol::Xmodem, XferProtocol::Xmodem1k}) {
      SimStream s;
      auto err = send_error(s, files, p);
      ASSERT_TRUE(err);
      EXPECT_EQ(std::string(err->what()), "invalid request: Xmodem sends exactly one file");
      ASSERT_EQ(s.writes.size(), 1u);
      EXPECT_EQ(s.writes[0].bytes, cancel_sequence());
    }
}

TEST(XferEntries, CancelSequenceOnlyWhenTheOtherSideIsStillThere) {
  TempDir d;
  write_file(d / "a", Bytes{1});
  // Timed out: told to stop.
  {
    SimStream s;
    auto err = send_error(s, {d / "a"}, XferProtocol::Ymodem);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), XferErrorKind::TimedOut);
    EXPECT_EQ(s.writes.back().bytes, cancel_sequence());
  }
  // Connection closed: nothing more is written.
  {
    SimStream s;
    s.close_after_inbox();
    auto err = error_of([&] { run(xfer_receive(d.path(), {}, 100, s, XferOptions{}, XferProtocol::Zmodem)); });
    ASSERT_TRUE(err);
    EXPECT_EQ(std::string(err->what()), "connection closed");
    ASSERT_EQ(s.writes.size(), 1u);  // only the first ZRINIT
  }
  // Cancelled by the other side: nothing more either.
  {
    SimStream s;
    s.deliver(Bytes{CAN, CAN});
    auto err = send_error(s, {d / "a"}, XferProtocol::Xmodem);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), XferErrorKind::Cancelled);
    EXPECT_TRUE(s.writes.empty());
  }
}

TEST(XferEntries, ProgressReportsNameSizeAndBytes) {
  TempDir d;
  write_file(d / "p.bin", Bytes(300, 'p'));
  SimStream s;
  s.deliver(Bytes{'C'});
  s.on_write = [](SimStream& st, const Bytes&) { st.deliver(Bytes{0x06}); };
  std::vector<XferProgress> reports;
  run(xfer_send({d / "p.bin"}, [&](XferProgress p) { reports.push_back(p); }, s, XferOptions{},
                XferProtocol::Xmodem));
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].name, "p.bin");
  EXPECT_EQ(reports[0].size, std::optional<std::uint64_t>(300));
  EXPECT_EQ(reports[0].bytes, 0u);
  EXPECT_EQ(reports[3].bytes, 300u);
}

}  // namespace
}  // namespace xfer::test
