// Writing and reading a caller's QWK packet of 50,000 messages, and a hub's
// REP of the same messages: the whole path from message records to ZIP bytes
// and back.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qwk/packet.hpp"

namespace {

// The same count sizes the corpus, checks what the two readers return and scales the msgs/s
// counters, so changing it here keeps them in step.
constexpr size_t kMessages = 50000;

std::vector<qwk::QwkMessage> make_messages() {
  std::vector<qwk::QwkMessage> msgs;
  msgs.reserve(kMessages);
  const std::string paragraph =
      "This is a line of an ordinary message, about as long as people write them.\n";
  for (size_t i = 0; i < kMessages; ++i) {
    qwk::QwkMessage m;
    // Conferences run from 1 to 20 and start over: i = 19 gives 20, i = 20 gives 1. conferences()
    // must list the same numbers.
    m.conference = static_cast<uint16_t>(1 + i % 20);
    m.number = static_cast<uint32_t>(i + 1);
    m.to = i % 10 == 0 ? "Joe Caller" : "All";
    m.from = "Sender number " + std::to_string(i % 500);
    m.subject = "Re: topic " + std::to_string(i % 1000) + (i % 7 == 0 ? " with a longer subject line" : "");
    // Bodies have 4 to 15 lines: i = 11 gives 4 + 11 = 15, and i = 12 falls back to 4.
    for (size_t l = 0; l < 4 + i % 12; ++l) m.body += paragraph;
    // Neither character is in CP437 or ASCII, so the corpus is not purely single-byte text.
    if (i % 25 == 0) m.body += "Unicode: \u20ac \u2603\n";
    m.message_id = "<" + std::to_string(i) + ".general@bbs.example>";
    // i / 2 is never above i, so a reply names an id within the corpus: message 9 answers message
    // 4.
    if (i % 3 == 0) m.in_reply_to = "<" + std::to_string(i / 2) + ".general@bbs.example>";
    m.written = qwk::QwkTime{1709647629 + static_cast<int64_t>(i) * 60, -5 * 3600};
    msgs.push_back(std::move(m));
  }
  return msgs;
}

std::vector<qwk::QwkConference> conferences() {
  std::vector<qwk::QwkConference> c;
  for (uint16_t n = 1; n <= 20; ++n) c.push_back({"AREA" + std::to_string(n), "Area " + std::to_string(n), n});
  return c;
}

// Built on the first call and kept until exit, so the benchmarks share one corpus, which the const
// reference keeps them from altering.
const std::vector<qwk::QwkMessage>& messages() {
  static const auto m = make_messages();
  return m;
}

void BM_WriteQwkPacket(benchmark::State& state) {
  qwk::OfflinePacketInfo info("mybbs", "My BBS", "Joe Caller");
  auto confs = conferences();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string packet = qwk::qwk_write_packet(info, confs, messages(), qwk::QwkTime{});
    bytes = packet.size();
    benchmark::DoNotOptimize(packet.data());
  }
  state.counters["zip_MiB"] = static_cast<double>(bytes) / (1 << 20);
  // The library multiplies this by the iteration count before dividing by time: 5 iterations in 2
  // seconds show as 125,000.
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kMessages), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadQwkPacket(benchmark::State& state) {
  qwk::OfflinePacketInfo info("mybbs", "My BBS", "Joe Caller");
  // Written before the loop, so that only reading is timed.
  const std::string packet = qwk::qwk_write_packet(info, conferences(), messages(), qwk::QwkTime{});
  for (auto _ : state) {
    qwk::QwkPacket p = qwk::qwk_read_packet(packet);
    // Without this check, a reader that dropped messages would merely look faster.
    if (p.messages.size() != kMessages) state.SkipWithError("wrong message count");
    benchmark::DoNotOptimize(p.messages.data());
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kMessages), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteAndReadRep(benchmark::State& state) {
  qwk::HubConfig hub;
  hub.id = "VERT";
  for (auto _ : state) {
    std::string rep = qwk::rep_for_hub(hub, messages());
    qwk::QwkRep r = qwk::rep_read(rep, "VERT");
    if (r.messages.size() != kMessages) state.SkipWithError("wrong message count");
    benchmark::DoNotOptimize(r.messages.data());
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kMessages), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_WriteQwkPacket)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadQwkPacket)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteAndReadRep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
