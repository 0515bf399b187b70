// The mailer's binkp sessions do their file work on the blocking pool: a
// session answering on a loop thread, with the loop checks on, receives a
// file from a caller; the same session without the runner fails at its
// first step of file work, so every step is seen by the checks. A session
// torn down while the step that takes a busy flag is on the pool (the
// server stopping) leaves no flag behind. A received file, and its name in
// the inbound, are on disk before its M_GOT goes out.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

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

// What the process asks of the disk and the network, in the order it asks,
// while a case records: each sync that has returned (the inode and the size
// it began with), each send that carries an M_GOT (before it is sent). The calls
// are this program's own, before the C library's.
namespace disk_watch {
struct Event {
  enum Kind { Synced, GotSent } kind;
  ino_t ino = 0;
  off_t size = 0;
};
std::atomic<bool> on{false};
std::mutex m;
std::vector<Event> events;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
// The size is the one the sync began with: what it may have flushed.
int synced(int fd, int (*sync)(int)) {
  struct stat st {};
  const bool seen = on.load() && ::fstat(fd, &st) == 0;
  const int r = sync(fd);
  if (r == 0 && seen) {
    std::lock_guard l(m);
    events.push_back({Event::Synced, st.st_ino, st.st_size});
  }
  return r;
}
// A buffer that starts with binkp frames: whether one of them is an M_GOT.
bool carries_got(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i + 2 < n;) {
    const std::size_t len = ((b[i] & 0x7f) << 8) | b[i + 1];
    if ((b[i] & 0x80) && b[i + 2] == 6) return true;
    i += 2 + len;
  }
  return false;
}
void sending(const void* p, std::size_t n) {
  if (!on.load() || !carries_got(p, n)) return;
  std::lock_guard l(m);
  events.push_back({Event::GotSent});
}
}  // namespace disk_watch

extern "C" int fsync(int fd) {
  static auto f = disk_watch::real<int (*)(int)>("fsync");
  return disk_watch::synced(fd, f);
}
extern "C" int fdatasync(int fd) {
  static auto f = disk_watch::real<int (*)(int)>("fdatasync");
  return disk_watch::synced(fd, f);
}
extern "C" ssize_t send(int fd, const void* p, size_t n, int flags) {
  static auto f = disk_watch::real<ssize_t (*)(int, const void*, size_t, int)>("send");
  disk_watch::sending(p, n);
  return f(fd, p, n, flags);
}
extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  static auto f = disk_watch::real<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
  if (msg->msg_iovlen > 0) disk_watch::sending(msg->msg_iov[0].iov_base, msg->msg_iov[0].iov_len);
  return f(fd, msg, flags);
}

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

// The caller's board (2:250/7), unlisted at ours (2:250/100), with ours as
// its link at the acceptor and `file` in its flow file.
ftn::FtnConfig caller_sending(const fs::path& dir, const fs::path& file, const tcp::acceptor& acc) {
  ftn::FtnConfig theirs = board(dir, "2:250/7");
  ftn::LinkConfig link;
  link.network = "fidonet";
  link.address = ftn::parse_ftn_address("2:250/100");
  link.host = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  theirs.link.push_back(link);
  std::ofstream(ftn::bso_path(ftn::bso_for_config(theirs), link.address, "flo")) << file.string() << "\n";
  return theirs;
}

