// The mailer's binkp sessions do their file work on the blocking pool: a
// session answering on a loop thread, with the loop checks on, receives a
// file from a caller; the same session without the runner fails at its
// first step of file work, so every step is seen by the checks. A session
// torn down while the step that takes a busy flag is on the pool (the
// server stopping) leaves no flag behind.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking.hpp"
#include "base/offloop.hpp"
#include "base/runtime.hpp"
#include "ftn/binkp_session.hpp"
#include "ftn/bso.hpp"
#include "ftn/error.hpp"
#include "ftn/links.hpp"
#include "ftnmail/ftnmail.hpp"
#include "tests/support/folder_fixture.hpp"

namespace kestrove {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

ftn::FtnConfig board(const fs::path& dir, const char* address) {
  ftn::FtnConfig c;
  c.system_name = "Test";
  c.sysop = "Sysop";
  c.inbound = dir / "in";
  c.secure_inbound = dir / "secure";
  c.outbound = dir / "outbound";
  c.temp = dir / "temp";
  c.timeout_secs = 30;
  for (const auto* p : {&c.inbound, &c.secure_inbound, &c.outbound, &c.temp}) fs::create_directories(*p);
  ftn::NetworkConfig n;
  n.name = "fidonet";
  n.address = ftn::parse_ftn_address(address);
  c.network.push_back(n);
  return c;
}

TEST(BinkpFileWork, EveryStepRunsOffTheLoop) {
  ASSERT_TRUE(loop_checks());
  tie_ftn_library();
  const struct {
    const char* what;
    bool runner;
  } cases[] = {{"through the blocking pool", true}, {"on the loop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempFolder t;
    const ftn::FtnConfig ours = board(t.path() / "ours", "2:250/100");
    // The caller, unlisted here, sends one file from its outbound.
    ftn::FtnConfig theirs = board(t.path() / "theirs", "2:250/7");
    const std::string data(300000, 'x');
    std::ofstream(t.path() / "theirs" / "mail.pkt", std::ios::binary) << data;
    ftn::LinkConfig link;
    link.network = "fidonet";
    link.address = ftn::parse_ftn_address("2:250/100");
    theirs.link.push_back(link);
    std::ofstream(ftn::bso_path(ftn::bso_for_config(theirs), link.address, "flo"))
        << (t.path() / "theirs" / "mail.pkt").string() << "\n";

    Runtime rt(1);
    tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    theirs.link[0].host = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    std::thread caller([&] {
      asio::io_context io;
      auto f = asio::co_spawn(io, ftn::binkp_call_link(theirs, theirs.link[0]), asio::use_future);
      io.run();
      try {
        f.get();
      } catch (const ftn::FtnError&) {
        // the answering side's failure is what the case looks at
      }
    });
    auto answer = [&]() -> asio::awaitable<std::string> {
      EXPECT_TRUE(on_loop_thread());
      tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
      try {
        auto r = co_await ftn::binkp_session(std::move(s), ours, std::nullopt, {}, nullptr,
                                             c.runner ? blocking_runner() : ftn::FileWork{});
        co_return r.received.size() == 1 ? std::string("received") : std::string("nothing received");
      } catch (const ftn::FtnError& e) {
        co_return std::string(e.what());
      }
    };
    const std::string got = rt.block_on(answer());
    caller.join();
    if (c.runner) {
      EXPECT_EQ(got, "received");
      const fs::path in = t.path() / "ours" / "in" / "mail.pkt";
      std::ifstream f(in, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), data);
      // Other people's mail: the owner's and its group's.
      EXPECT_EQ(fs::status(in).permissions() & fs::perms::mask, fs::perms(0640));
    } else {
      EXPECT_NE(got.find("reading the outbound on a loop thread"), std::string::npos) << got;
    }
  }
}

std::vector<fs::path> busy_flags_in(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".bsy") found.push_back(it->path());
  return found;
}

// A coroutine of its own: a capturing lambda declared in the branch that
// starts it is gone before the loop runs, and its coroutine then resumed
// after the accept through a dead closure (a crash in the hardened build).
asio::awaitable<void> answer_one(tcp::acceptor& acc, const ftn::FtnConfig& ours, ftn::FileWork work) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  co_await ftn::binkp_session(std::move(s), ours, std::nullopt, {}, nullptr, std::move(work));
}

