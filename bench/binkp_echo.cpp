// Key echo while the mailer receives: `kestrove run` with telnet callers
// waiting at "Login: " (as many as there are loops, times --per-loop, so
// every loop holds some) and its binkp mailer answering. Rounds alternate:
// the echo with nothing else going on, then the echo while Debian's binkd
// calls and sends --mb MiB over a password session (binkd -p, which ends
// with its call). Each caller's median echo under the transfer is set
// against its own median at rest; the worst caller's ratio (the loop that
// holds the transfer is among them) and the p50 / p99 of all callers are
// printed per round, with the load average. Run by hand:
//
//   build/bench/binkp_echo [--mb 100] [--rounds 3] [--per-loop 4]
//                          [--kestrove build/src/kestrove]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/telnet_caller.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Wall = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Options {
  int mb = 100;
  int rounds = 3;
  int per_loop = 4;
  std::string kestrove = "build/src/kestrove";
};

// Starts a program with its output and errors appended to the log, and returns its process id
// without waiting. A name without a slash, such as "binkd", is looked up in PATH. If the exec
// fails, the child leaves with 127 through _exit, so it does not flush output buffers copied from
// the parent.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen(log.c_str(), "a");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Tries 600 times with 50 ms between, so it gives up after about 30 seconds. Each try takes a new
// socket, and a successful one is closed again on return.
bool wait_port(uint16_t port) {
  for (int i = 0; i < 600; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// An exception is printed and leaves ok unset, so one failed caller does not stop the others; main
// counts the flags afterwards.
asio::awaitable<void> reach_login(uint16_t port, tcp::socket& s, bool& ok) {
  try {
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // Without this, Nagle's algorithm could hold back a keystroke while earlier data is
    // unacknowledged, and the delay would be counted as echo time.
    s.set_option(tcp::no_delay(true));
    co_await bench::read_to_login(s, "\x1b[24;1R");
    ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "caller: %s\n", e.what());
  }
}

// Returns the microseconds from just before the write to the first bytes that come back. It reads
// on until the expected text is complete, so that no remainder is taken for the next key's echo.
// If the answer comes in two reads, at 180 and 210 us, the result is 180.
asio::awaitable<double> echo_once(tcp::socket& s, char key, std::string_view until) {
  char buf[512];
  std::string got;
  auto t0 = Wall::now();
  co_await asio::async_write(s, asio::buffer(&key, 1), asio::use_awaitable);
  double first = -1;
  for (;;) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    if (first < 0) first = std::chrono::duration<double, std::micro>(Wall::now() - t0).count();
    got.append(buf, n);
    if (got.find(until) != std::string::npos) break;
  }
  co_return first;
}

