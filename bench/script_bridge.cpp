// The cost of one script function call: a request from the script thread to
// the session task and its answer (user("alias"), which touches nothing
// else), against the same loop calling nothing. Also the cost of starting a
// run (a fresh engine on the blocking pool) for an empty script, and the
// engine's two reference programs (fib(25), a million-step loop) run as a
// menu script, with the cancel flag and the session watching the line.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "shell/script.hpp"
#include "tests/support/scripted_stream.hpp"
#include "session/session.hpp"
#include "tests/support/features_support.hpp"

namespace asio = boost::asio;
using namespace kestrove;
namespace fs = std::filesystem;

namespace {

struct Bench {
  Bench() {
    dir = fs::temp_directory_path() / ("kestrove-bench-script-" + std::to_string(::getpid()));
    fs::create_directories(dir / "menus");
    auto cfg = std::make_shared<Config>();
    cfg->home = dir;
    cfg->main = default_config();
    s = std::make_unique<Session>(std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Chunk>{}));
    s->settings = cfg;
    s->features = kestrove::testing::full_features();
    s->user.alias = "Bench";
  }
  ~Bench() {
    s.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void script(const std::string& text) { std::ofstream(dir / "menus" / "b.rhai") << text; }
  void run() {
    asio::io_context io;
    bool go_on = false;
    asio::co_spawn(io, run_script(*s, "b"), [&](std::exception_ptr e, bool v) {
      if (e) std::rethrow_exception(e);
      go_on = v;
    });
    io.run();
    benchmark::DoNotOptimize(go_on);
  }
  fs::path dir;
  std::unique_ptr<Session> s;
};

void BM_CallsIntoTheSession(benchmark::State& st) {
  Bench b;
  b.script("let n = 0; while n < 10000 { user(\"alias\"); n += 1; }");
  for (auto _ : st) b.run();
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_CallsIntoTheSession)->Unit(benchmark::kMillisecond);

void BM_SameLoopWithoutCalls(benchmark::State& st) {
  Bench b;
  b.script("let n = 0; while n < 10000 { let x = \"alias\"; n += 1; }");
  for (auto _ : st) b.run();
}
BENCHMARK(BM_SameLoopWithoutCalls)->Unit(benchmark::kMillisecond);

void BM_EmptyScriptRun(benchmark::State& st) {
  Bench b;
  b.script("");
  for (auto _ : st) b.run();
}
BENCHMARK(BM_EmptyScriptRun)->Unit(benchmark::kMicrosecond);

void BM_Fib25AsAMenuScript(benchmark::State& st) {
  Bench b;
  b.script("fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\nfib(25);");
  for (auto _ : st) b.run();
}
BENCHMARK(BM_Fib25AsAMenuScript)->Unit(benchmark::kMillisecond);

void BM_Loop1MAsAMenuScript(benchmark::State& st) {
  Bench b;
  b.script("let sum = 0;\nlet i = 0;\nwhile i < 1000000 { sum += i; i += 1; }\nsum;");
  for (auto _ : st) b.run();
}
BENCHMARK(BM_Loop1MAsAMenuScript)->Unit(benchmark::kMillisecond);

}  // namespace