// The caller's session on a thread of its own: its result, or why it failed.
struct CallerThread {
  std::optional<ftn::SessionResult> result;
  std::string failure;
  std::thread thread;
  explicit CallerThread(const ftn::FtnConfig& theirs)
      : thread([this, &theirs] {
          asio::io_context io;
          auto f = asio::co_spawn(io, ftn::binkp_call_link(theirs, theirs.link[0]), asio::use_future);
          io.run();
          try {
            result = f.get();
          } catch (const ftn::FtnError& e) {
            failure = e.what();
          }
        }) {}
  ~CallerThread() {
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }
};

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
    Runtime rt(1);
    tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The caller, unlisted here, sends one file from its outbound (its own
    // failure is no matter: the answering side's is what the case looks at).
    const fs::path sent = t.path() / "theirs" / "mail.pkt";
    const ftn::FtnConfig theirs = caller_sending(t.path() / "theirs", sent, acc);
    const std::string data(300000, 'x');
    std::ofstream(sent, std::ios::binary) << data;
    CallerThread caller(theirs);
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

asio::awaitable<std::size_t> answer_count(tcp::acceptor& acc, const ftn::FtnConfig& ours) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  try {
    auto r = co_await ftn::binkp_session(std::move(s), ours, std::nullopt, {}, nullptr, blocking_runner());
    co_return r.received.size();
  } catch (const ftn::FtnError& e) {
    ADD_FAILURE() << "the answering side: " << e.what();
    co_return 0;
  }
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
  Runtime rt(1);
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const fs::path sent = t.path() / "theirs" / "big.zip";
  const ftn::FtnConfig theirs = caller_sending(t.path() / "theirs", sent, acc);
  std::ofstream(sent, std::ios::binary) << std::string(3 << 20, 'z');
  const fs::path flo = ftn::bso_path(ftn::bso_for_config(theirs), theirs.link[0].address, "flo");
  CallerThread caller(theirs);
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
  // A session that failed acknowledged nothing.
  EXPECT_EQ(caller.result ? caller.result->sent.size() : 0u, 0u);
  EXPECT_FALSE(fs::exists(t.path() / "ours" / "in" / "big.zip"));
  EXPECT_EQ(fs::file_size(sent), 3u << 20);
  std::ifstream f(flo);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(f), {}).find(sent.string()), std::string::npos);
}

// A caller sends a file of 3 MiB (several syncs run beside the transfer);
// its M_GOT may go out only once the whole file has been synced and then
// the inbound folder holding its new name. With the partial files on
// another file system the file is copied into the inbound: the copy is the
// one to sync, and it keeps the file's time.
void synced_before_got(const fs::path& temp) {
  fixture::TempFolder t;
  ftn::FtnConfig ours = board(t.path() / "ours", "2:250/100");
  ours.temp = temp;
  Runtime rt(1);
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const fs::path sent = t.path() / "theirs" / "mail.zip";
  const ftn::FtnConfig theirs = caller_sending(t.path() / "theirs", sent, acc);
  const std::uint64_t size = 3u << 20;
  std::ofstream(sent, std::ios::binary) << std::string(size, 'm');
  const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  fs::last_write_time(sent, when);
  {
    std::lock_guard l(disk_watch::m);
    disk_watch::events.clear();
  }
  disk_watch::on = true;
  CallerThread caller(theirs);
  const std::size_t received = rt.block_on(answer_count(acc, ours));
  caller.join();
  disk_watch::on = false;
  EXPECT_EQ(received, 1u);
  EXPECT_TRUE(caller.result) << "the caller: " << caller.failure;
  EXPECT_EQ(caller.result ? caller.result->sent.size() : 0u, 1u);

  const fs::path in = t.path() / "ours" / "in" / "mail.zip";
  struct stat file {}, dir {};
  ASSERT_EQ(::stat(in.c_str(), &file), 0);
  ASSERT_EQ(::stat(in.parent_path().c_str(), &dir), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(file.st_size), size);
  EXPECT_EQ(fs::last_write_time(in), when);
  bool file_synced = false, dir_synced = false, got = false;
  std::lock_guard l(disk_watch::m);
  for (const auto& e : disk_watch::events) {
    if (e.kind == disk_watch::Event::GotSent) {
      got = true;
      break;
    }
    if (e.ino == file.st_ino && static_cast<std::uint64_t>(e.size) == size) file_synced = true;
    if (e.ino == dir.st_ino && file_synced) dir_synced = true;
  }
  EXPECT_TRUE(got) << "no M_GOT was sent";
  EXPECT_TRUE(file_synced) << "the whole file was not synced before its M_GOT";
  EXPECT_TRUE(dir_synced) << "the inbound was not synced after the file, before its M_GOT";
}

TEST(BinkpFileWork, AReceivedFileIsOnDiskBeforeItsMGot) {
  fixture::TempFolder temp;
  synced_before_got(temp.path());
}

TEST(BinkpFileWork, AFileCopiedFromAnotherFileSystemIsOnDiskBeforeItsMGot) {
  struct stat shm {}, here {};
  fixture::TempFolder probe;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(probe.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path temp = fs::path("/dev/shm") / probe.path().filename();
  fs::create_directories(temp);
  synced_before_got(temp);
  std::error_code ec;
  fs::remove_all(temp, ec);
}

}  // namespace
}  // namespace kestrove
