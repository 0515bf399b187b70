// The script engine on two small programs, and Debian's python3 and lua5.4
// running the same programs for comparison. Every side reports the CPU time
// of its own work (ours the thread's, the peers process_time and os.clock),
// so start-up is left out and a loaded machine's waits count for none. On a
// shared machine, run ours and the peers alternately and compare medians:
//   rhai_fib --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//            --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "rhai/engine.hpp"

namespace {

const char* kFibRhai = R"(
fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }
fib(25)
)";

const char* kLoopRhai = R"(
let sum = 0;
let i = 0;
while i < 1000000 { sum += i; i += 1; }
sum
)";

const char* kFibPython = R"(
import time
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
t = time.process_time()
fib(25)
print(time.process_time() - t)
)";

const char* kLoopPython = R"(
import time
t = time.process_time()
s = 0
i = 0
while i < 1000000:
    s += i
    i += 1
print(time.process_time() - t)
)";

// The same loop inside a function, where CPython's locals are faster.
const char* kLoopPythonFn = R"(
import time
def run():
    s = 0
    i = 0
    while i < 1000000:
        s += i
        i += 1
    return s
t = time.process_time()
run()
print(time.process_time() - t)
)";

const char* kFibLua = R"(
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local t = os.clock()
fib(25)
print(os.clock() - t)
)";

// Locals of the main chunk, which Lua keeps in registers.
const char* kLoopLua = R"(
local t = os.clock()
local s = 0
local i = 0
while i < 1000000 do s = s + i; i = i + 1 end
print(os.clock() - t)
)";

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void run_rhai(benchmark::State& state, const char* script) {
  for (auto _ : state) {
    rhai::Engine engine;
    engine.set_max_expr_depths(64, 64);
    const double start = thread_cpu_seconds();
    benchmark::DoNotOptimize(engine.eval(script));
    state.SetIterationTime(thread_cpu_seconds() - start);
  }
}

// Runs a program (python3 -c or lua5.4 -e; it holds no single quote) that
// prints the seconds its work took.
void run_peer(benchmark::State& state, const char* run, const char* program) {
  for (auto _ : state) {
    std::string cmd = std::string(run) + " '";
    cmd += program;
    cmd += "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("the interpreter did not start");
      return;
    }
    double seconds = 0;
    if (std::fscanf(p, "%lf", &seconds) != 1) {
      pclose(p);
      state.SkipWithError("the interpreter gave no timing (is it installed?)");
      return;
    }
    pclose(p);
    state.SetIterationTime(seconds);
  }
}

void BM_RhaiFib25(benchmark::State& s) { run_rhai(s, kFibRhai); }
void BM_RhaiLoop1M(benchmark::State& s) { run_rhai(s, kLoopRhai); }
void BM_PythonFib25(benchmark::State& s) { run_peer(s, "/usr/bin/python3 -c", kFibPython); }
void BM_PythonLoop1M(benchmark::State& s) { run_peer(s, "/usr/bin/python3 -c", kLoopPython); }
void BM_PythonLoop1MInFunction(benchmark::State& s) { run_peer(s, "/usr/bin/python3 -c", kLoopPythonFn); }
void BM_LuaFib25(benchmark::State& s) { run_peer(s, "/usr/bin/lua5.4 -e", kFibLua); }
void BM_LuaLoop1M(benchmark::State& s) { run_peer(s, "/usr/bin/lua5.4 -e", kLoopLua); }

}  // namespace

BENCHMARK(BM_RhaiFib25)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PythonFib25)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_LuaFib25)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_RhaiLoop1M)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PythonLoop1M)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PythonLoop1MInFunction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_LuaLoop1M)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
