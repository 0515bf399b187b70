// The ends of calls written in batches: each caller resumes once its own
// end is in, a crowd larger than one batch is written whole and once, and
// what is still queued when the server stops is written before it goes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "server/call_ends.hpp"
#include "tests/support/db_fixture.hpp"
#include "db/callers.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DbTest;
using testing::query_int;

class CallEndsTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    user = create_user(db, "Bob", "secret1", 20, 60);
  }
  // A call of Bob's on `node`, recorded as the log-on does, and its end.
  CallEnd call_on(int64_t node, int64_t minutes) {
    CallEnd e;
    e.node = node;
    e.call = record_call(db, user, node, "Telnet", "10.0.0.5");
    e.minutes = minutes;
    e.before = user;
    e.after = user;
    e.alias = "Bob";
    return e;
  }
  int64_t logged_off(int64_t call) {
    return query_int(db, "SELECT logoff FROM callers WHERE id=" + std::to_string(call));
  }
  int64_t log_lines(const std::string& text) {
    return query_int(db, "SELECT COUNT(*) FROM log WHERE text='" + text + "'");
  }
  User user;
};

TEST_F(CallEndsTest, WhatIsQueuedAtTheStopIsWritten) {
  struct Way {
    const char* name;
    std::function<void(std::shared_ptr<CallEndWriter>&)> stop;
  };
  const Way ways[] = {
      {"flushed at the stop", [](auto& w) { w->flush(); }},
      {"the server gone", [](auto& w) { w.reset(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    auto writer = std::make_shared<CallEndWriter>(db);
    std::vector<int64_t> calls;
    std::vector<Receiver<bool>> told;
    bool first = true;
    for (int64_t node = 1; node <= 3; ++node) {
      CallEnd e = call_on(node, 2);
      calls.push_back(e.call);
      auto [tx, rx] = make_channel<bool>();
      told.push_back(std::move(rx));
      // Only the first is to start a job; none is started here, as when
      // the runtime stops before the job runs.
      EXPECT_EQ(writer->queue(std::move(e), std::move(tx)), first);
      first = false;
    }
    for (int64_t call : calls) ASSERT_EQ(logged_off(call), 0);
    way.stop(writer);
    for (int64_t call : calls) EXPECT_EQ(logged_off(call), now_unix()) << call;
    for (auto& rx : told) EXPECT_EQ(rx.try_receive(), true);
    if (writer) {
      EXPECT_EQ(writer->queued(), 0u);
    }
  }
  EXPECT_EQ(log_lines("Bob logged off"), 6);
  EXPECT_EQ(user_by_id(db, user.id)->minutes_today, 12);
}

TEST_F(CallEndsTest, ACrowdHangingUpIsWrittenWholeAndEachResumesAfterItsOwn) {
  // More than two batches at once.
  const int crowd = int(2 * CallEndWriter::kBatch + 17);
  std::vector<CallEnd> ends;
  for (int i = 0; i < crowd; ++i) ends.push_back(call_on(i % 50 + 1, 1));
  auto writer = std::make_shared<CallEndWriter>(db);

  asio::io_context io;
  std::mutex m;
  std::condition_variable cv;
  int resumed = 0;
  int seen_written = 0;
  auto one = [&](CallEnd e) -> asio::awaitable<void> {
    const int64_t call = e.call;
    co_await writer->write(std::move(e));
    const bool in = logged_off(call) != 0;
    std::lock_guard lk(m);
    ++resumed;
    if (in) ++seen_written;
    cv.notify_all();
  };
  for (CallEnd& e : ends) asio::co_spawn(io, one(std::move(e)), asio::detached);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return resumed == crowd; })) << resumed << " of " << crowd;
  }
  work.reset();
  runner.join();

  EXPECT_EQ(seen_written, crowd);
  EXPECT_EQ(writer->queued(), 0u);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM callers WHERE logoff=0"), 0);
  EXPECT_EQ(log_lines("Bob logged off"), crowd);
  EXPECT_EQ(user_by_id(db, user.id)->minutes_today, crowd);
  // The writer is free again: the next end starts a job of its own.
  auto [tx, rx] = make_channel<bool>();
  EXPECT_TRUE(writer->queue(call_on(1, 0), std::move(tx)));
}

}  // namespace
}  // namespace kestrove
