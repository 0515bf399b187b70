// The terminal's connection lent to the transfer library.
#include <gtest/gtest.h>

#include "tests/support/term_support.hpp"
#include "files/xfer_session.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using namespace std::chrono_literals;

namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(TermXferStream, HeldInputFirstAndOutputBeforeEveryWait) {
  TermRig rig({{50ms, "from the wire"}});
  rig.term->input = {'k', 'e', 'y'};
  TermXferStream link(*rig.term);
  auto steps = [&]() -> boost::asio::awaitable<void> {
    co_await link.write(bytes("header"), link.now() + 10s);
    co_await link.flush(link.now() + 10s);
    // Gathered, not yet sent; a poll does not send it either.
    EXPECT_EQ(rig.log->written, "");
    uint8_t buf[64];
    xfer::IoResult held = link.poll(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), held.bytes), "key");
    xfer::IoResult none = link.poll(buf);
    EXPECT_EQ(none.ec, std::errc::operation_would_block);
    EXPECT_EQ(rig.log->written, "");
    // Waiting for the answer sends the header first.
    xfer::IoResult got = co_await link.read_some(buf, link.now() + 10s);
    EXPECT_EQ(rig.log->written, "header");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.bytes), "from the wire");
    xfer::IoResult late = co_await link.read_some(buf, link.now() + 1s);
    EXPECT_EQ(late.ec, std::errc::timed_out);
    // A large write goes out at once; the rest at the end.
    co_await link.write(std::span<const uint8_t>(std::vector<uint8_t>(40000, 'x')), link.now() + 10s);
    EXPECT_EQ(rig.log->written.size(), 6u + 40000u);
    // A sender going back drops what is gathered and not yet sent.
    co_await link.write(bytes("stale"), link.now() + 10s);
    link.discard_unsent();
    co_await link.write(bytes("OO"), link.now() + 10s);
    co_await link.finish();
    EXPECT_TRUE(rig.log->written.ends_with("xOO"));
  };
  rig.run(steps());
}

TEST(TermXferStream, SettlingDropsWhatTheProgramSentAfterwards) {
  TermRig rig({{100ms, "\x18\x18OO"}, {100ms, "more"}, {2000ms, "typed later"}});
  rig.term->input = {'z'};
  rig.run(settle_after_transfer(*rig.term));
  EXPECT_TRUE(rig.term->input.empty());
  auto key = [&]() -> boost::asio::awaitable<Key> { co_return co_await term_get_key(*rig.term); };
  EXPECT_EQ(rig.run(key()), Key::character('t'));
}
