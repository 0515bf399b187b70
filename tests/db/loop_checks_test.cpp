// The loop checks: a database guard, a whole-file read, a screen or menu
// script lookup, a file or folder looked for in any case, a folder listing,
// a file written whole, writing drop files or a failed log-on that may write
// the address list, on a thread that runs a runtime's loop, fails while the
// checks are on, and only there.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <fstream>
#include <functional>
#include <vector>
#include <string>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/folder_cache.hpp"
#include "base/fsutil.hpp"
#include "base/offloop.hpp"
#include "base/runtime.hpp"
#include "base/safewrite.hpp"
#include "config/config.hpp"
#include "doors/dropfiles.hpp"
#include "rules/settings/menus.hpp"
#include "server/filter.hpp"
#include "term/display.hpp"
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
  const std::string tail = " on a loop thread: it blocks every connection of the loop; await it with db_call or run_blocking";
  Config cfg;
  cfg.home = dir;
  Config blocking = cfg;
  blocking.main.security.max_login_failures = 1;
  blocking.main.security.block_permanently = true;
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
      {"screen lookup", [cfg] { (void)find_screen(cfg, "welcome", 80); }, "looking for the screen welcome" + tail},
      {"menu script lookup", [cfg] { (void)find_menu_script(cfg, "main"); },
       "looking for the menu script main" + tail},
      // A fresh table each time, so each call is the one that blocks.
      {"failed log-on that may block for good",
       [blocking] {
         AddrTable t;
         (void)filter_note_failed_login(t, blocking, "192.0.2.9");
       },
       "counting a failed log-on that may add to the ip can-list" + tail},
      {"drop files", [door = dir / "node1"] { doors::write_drop_files(doors::DropInfo{}, door); },
       "writing the drop files in " + (dir / "node1").string() + tail},
      {"file lookup in any case", [d = dir] { (void)find_file_nocase(d, "NOTE.TXT"); },
       "looking for NOTE.TXT in " + dir.string() + tail},
      {"folder lookup in any case", [d = dir] { (void)find_folder_nocase(d, "node1"); },
       "looking for the folder node1 in " + dir.string() + tail},
      {"folder listing", [d = dir] { (void)folder_listing(d); }, "listing " + dir.string() + tail},
      {"file written whole", [f = dir / "saved.txt"] { write_file_safely(f, "x\n"); },
       "writing " + (dir / "saved.txt").string() + tail},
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

// From a coroutine the count stays on the loop and the list's new line is
// written on the blocking pool.
TEST_F(LoopChecks, AFailedLogOnFromACoroutineWritesTheBlockOffTheLoop) {
  ChecksSwitch on(true);
  std::filesystem::create_directories(dir / "screens");
  auto c = std::make_shared<Config>();
  c->home = dir;
  c->main.security.max_login_failures = 2;
  c->main.security.block_permanently = true;
  AddrTable t;
  Runtime rt(1);
  const std::vector<bool> blocked =
      rt.block_on([](AddrTable& t, std::shared_ptr<const Config> c) -> awaitable<std::vector<bool>> {
        std::vector<bool> out;
        for (int i = 0; i < 3; ++i) out.push_back(co_await filter_note_failed_login_async(t, c, "::ffff:192.0.2.9"));
        co_return out;
      }(t, c));
  // The third falls while the address is blocked and is not counted.
  EXPECT_EQ(blocked, (std::vector<bool>{false, true, false}));
  const std::string list = read_whole_file(dir / "screens" / "ip.can").value_or("");
  EXPECT_EQ(list.rfind("192.0.2.9\t; too many failed logins ", 0), 0u) << list;
  EXPECT_EQ(list.find('\n'), list.size() - 1) << "one line: " << list;
}

}  // namespace
}  // namespace kestrove
