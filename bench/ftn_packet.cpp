// Parsing and writing a 10,000-message FidoNet packet. Set FTN_BENCH_PACKET
// to a file path to also write the packet there (to time another tosser on
// the same bytes).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ftn/packet.hpp"

namespace {

constexpr int kMessages = 10000;

ftn::FtnPacket make_packet() {
  ftn::FtnPacket p;
  p.header = ftn::new_packet_header(ftn::parse_ftn_address("2:250/1"),
                                    ftn::parse_ftn_address("2:250/100"), "");
  for (int i = 0; i < kMessages; ++i) {
    ftn::FtnMessage m;
    m.area = i % 3 == 0 ? "FSX_GEN" : "TEST";
    m.orig = p.header.orig;
    m.dest = p.header.dest;
    m.from = "J\u00FCrgen Sender " + std::to_string(i % 97);
    m.to = "All";
    m.subject = "Re: benchmark thread " + std::to_string(i);
    m.date = "05 Mar 24  09:07:02";
    m.kludges = {"MSGID: 2:250/1 " + std::to_string(0x10000000 + i),
                 "REPLY: 2:250/2 " + std::to_string(0x20000000 + i), "TZUTC: 0100",
                 "PID: Kestrove 0.3.7"};
    std::string text;
    for (int l = 0; l < 12; ++l) {
      text += "Line " + std::to_string(l) + " of message " + std::to_string(i) +
              ": gr\u00FC\u00DFe, the quick brown fox jumps over the lazy dog.\n";
    }
    text += "--- Kestrove 0.3.7\n * Origin: Benchmark BBS (2:250/1)";
    m.text = std::move(text);
    m.seen_by = {{250, 1}, {250, 2}, {250, 100}, {251, 5}};
    m.path = {{250, 1}};
    p.messages.push_back(std::move(m));
  }
  return p;
}

const ftn::FtnPacket& packet() {
  static const ftn::FtnPacket p = [] {
    ftn::FtnPacket pk = make_packet();
    if (const char* out = std::getenv("FTN_BENCH_PACKET")) ftn::ftn_write_packet_file(out, pk);
    return pk;
  }();
  return p;
}

const std::string& packet_bytes() {
  static const std::string b = ftn::ftn_write_packet(packet());
  return b;
}

void BM_ParsePacket(benchmark::State& state) {
  const std::string& bytes = packet_bytes();
  for (auto _ : state) {
    ftn::FtnPacket p = ftn::parse_packet(bytes);
    benchmark::DoNotOptimize(p.messages.data());
  }
  state.counters["msgs/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParsePacket)->Unit(benchmark::kMillisecond);

void BM_WritePacket(benchmark::State& state) {
  const ftn::FtnPacket& p = packet();
  for (auto _ : state) {
    std::string out = ftn::ftn_write_packet(p);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["msgs/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WritePacket)->Unit(benchmark::kMillisecond);

void BM_ParseAndWritePacket(benchmark::State& state) {
  const std::string& bytes = packet_bytes();
  for (auto _ : state) {
    std::string out = ftn::ftn_write_packet(ftn::parse_packet(bytes));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["msgs/s"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseAndWritePacket)->Unit(benchmark::kMillisecond);

}  // namespace
