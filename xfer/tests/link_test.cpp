// The byte link: reads against deadlines, CAN counting, writes and the
// cancel sequence; the error texts.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace xfer::test {
namespace {

using boost::asio::awaitable;

TEST(XferErrorText, PrintsKindColonAndText) {
  const std::vector<std::pair<XferError, std::string>> cases = {
      {XferError::io("No such file or directory"), "I/O error: No such file or directory"},
      {XferError::timed_out(), "timed out"},
      {XferError::cancelled(), "cancelled by the other side"},
      {XferError::closed(), "connection closed"},
      {XferError::too_many_errors(), "too many errors"},
      {XferError::too_big(), "upload size limit exceeded"},
      {XferError::protocol("ZCOMMAND refused"), "protocol error: ZCOMMAND refused"},
      {XferError::invalid_request("/x is not a file"), "invalid request: /x is not a file"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(std::string(e.what()), text);
}

TEST(XferLinkRead, EndOfStreamIsConnectionClosed) {
  SimStream s;
  s.close_after_inbox();
  XferLink link(s, XferOptions{});
  auto err = error_of([&] { run(link.read_byte(link.deadline())); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), XferErrorKind::Closed);
}

TEST(XferLinkRead, WaitsUntilTheDeadlineThenTimesOut) {
  SimStream s;
  s.deliver("x", 15s);
  XferLink link(s, XferOptions{});
  auto err = error_of([&] { run(link.read_byte(link.deadline())); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), XferErrorKind::TimedOut);
  EXPECT_EQ(s.elapsed(), 10s);
  // Data already there is read even when the deadline has passed.
  s.deliver("y");
  EXPECT_EQ(run(link.read_byte(link.now() - 1s)), 'y');
}

TEST(XferLinkRead, FiveCansInARowCancelWhenCounting) {
  SimStream s;
  s.deliver(Bytes{CAN, CAN, CAN, CAN, 'a', CAN, CAN, CAN, CAN, CAN, 'b'});
  XferLink link(s, XferOptions{});
  link.set_can_limit(5);
  auto read = [&] { return run(link.read_byte(link.deadline())); };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read(), CAN);
  EXPECT_EQ(read(), 'a');
  EXPECT_EQ(link.can_count(), 0);
  for (int i = 0; i < 4; ++i) read();
  auto err = error_of(read);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), XferErrorKind::Cancelled);
}

TEST(XferLinkRead, CansAreOrdinaryBytesWithoutALimit) {
  SimStream s;
  s.deliver(Bytes(8, CAN));
  XferLink link(s, XferOptions{});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(run(link.read_byte(link.deadline())), CAN);
}

TEST(XferLinkRead, UnreadGivesTheByteBackAndUndoesItsCount) {
  SimStream s;
  s.deliver(Bytes{CAN, CAN, 'z'});
  XferLink link(s, XferOptions{});
  link.set_can_limit(5);
  run(link.read_byte(link.deadline()));
  run(link.read_byte(link.deadline()));
  EXPECT_EQ(link.can_count(), 2);
  link.unread_byte();
  EXPECT_EQ(link.can_count(), 1);
  EXPECT_EQ(run(link.read_byte(link.deadline())), CAN);
  EXPECT_EQ(run(link.read_byte(link.deadline())), 'z');
  link.unread_byte();
  EXPECT_EQ(link.can_count(), 0);
  EXPECT_EQ(link.peek_now(), std::optional<std::uint8_t>('z'));
}

TEST(XferLinkPeek, NeverWaits) {
  SimStream s;
  s.deliver("q", 1s);
  XferLink link(s, XferOptions{});
  EXPECT_FALSE(link.peek_now());
  EXPECT_EQ(s.elapsed(), Duration::zero());
  s.close_after_inbox();
  run(link.read_byte(link.deadline()));
  auto err = error_of([&] { link.peek_now(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), XferErrorKind::Closed);
}

TEST(XferLinkWrite, StalledWriteTimesOutAfterSixTimesTheTimeout) {
  for (auto [timeout, limit] : {std::pair{Duration(10s), Duration(60s)},
                                std::pair{Duration(200ms), Duration(6s)}}) {
    SimStream s;
    s.stall_writes();
    XferOptions o;
    o.timeout = timeout;
    XferLink link(s, o);
    Bytes b{1, 2, 3};
    auto err = error_of([&] { run(link.write_all(b)); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), XferErrorKind::TimedOut);
    EXPECT_EQ(s.elapsed(), limit);
  }
}

TEST(XferLinkCancel, WritesEightCansAndEightBackspacesAndNeverFails) {
  SimStream s;
  XferLink link(s, XferOptions{});
  run(link.cancel());
  Bytes want(8, CAN);
  want.insert(want.end(), 8, 0x08);
  EXPECT_EQ(s.all_written(), want);

  SimStream stalled;
  stalled.stall_writes();
  XferLink link2(stalled, XferOptions{});
  EXPECT_NO_THROW(run(link2.cancel()));
  EXPECT_EQ(stalled.elapsed(), 2s);
}

}  // namespace
}  // namespace xfer::test