// Samples every caller in turn until `more` says stop (and at least
// `least` sweeps); each caller's samples by its index.
asio::awaitable<void> sweep(std::vector<tcp::socket>& socks, std::function<bool()> more, int least,
                            std::map<size_t, std::vector<double>>& out) {
  // more() is not asked until the least number of sweeps is done. With least = 20 and a more()
  // that says no, each caller gets 20 samples.
  for (int n = 0; n < least || more(); ++n) {
    for (size_t i = 0; i < socks.size(); ++i) {
      // The next key goes out after the last echo has arrived, so the callers do not delay one
      // another. The prompt shows the typed x as a capital.
      out[i].push_back(co_await echo_once(socks[i], 'x', "X"));
      // Takes the letter back so that the login field does not fill up over many sweeps. This echo
      // is awaited too, but its time is dropped.
      co_await echo_once(socks[i], '\b', "\b \b");
    }
  }
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<double> all_of(const std::map<size_t, std::vector<double>>& m) {
  std::vector<double> v;
  for (const auto& [_, s] : m) v.insert(v.end(), s.begin(), s.end());
  return v;
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// program that reads it is started.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--mb") o.mb = std::stoi(v);
    else if (k == "--rounds") o.rounds = std::stoi(v);
    else if (k == "--per-loop") o.per_loop = std::stoi(v);
    else if (k == "--kestrove") o.kestrove = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // A write to a closed connection then comes back as an error instead of ending the process.
  // Programs started by spawn inherit this, since exec leaves ignored signals ignored.
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path dir = fs::temp_directory_path() / ("kestrove-binkp-echo-" + std::to_string(getpid()));
  // The server's configuration and mail folders go under k, and those of the calling binkd under
  // x.
  const fs::path k = dir / "k", x = dir / "x";
  for (const fs::path& d : {k / "in", k / "secure", k / "outbound", k / "temp", x / "in", x / "outbound"})
    fs::create_directories(d);
  const fs::path payload = x / "big.bin";
  {
    std::ofstream f(payload, std::ios::binary);
    // One MiB of bytes from a fixed seed is written --mb times, so 100 gives a file of 104,857,600
    // bytes with the same content on each run.
    std::string chunk(1 << 20, '\0');
    std::mt19937 rng(7);
    for (char& c : chunk) c = char(rng());
    for (int i = 0; i < o.mb; ++i) f << chunk;
  }
  const uint16_t tport = bench::free_port(), kport = bench::free_port();
  // One loop per core this process may run on, as `kestrove run` counts
  // them (under `taskset` that is fewer than the machine's).
  unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) loops = unsigned(CPU_COUNT(&set));
  }
  // On 8 cores with 4 per loop this makes 32 callers, and the configuration below then allows 42
  // nodes.
  const int callers = int(loops) * o.per_loop;
  write(k / "kestrove.toml", "[bbs]\nnodes = " + std::to_string(callers + 10) +
                                 "\n[servers]\ntelnet = \"127.0.0.1:" + std::to_string(tport) +
                                 "\"\nrlogin = \"\"\nssh = \"\"\nweb = \"\"\nssh_logins_per_address = 0\nnodes_per_address = 0\n"
                                 "[security]\nmax_connects_per_minute = 0\nlookup_hosts = false\n");
  // The two mailers have to agree: the address, port and session password given here come back in
  // the node line of binkd.cfg.
  write(k / "ftn.toml", "system_name = \"K\"\nsysop = \"S\"\norigin = \"K\"\ninbound = \"" + (k / "in").string() +
                            "\"\nsecure_inbound = \"" + (k / "secure").string() + "\"\noutbound = \"" +
                            (k / "outbound").string() + "\"\ntemp = \"" + (k / "temp").string() +
                            "\"\ntimeout_secs = 60\nlisten = \"127.0.0.1:" + std::to_string(kport) +
                            "\"\n[[network]]\nname = \"fidonet\"\naddress = \"2:250/100\"\n"
                            "[[link]]\nnetwork = \"fidonet\"\naddress = \"2:250/1\"\nsession_password = "
                            "\"secret\"\npoll = false\n");
  write(x / "binkd.cfg", "domain fidonet " + (x / "outbound").string() +
                             " 2\naddress 2:250/1@fidonet\nsysname \"X\"\nsysop \"S\"\nlocation \"L\"\n"
                             "nodeinfo 115200,TCP,BINKP\nlog " + (x / "binkd.log").string() +
                             "\nloglevel 2\nconlog 0\npid-file " + (x / "binkd.pid").string() + "\ninbound " +
                             (x / "in").string() + "\ninbound-nonsecure " + (x / "in").string() +
                             "\nnode 2:250/100@fidonet 127.0.0.1:" + std::to_string(kport) + " secret\n");
  const pid_t bbs = spawn({o.kestrove, "run", "-d", k.string()}, dir / "kestrove.log");
  if (!wait_port(tport) || !wait_port(kport)) {
    std::fprintf(stderr, "kestrove did not start (see %s)\n", (dir / "kestrove.log").c_str());
    return 1;
  }
  asio::io_context io;
  std::vector<tcp::socket> socks;
  // The coroutines started below keep references to these sockets. Reserving the full number keeps
  // emplace_back from moving them to new memory.
  socks.reserve(size_t(callers));
  std::vector<char> ok(size_t(callers), 0);
  for (int i = 0; i < callers; ++i) {
    socks.emplace_back(io);
    asio::co_spawn(io, reach_login(tport, socks.back(), reinterpret_cast<bool&>(ok[size_t(i)])), asio::detached);
  }
  // Returns when each caller has either reached the prompt or failed. The sockets stay open with
  // no work pending on them.
  io.run();
  if (std::count(ok.begin(), ok.end(), 1) != callers) {
    std::fprintf(stderr, "not every caller reached Login:\n");
    return 1;
  }
  std::printf("%d callers at Login: on %u loops; binkd sends %d MiB per round\n", callers, loops, o.mb);
  std::vector<double> worst_ratios, p50_ratios, p99_ratios;
  for (int r = 0; r < o.rounds; ++r) {
    std::map<size_t, std::vector<double>> rest, busy;
    const std::string load_rest = loadavg();
    asio::co_spawn(io, sweep(socks, [] { return false; }, 20, rest), asio::detached);
    // After a run that ended for lack of work the io_context counts as stopped, and run() would
    // return at once without this call.
    io.restart();
    io.run();
    // The file name is the called node's address in hexadecimal: net 250 is 00fa and node 100 is
    // 0064. The line inside names the file to be sent, and it is written again for each round.
    std::ofstream(x / "outbound" / "00fa0064.flo") << payload.string() << "\n";
    // Removes the copy received in the round before, so the check after the transfer cannot be met
    // by an old file.
    fs::remove(k / "secure" / "big.bin");
    const std::string load_busy = loadavg();
    const auto t0 = Wall::now();
    const pid_t peer = spawn({"binkd", "-p", "-P", "2:250/100@fidonet", (x / "binkd.cfg").string()},
                             dir / "binkd-run.log");
    bool ended = false;
    // With WNOHANG, waitpid gives 0 while binkd still runs and its process id once it has ended.
    // The flag remembers the end, so a process already collected is not asked about again.
    auto more = [&] {
      if (!ended) {
        int st = 0;
        ended = waitpid(peer, &st, WNOHANG) == peer;
      }
      return !ended;
    };
    asio::co_spawn(io, sweep(socks, more, 1, busy), asio::detached);
    io.restart();
    io.run();
    // Covers binkd's start and the sweep that was under way when it ended, as well as the transfer
    // itself.
    const double secs = std::chrono::duration<double>(Wall::now() - t0).count();
    // The shift turns MiB into bytes, in a 64-bit type so that large sizes fit. The file is looked
    // for in the secure inbound folder, where a password session delivers.
    if (!fs::exists(k / "secure" / "big.bin") || fs::file_size(k / "secure" / "big.bin") != uintmax_t(o.mb) << 20) {
      std::fprintf(stderr, "round %d: the file did not arrive whole\n", r + 1);
      return 1;
    }
    double worst = 0;
    // Each caller is compared with itself: a median of 100 us at rest and 150 us under load gives
    // 1.5. The largest ratio is kept, so one slowed loop is not averaged away.
    for (size_t i = 0; i < socks.size(); ++i) worst = std::max(worst, pct(busy[i], 0.5) / pct(rest[i], 0.5));
    const auto a = all_of(rest), b = all_of(busy);
    worst_ratios.push_back(worst);
    // These two ratios pool the samples of all callers, unlike the worst ratio above.
    p50_ratios.push_back(pct(b, 0.5) / pct(a, 0.5));
    p99_ratios.push_back(pct(b, 0.99) / pct(a, 0.99));
    std::printf("round %d: at rest p50 %.1f us p99 %.1f us (load %s) | during the %.2f s transfer p50 %.1f us "
                "p99 %.1f us (load %s, %zu samples) | worst caller's median %.2fx its own at rest\n",
                r + 1, pct(a, 0.5), pct(a, 0.99), load_rest.c_str(), secs, pct(b, 0.5), pct(b, 0.99),
                load_busy.c_str(), b.size(), worst);
  }
  // With 3 rounds this picks the middle value, and with 4 the upper of the two middle ones.
  auto med = [](std::vector<double> v) { return pct(std::move(v), 0.5); };
  std::printf("medians of %d rounds: during / at rest p50 %.2f, p99 %.2f, worst caller's median %.2f (load %s)\n",
              o.rounds, med(p50_ratios), med(p99_ratios), med(worst_ratios), loadavg().c_str());
  for (auto& s : socks) {
    boost::system::error_code ec;
    s.close(ec);
  }
  // The server is asked to stop and waited for before its folder is deleted, so it is not still
  // using the files.
  kill(bbs, SIGTERM);
  int st = 0;
  waitpid(bbs, &st, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
