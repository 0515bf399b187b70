// The loop checks: a database guard or a whole-file read on a thread that
// runs a runtime's loop fails while the checks are on, and only there.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <fstream>
#include <functional>
#include <vector>
#include <string>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/offloop.hpp"
#include "base/runtime.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

using boost::asio::awaitable;

// Restores the switch the suite runs with.
struct ChecksSwitch {
  bool was = loop_checks();
  explicit ChecksSwitch(bool on) { set_loop_checks(on); }
  ~ChecksSwitch() { set_loop_checks(was); }
};

class LoopChecks : public testing::DbTest {
 protected:
  // What the job threw on a loop thread of a runtime, empty when nothing.
  template <class F>
  std::string on_loop(F job) {
    Runtime rt(1);
    return rt.block_on([](F job) -> awaitable<std::string> {
      EXPECT_TRUE(on_loop_thread());
      try {
        job();
      } catch (const Error& e) {
        co_return e.joined();
      }
      co_return std::string();
    }(std::move(job)));
  }
  // The same job awaited on the blocking pool from the loop.
  template <class F>
  std::string off_loop(F job) {
    Runtime rt(1);
    return rt.block_on([](F job) -> awaitable<std::string> {
      auto wrapped = [job] {
        EXPECT_FALSE(on_loop_thread());
        try {
          job();
        } catch (const Error& e) {
          return e.joined();
        }
        return std::string();
      };
      co_return co_await run_blocking(std::move(wrapped));
    }(std::move(job)));
  }
};

TEST_F(LoopChecks, GuardsAndFileReadsFailOnALoopThreadOnlyWithTheChecksOn) {
  const auto file = dir / "note.txt";
  std::ofstream(file) << "text\n";
  struct Case {
    const char* what;
    std::function<void()> job;
    std::string message;
  };
  Db d = db;
  const std::vector<Case> cases = {
      {"write guard", [d] { DbGuard g(d); },
       "taking the database's write lock on a loop thread: it blocks every connection of the loop; "
       "await it with db_call or run_blocking"},
      {"read guard", [d] { DbReadGuard g(d); },
       "taking a database read connection on a loop thread: it blocks every connection of the loop; "
       "await it with db_call or run_blocking"},
      {"file read", [file] { (void)read_whole_file(file); },
       "reading " + file.string() +
           " on a loop thread: it blocks every connection of the loop; await it with db_call or run_blocking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ChecksSwitch on(true);
      EXPECT_EQ(on_loop(c.job), c.message);
      EXPECT_EQ(off_loop(c.job), "");
      // This thread runs no loop.
      EXPECT_FALSE(on_loop_thread());
      EXPECT_NO_THROW(c.job());
    }
    ChecksSwitch off(false);
    EXPECT_EQ(on_loop(c.job), "");
  }
}

}  // namespace
}  // namespace kestrove
