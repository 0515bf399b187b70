// ZMODEM throughput over a socketpair with lrzsz on the other side: our
// sender into rz, sz into our receiver, and sz into rz on the same path for
// comparison. The three run in turn within each round (the order rotating
// from round to round), so a busy machine weighs on all of them alike.
// Reports medians of wall time, MB/s, and CPU per MiB of both ends together
// (ours is this process, lrzsz the reaped children).
//
//   xfer_throughput [rounds=5] [MiB=100] [only the cases whose name holds this]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench/transfer_peers.hpp"
#include "xfer/tests/harness.hpp"

namespace {

using namespace xfer;
using namespace xfer::test;

using bench::cpu_of;
using bench::median;

void clear(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

struct Sample {
  double wall = 0, ours = 0, peer = 0;  // seconds
};

struct Case {
  const char* name;
  std::function<bool()> run;
  std::vector<Sample> samples;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 100;
  const std::size_t size = mib << 20;

  TempDir src, dst;
  const fs::path file = src / "payload.bin";
  write_file(file, random_bytes(size, 42));
  auto arrived = [&] {
    std::error_code ec;
    return fs::file_size(dst / "payload.bin", ec) == size;
  };

  std::vector<Case> cases;
  cases.push_back({"ours -> rz", [&] {
                     auto out = with_peer<std::vector<SentFile>>(
                         {"rz", "-q", "-y"}, dst.path(), [&](XferStream& s, Peer&) {
                           return xfer_send({file}, {}, s, XferOptions{}, XferProtocol::Zmodem);
                         });
                     return !out.error && out.peer_status == 0 && arrived();
                   }, {}});
  // The sender as it was, asking for a ZACK every 64 KiB, for comparison.
  cases.push_back({"ours 64K -> rz", [&] {
                     XferOptions o;
                     o.zmodem_window = 65536;
                     auto out = with_peer<std::vector<SentFile>>(
                         {"rz", "-q", "-y"}, dst.path(), [&](XferStream& s, Peer&) {
                           return xfer_send({file}, {}, s, o, XferProtocol::Zmodem);
                         });
                     return !out.error && out.peer_status == 0 && arrived();
                   }, {}});
  cases.push_back({"sz -> ours", [&] {
                     auto out = with_peer<std::vector<ReceivedFile>>(
                         {"sz", "-q", file.string()}, src.path(), [&](XferStream& s, Peer&) {
                           return xfer_receive(dst.path(), {}, 1ull << 40, s, XferOptions{},
                                               XferProtocol::Zmodem);
                         });
                     return !out.error && out.peer_status == 0 && arrived();
                   }, {}});
  cases.push_back({"sz -> rz", [&] {
                     // sz and rz joined directly by a socketpair.
                     Peer rz({"rz", "-q", "-y"}, dst.path());
                     int fd = rz.take_fd();
                     pid_t pid = fork();
                     if (pid == 0) {
                       dup2(fd, 0);
                       dup2(fd, 1);
                       execlp("sz", "sz", "-q", file.c_str(), nullptr);
                       _exit(127);
                     }
                     close(fd);
                     int status = 0;
                     waitpid(pid, &status, 0);
                     int rz_status = rz.wait();
                     return status == 0 && rz_status == 0 && arrived();
                   }, {}});

  if (argc > 3) {
    const std::string only = argv[3];
    std::erase_if(cases, [&](const Case& c) { return std::string(c.name).find(only) == std::string::npos; });
    if (cases.empty()) {
      std::fprintf(stderr, "no case matches %s\n", only.c_str());
      return 2;
    }
  }

  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Case& c = cases[(k + static_cast<std::size_t>(round)) % cases.size()];
      clear(dst.path());
      const double self0 = cpu_of(RUSAGE_SELF), kids0 = cpu_of(RUSAGE_CHILDREN);
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = c.run();
      const auto t1 = std::chrono::steady_clock::now();
      if (!ok) {
        std::fprintf(stderr, "%s: the transfer failed\n", c.name);
        return 1;
      }
      c.samples.push_back({std::chrono::duration<double>(t1 - t0).count(),
                           cpu_of(RUSAGE_SELF) - self0, cpu_of(RUSAGE_CHILDREN) - kids0});
    }
  }

  std::printf("ZMODEM, %zu MiB over a socketpair, medians of %d alternating rounds\n", mib, rounds);
  std::printf("%-15s %9s %9s %12s %12s %12s\n", "", "wall s", "MB/s", "ours ms/MiB", "lrzsz ms/MiB",
              "both ms/MiB");
  struct Medians {
    double wall, both;
  };
  std::vector<Medians> med;
  for (auto& c : cases) {
    std::vector<double> wall, ours, peer, both;
    for (auto& s : c.samples) {
      wall.push_back(s.wall);
      ours.push_back(s.ours * 1000 / static_cast<double>(mib));
      peer.push_back(s.peer * 1000 / static_cast<double>(mib));
      both.push_back((s.ours + s.peer) * 1000 / static_cast<double>(mib));
    }
    const double w = median(wall);
    med.push_back({w, median(both)});
    std::printf("%-15s %9.3f %9.1f %12.2f %12.2f %12.2f\n", c.name, w,
                static_cast<double>(size) / 1e6 / w, median(ours), median(peer), median(both));
  }
  if (cases.size() < 2 || std::string(cases.back().name) != "sz -> rz") return 0;
  std::printf("ratios against sz -> rz (above 1: ahead of it)\n");
  for (std::size_t k = 0; k + 1 < cases.size(); ++k)
    std::printf("%-15s time %.2f, CPU %.2f\n", cases[k].name, med.back().wall / med[k].wall,
                med.back().both / med[k].both);
  return 0;
}
