// ZMODEM throughput over a socketpair with lrzsz on the other side: our
// sender into rz, sz into our receiver, and sz into rz on the same path for
// comparison. 100 MiB each way per iteration.
#include <benchmark/benchmark.h>

#include "xfer/tests/harness.hpp"

namespace {

using namespace xfer;
using namespace xfer::test;

constexpr std::size_t kSize = 100u << 20;

struct Fixture {
  TempDir src, dst;
  fs::path file;
  Fixture() {
    file = src / "payload.bin";
    write_file(file, random_bytes(kSize, 42));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void clear(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

void BM_OursSendToRz(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    clear(f.dst.path());
    auto out = with_peer<std::vector<SentFile>>(
        {"rz", "-q", "-y"}, f.dst.path(), [&](XferStream& s, Peer&) {
          return xfer_send({f.file}, {}, s, XferOptions{}, XferProtocol::Zmodem);
        });
    if (out.error || out.peer_status != 0 || fs::file_size(f.dst / "payload.bin") != kSize)
      state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_SzToOursReceive(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    clear(f.dst.path());
    auto out = with_peer<std::vector<ReceivedFile>>(
        {"sz", "-q", f.file.string()}, f.src.path(), [&](XferStream& s, Peer&) {
          return xfer_receive(f.dst.path(), {}, 1ull << 40, s, XferOptions{},
                              XferProtocol::Zmodem);
        });
    if (out.error || out.peer_status != 0 || fs::file_size(f.dst / "payload.bin") != kSize)
      state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// sz and rz joined directly by a socketpair.
void BM_SzToRz(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    clear(f.dst.path());
    Peer rz({"rz", "-q", "-y"}, f.dst.path());
    int fd = rz.take_fd();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fd, 0);
      dup2(fd, 1);
      execlp("sz", "sz", "-q", f.file.c_str(), nullptr);
      _exit(127);
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    int rz_status = rz.wait();
    if (status != 0 || rz_status != 0 || fs::file_size(f.dst / "payload.bin") != kSize)
      state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_OursSendToRz)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SzToOursReceive)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SzToRz)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