TEST(BinkpFileWork, ASessionTornDownWhileTakingItsBusyFlagLeavesNone) {
  // Each step runs at once; after the one that took a busy flag the session
  // is never resumed, and its loop goes away: the server stopping while that
  // step was still on the pool.
  for (const bool calling : {false, true}) {
    SCOPED_TRACE(calling ? "calling a link" : "answering a caller");
    fixture::TempFolder t;
    ftn::FtnConfig ours = board(t.path() / "ours", "2:250/100");
    ftn::FtnConfig theirs = board(t.path() / "theirs", "2:250/7");
    std::optional<std::thread> caller;
    {
      asio::io_context io;
      auto flagged = std::make_shared<bool>(false);
      ftn::FileWork work = [outbound = ours.outbound, flagged](std::function<void()> job) -> asio::awaitable<void> {
        job();
        if (*flagged || busy_flags_in(outbound).empty()) co_return;
        *flagged = true;
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
      };
      tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const std::string at = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
      if (calling) {
        // Nothing needs to answer: the flag comes before the connection.
        ftn::LinkConfig link;
        link.network = "fidonet";
        link.address = ftn::parse_ftn_address("2:250/1");
        link.host = at;
        ours.link.push_back(link);
        asio::co_spawn(io, ftn::binkp_call_link(ours, ours.link[0], nullptr, work), asio::detached);
      } else {
        // A caller whose address is listed nowhere here: the answering
        // session takes its busy flag.
        ftn::LinkConfig us;
        us.network = "fidonet";
        us.address = ftn::parse_ftn_address("2:250/100");
        us.host = at;
        theirs.link.push_back(us);
        caller.emplace([&theirs] {
          asio::io_context cio;
          auto f = asio::co_spawn(cio, ftn::binkp_call_link(theirs, theirs.link[0]), asio::use_future);
          cio.run();
          try {
            f.get();
          } catch (const ftn::FtnError&) {
            // the answering side goes away mid-session: the case looks there
          }
        });
        asio::co_spawn(io, answer_one(acc, ours, work), asio::detached);
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!*flagged && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(*flagged) << "the session took no busy flag";
    }  // the loop goes, and with it the session waiting on the step
    if (caller) caller->join();
    EXPECT_EQ(busy_flags_in(ours.outbound), std::vector<fs::path>{});
  }
}

// The received file's writes go on beside the transfer: one that fails
// (here the process's file-size limit) fails the file before its M_GOT, so
// the caller keeps its copy and sends it again at the next session.
TEST(BinkpFileWork, AFileThatCannotBeWrittenIsNotAcknowledged) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct Limit {
    rlimit old{};
    explicit Limit(rlim_t bytes) {
      getrlimit(RLIMIT_FSIZE, &old);
      rlimit l = old;
      l.rlim_cur = bytes;
      EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    }
    ~Limit() { setrlimit(RLIMIT_FSIZE, &old); }
  };
  fixture::TempFolder t;
  const ftn::FtnConfig ours = board(t.path() / "ours", "2:250/100");
  ftn::FtnConfig theirs = board(t.path() / "theirs", "2:250/7");
  const fs::path sent = t.path() / "theirs" / "big.zip";
  std::ofstream(sent, std::ios::binary) << std::string(3 << 20, 'z');
  ftn::LinkConfig link;
  link.network = "fidonet";
  link.address = ftn::parse_ftn_address("2:250/100");
  theirs.link.push_back(link);
  const fs::path flo = ftn::bso_path(ftn::bso_for_config(theirs), link.address, "flo");
  std::ofstream(flo) << sent.string() << "\n";

  Runtime rt(1);
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  theirs.link[0].host = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  std::optional<size_t> acknowledged;
  std::thread caller([&] {
    asio::io_context io;
    auto f = asio::co_spawn(io, ftn::binkp_call_link(theirs, theirs.link[0]), asio::use_future);
    io.run();
    try {
      acknowledged = f.get().sent.size();
    } catch (const ftn::FtnError&) {
      acknowledged = 0;  // the session failed: nothing was acknowledged
    }
  });
  size_t received = 0;
  {
    Limit limit(1 << 20);
    received = rt.block_on([&]() -> asio::awaitable<size_t> {
      tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
      try {
        auto r = co_await ftn::binkp_session(std::move(s), ours, std::nullopt, {}, nullptr, blocking_runner());
        co_return r.received.size();
      } catch (const ftn::FtnError&) {
        co_return 0;
      }
    }());
    caller.join();
  }
  EXPECT_EQ(received, 0u);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(*acknowledged, 0u);
  EXPECT_FALSE(fs::exists(t.path() / "ours" / "in" / "big.zip"));
  EXPECT_EQ(fs::file_size(sent), 3u << 20);
  std::ifstream f(flo);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(f), {}).find(sent.string()), std::string::npos);
}

}  // namespace
}  // namespace kestrove
