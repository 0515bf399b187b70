// A ZMODEM upload through the caller's session (the upload screen, the
// terminal's connection lent to the transfer library, a loopback TCP
// connection) from sz, beside sz into rz on the same kind of connection.
// The two alternate within each round. Reports medians of the time from the
// start to the end of sz, and the CPU per MiB of each end (ours is this
// process while sz runs, the others the reaped children).
//
//   files_upload [rounds=5] [MiB=100] [session|rz: only that one]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/sql.hpp"
#include "files/files.hpp"
#include "session/session.hpp"
#include "session/socket_stream.hpp"
#include "bench/transfer_peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace kestrove;

using bench::cpu_of;
using bench::median;
using bench::reap;
using bench::Reaped;
using bench::spawn_on;
using bench::tcp_pair;

// CPU seconds of each end while sz ran.
struct Sample {
  double wall = 0, receiver = 0, sender = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t mib = argc > 2 ? std::size_t(std::max(1, std::atoi(argv[2]))) : 100;
  const std::size_t size = mib << 20;
  ::signal(SIGPIPE, SIG_IGN);

  const fs::path dir = fs::temp_directory_path() / ("kestrove-bench-ul-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto config = std::make_shared<Config>();
  config->home = dir;
  config->main = default_config();
  FileArea area;
  area.code = "MAIN";
  area.name = "Main";
  area.path = "main";
  config->file_areas = {area};
  const fs::path src = dir / "src", rz_out = dir / "rz-out";
  fs::create_directories(src);
  fs::create_directories(rz_out);
  fs::create_directories(file_area_folder(*config, area));
  const fs::path payload = src / "payload.bin";
  {
    std::mt19937_64 gen(42);
    std::vector<uint64_t> words(size / 8);
    for (auto& w : words) w = gen();
    std::ofstream(payload, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), std::streamsize(size));
  }
  Db db = db_open(dir / "data" / "kestrove.db");

  auto clear = [&] {
    for (const fs::path& d : {rz_out, file_area_folder(*config, area)})
      for (auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
    DbGuard g = db_lock(db);
    db_exec(g.conn(), "DELETE FROM files");
  };

  // A caller starts sz once the screen has asked for the upload: sz takes
  // the first '*' or 'C' it reads as the receiver's request, and the
  // prompt's "(Ctrl-X" would make it fall back to YMODEM. Timed from sz's
  // start to its end: what follows (the checks, the description question)
  // is not transfer time, and the far end's close ends it.
  auto session_upload = [&]() -> Sample {
    boost::asio::io_context io;
    ip::tcp::socket far(io), near(io);
    tcp_pair(io, far, near);
    Session s(make_socket_stream(std::move(near)));
    s.settings = config;
    s.db = db;
    s.user.id = 1;
    s.user.alias = "Bench";
    s.user.level = 90;
    s.term.paging = false;
    // Work goes to the blocking pool and back on the way: the run lasts
    // until the upload's task has ended.
    auto guard = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, upload_files(s, area), [&guard](std::exception_ptr) { guard.reset(); });
    Reaped done;
    double cpu0 = 0, cpu1 = 0;
    std::chrono::steady_clock::time_point start;
    std::thread caller([&] {
      std::string seen;
      boost::system::error_code ec;
      while (!ec && seen.find("to stop)") == std::string::npos) {
        char buf[512];
        seen.append(buf, far.read_some(boost::asio::buffer(buf), ec));
      }
      if (ec) {
        std::fprintf(stderr, "sz -> session: no upload prompt: %s\n", ec.message().c_str());
        std::exit(1);
      }
      const int fd = far.release();
      cpu0 = cpu_of(RUSAGE_SELF);
      start = std::chrono::steady_clock::now();
      const pid_t sz = spawn_on(fd, {"sz", "-q", payload.string()}, src);
      ::close(fd);
      done = reap(sz);
      cpu1 = cpu_of(RUSAGE_SELF);
    });
    io.run();
    caller.join();
    if (done.status != 0) {
      // The screen's last words say why (a failed upload ends with "The upload stopped: ...").
      std::fprintf(stderr, "sz -> session: sz failed (%d); the screen still held: %s\n", done.status,
                   s.term.output.c_str());
      std::exit(1);
    }
    std::error_code ec;
    if (fs::file_size(file_area_folder(*config, area) / "payload.bin", ec) != size) {
      std::fprintf(stderr, "sz -> session: the upload is not in the area whole\n");
      std::exit(1);
    }
    return {std::chrono::duration<double>(done.at - start).count(), cpu1 - cpu0, done.cpu};
  };

  auto sz_to_rz = [&]() -> Sample {
    boost::asio::io_context io;
    ip::tcp::socket far(io), near(io);
    tcp_pair(io, far, near);
    const int a = far.release(), b = near.release();
    const auto start = std::chrono::steady_clock::now();
    const pid_t rz = spawn_on(a, {"rz", "-q", "-y"}, rz_out);
    const pid_t sz = spawn_on(b, {"sz", "-q", payload.string()}, src);
    ::close(a);
    ::close(b);
    Reaped s = reap(sz), r = reap(rz);
    std::error_code ec;
    if (s.status != 0 || r.status != 0 || fs::file_size(rz_out / "payload.bin", ec) != size) {
      std::fprintf(stderr, "sz -> rz failed\n");
      std::exit(1);
    }
    return {std::chrono::duration<double>(std::max(s.at, r.at) - start).count(), r.cpu, s.cpu};
  };

  const std::string only = argc > 3 ? argv[3] : "";
  std::vector<Sample> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      clear();
      const bool session = (k + round) % 2 == 0;
      if (!only.empty() && only != (session ? "session" : "rz")) continue;
      if (session) ours.push_back(session_upload());
      else peer.push_back(sz_to_rz());
    }
  }
  fs::remove_all(dir);

  auto report = [&](const char* name, const std::vector<Sample>& v, const char* rx) {
    std::vector<double> wall, rxcpu, txcpu, both;
    for (const Sample& s : v) {
      wall.push_back(s.wall);
      rxcpu.push_back(s.receiver * 1000 / double(mib));
      txcpu.push_back(s.sender * 1000 / double(mib));
      both.push_back((s.receiver + s.sender) * 1000 / double(mib));
    }
    std::printf("%-14s %8.3f %8.1f %14.2f (%s) %10.2f %10.2f\n", name, median(wall),
                double(size) / 1e6 / median(wall), median(rxcpu), rx, median(txcpu), median(both));
    return std::pair{median(wall), median(both)};
  };
  std::printf("ZMODEM upload, %zu MiB over loopback TCP, medians of %d alternating rounds\n", mib, rounds);
  std::printf("%-14s %8s %8s %21s %10s %10s\n", "", "wall s", "MB/s", "receiver ms/MiB", "sz ms/MiB",
              "both");
  auto [w1, c1] = report("sz -> session", ours, "ours");
  auto [w2, c2] = report("sz -> rz", peer, "rz  ");
  if (ours.empty() || peer.empty()) return 0;
  std::printf("ratios against sz -> rz (above 1: ahead of it): time %.2f, CPU %.2f\n", w2 / w1, c2 / c1);
  return 0;
}
