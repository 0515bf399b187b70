// The script engine on two small programs, and python3 running the same
// programs for comparison (python3 times itself, so its start-up is left out).
#include <benchmark/benchmark.h>

#include <cstdio>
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
t = time.perf_counter()
fib(25)
print(time.perf_counter() - t)
)";

const char* kLoopPython = R"(
import time
t = time.perf_counter()
s = 0
i = 0
while i < 1000000:
    s += i
    i += 1
print(time.perf_counter() - t)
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
t = time.perf_counter()
run()
print(time.perf_counter() - t)
)";

void run_rhai(benchmark::State& state, const char* script) {
  for (auto _ : state) {
    rhai::Engine engine;
    engine.set_max_expr_depths(64, 64);
    benchmark::DoNotOptimize(engine.eval(script));
  }
}

// Runs a python3 program that prints the seconds its work took.
void run_python(benchmark::State& state, const char* program) {
  for (auto _ : state) {
    std::string cmd = "python3 -c '";
    cmd += program;
    cmd += "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("python3 did not start");
      return;
    }
    double seconds = 0;
    if (std::fscanf(p, "%lf", &seconds) != 1) {
      pclose(p);
      state.SkipWithError("python3 gave no timing");
      return;
    }
    pclose(p);
    state.SetIterationTime(seconds);
  }
}

void BM_RhaiFib25(benchmark::State& s) { run_rhai(s, kFibRhai); }
void BM_RhaiLoop1M(benchmark::State& s) { run_rhai(s, kLoopRhai); }
void BM_PythonFib25(benchmark::State& s) { run_python(s, kFibPython); }
void BM_PythonLoop1M(benchmark::State& s) { run_python(s, kLoopPython); }
void BM_PythonLoop1MInFunction(benchmark::State& s) { run_python(s, kLoopPythonFn); }

}  // namespace

BENCHMARK(BM_RhaiFib25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonFib25)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_RhaiLoop1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonLoop1M)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PythonLoop1MInFunction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
