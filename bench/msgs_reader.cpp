// The message reader over an area of 100,000 messages: entering the area and
// showing its first message (time), and what the reader's list of the area
// holds in memory, against loading the area with its bodies.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>

#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "tests/support/scripted_stream.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "tests/support/term_support.hpp"
#include "tests/support/features_support.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

constexpr int kMessages = 100'000;

fs::path bench_dir() {
  return fs::temp_directory_path() / ("kestrove-bench-reader-" + std::to_string(::getpid()));
}

// Bodies of about 1 KB, as echomail often has.
std::vector<Msg> make_batch(int n) {
  std::string body;
  while (body.size() < 1000) body += "A line of an ordinary message body, as people write them.\r\n";
  std::vector<Msg> v;
  v.reserve(n);
  for (int i = 1; i <= n; ++i) {
    Msg m;
    m.area = "BIG";
    m.num = i;
    m.from_name = "Writer " + std::to_string(i % 97);
    m.to_name = "All";
    m.subject = "Subject number " + std::to_string(i);
    m.date = 1'600'000'000 + int64_t{i} * 60;
    m.body = body;
    m.msgid = "1:2/3 " + std::to_string(i);
    m.reply_to = i > 1 && i % 3 ? i - 1 : 0;
    m.origin = "ftn:fidonet";
    v.push_back(std::move(m));
  }
  return v;
}

struct Board {
  Board() {
    fs::remove_all(bench_dir());
    db = db_open(bench_dir() / "kestrove.db");
    import_msgs(db, make_batch(kMessages));
    Config c;
    c.home = bench_dir();
    c.main = default_config();
    Group g;
    g.name = "Echoes";
    Area a;
    a.code = "BIG";
    a.name = "A big echo";
    g.area.push_back(a);
    c.groups.push_back(g);
    auto [tx, rx] = make_channel<std::string>();
    events = std::move(rx);
    server = server_new(c, db, tx);
    server->features = kestrove::testing::full_features();
    reader = create_user(db, "Reader", "secret99", 50, 240);
  }
  ~Board() {
    server.reset();
    db = Db();
    fs::remove_all(bench_dir());
  }
  Db db;
  std::shared_ptr<Server> server;
  std::optional<Receiver<std::string>> events;
  User reader;
};

Board& board() {
  static Board b;
  return b;
}

// Heap in use, large (mapped) blocks included.
size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_EnterAreaAndShowTheFirst(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    state.PauseTiming();
    FakeTime ft;
    boost::asio::io_context io;
    auto stream = std::make_unique<ScriptedStream>(
        std::vector<ScriptedStream::Chunk>{{std::chrono::milliseconds(0), "q"}});
    Session s(std::move(stream));
    s.server = b.server;
    s.settings = current_config(*b.server);
    s.db = b.db;
    s.user = b.reader;
    s.term.paging = false;
    state.ResumeTiming();
    testing::run_fake(ft, io, read_messages(s, "BIG", 0, false));
    state.PauseTiming();
    set_lastread(b.db, b.reader.id, "BIG", 0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EnterAreaAndShowTheFirst)->Unit(benchmark::kMillisecond);

// The reader's stretch: numbers and reply links of 1,000 messages on each
// side of where it reads, a row fetched when shown.
void BM_ReaderList(benchmark::State& state) {
  Board& b = board();
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    auto list = area_thread_window(b.db, "BIG", 50000, 1000, 1000);
    bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(list.keys.data());
  }
  state.counters["list_bytes"] = double(bytes);
}
BENCHMARK(BM_ReaderList)->Unit(benchmark::kMillisecond);

// For comparison: the whole area with its bodies.
void BM_AreaWithBodies(benchmark::State& state) {
  Board& b = board();
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    auto list = msgs_after(b.db, "BIG", 0, 100000);
    bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["list_bytes"] = double(bytes);
}
BENCHMARK(BM_AreaWithBodies)->Unit(benchmark::kMillisecond);

}  // namespace
