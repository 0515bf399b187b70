// A 100 MiB ZMODEM download through the caller's session (the download
// screen, the terminal's connection lent to the transfer library, a
// loopback TCP connection) into rz, beside sz into rz on the same kind of
// connection.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "files/files.hpp"
#include "session/session.hpp"
#include "session/socket_stream.hpp"
#include "bench/transfer_peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace kestrove;

constexpr size_t kSize = size_t(100) << 20;

struct Fixture {
  fs::path dir, payload, out;
  std::shared_ptr<Config> config;
  Db db;
  Fixture() {
    ::signal(SIGPIPE, SIG_IGN);
    dir = fs::temp_directory_path() / ("kestrove-bench-dl-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    config = std::make_shared<Config>();
    config->home = dir;
    config->main = default_config();
    FileArea a;
    a.code = "MAIN";
    a.name = "Main";
    a.path = "main";
    config->file_areas = {a};
    payload = file_area_folder(*config, a) / "payload.bin";
    fs::create_directories(payload.parent_path());
    std::mt19937_64 gen(42);
    std::vector<uint64_t> words(kSize / 8);
    for (auto& w : words) w = gen();
    std::ofstream(payload, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), kSize);
    out = dir / "out";
    fs::create_directories(out);
    db = db_open(dir / "data" / "kestrove.db");
    load_area_listing(*config, db, a);
  }
  ~Fixture() { fs::remove_all(dir); }
  void clear_out() {
    for (auto& e : fs::directory_iterator(out)) fs::remove_all(e.path());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using bench::spawn_on;
using bench::tcp_pair;
using bench::wait_for;

void BM_SessionDownloadToRz(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.clear_out();
    boost::asio::io_context io;
    ip::tcp::socket far(io), near(io);
    tcp_pair(io, far, near);
    const int fd = far.release();
    Session s(make_socket_stream(std::move(near)));
    s.settings = f.config;
    s.db = f.db;
    s.user.alias = "Bench";
    s.user.level = 50;
    s.term.paging = false;
    file_state(s).batch = {{"MAIN", f.payload}};
    // Timed from the start of the download to the end of rz: the screen's
    // half-second pause after a transfer is not transfer time.
    const auto start = std::chrono::steady_clock::now();
    const pid_t rz = spawn_on(fd, {"rz", "-q", "-y"}, f.out);
    ::close(fd);
    int rc = -1;
    std::chrono::steady_clock::time_point end;
    std::thread waiter([&] {
      rc = wait_for(rz);
      end = std::chrono::steady_clock::now();
    });
    boost::asio::co_spawn(io, download_files(s), boost::asio::detached);
    io.run();
    waiter.join();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (rc != 0 || fs::file_size(f.out / "payload.bin") != kSize || !file_state(s).batch.empty())
      state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_SzToRz(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.clear_out();
    boost::asio::io_context io;
    ip::tcp::socket far(io), near(io);
    tcp_pair(io, far, near);
    const int a = far.release(), b = near.release();
    const auto start = std::chrono::steady_clock::now();
    const pid_t rz = spawn_on(a, {"rz", "-q", "-y"}, f.out);
    const pid_t sz = spawn_on(b, {"sz", "-q", f.payload.string()}, f.dir);
    ::close(a);
    ::close(b);
    const int rc = wait_for(sz) | wait_for(rz);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc != 0 || fs::file_size(f.out / "payload.bin") != kSize) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_SessionDownloadToRz)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SzToRz)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
