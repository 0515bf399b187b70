// The script engine building a long string and working a large object map,
// beside Debian's /usr/bin/python3 running the same programs. Each run is a
// fresh process on both sides (ours this program run again with --one,
// so no run finds memory a run before it left behind), and each side
// reports the CPU time of its own work: ours the thread's CPU clock around
// eval, python3 time.process_time around a function holding the work, where
// its locals are fastest. Ours and python3 run in turn, pair by pair, with
// the load average read before each pair; the medians and their ratio
// (python3's time / ours: above 1 means we are faster) come last. By hand:
//
//   build/bench/rhai_strings_maps [--pairs N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "rhai/engine.hpp"

namespace {

struct Work {
  const char* name;
  const char* rhai;
  const char* python;  // prints the seconds its work took; holds no single quote
};

// 200,000 appends of short strings, some of them numbers.
const char* kBuildRhai = R"(
let s = "";
for i in 0..100000 { s += "line "; s += i; }
s.len()
)";

const char* kBuildPython = R"(
import time
def run():
    s = ""
    for i in range(100000):
        s += "line "
        s += str(i)
    return len(s)
t = time.process_time()
run()
print(time.process_time() - t)
)";

// 100,000 keys put in, each read back three times and counted up once.
const char* kMapRhai = R"(
let m = #{};
for i in 0..100000 { m["k" + i] = i; }
let sum = 0;
for r in 0..3 { for i in 0..100000 { sum += m["k" + i]; } }
for i in 0..100000 { m["k" + i] += 1; }
sum + m.len()
)";

const char* kMapPython = R"(
import time
def run():
    m = {}
    for i in range(100000):
        m["k" + str(i)] = i
    s = 0
    for r in range(3):
        for i in range(100000):
            s += m["k" + str(i)]
    for i in range(100000):
        m["k" + str(i)] += 1
    return s + len(m)
t = time.process_time()
run()
print(time.process_time() - t)
)";

// The same, with the look-ups in a scattered order (a tree finds
// neighbouring keys in memory it touched a moment before; a hash does not).
const char* kMapScatteredRhai = R"(
let m = #{};
for i in 0..100000 { m["k" + i] = i; }
let sum = 0;
for r in 0..3 { for i in 0..100000 { sum += m["k" + (i * 7919) % 100000]; } }
for i in 0..100000 { m["k" + (i * 7919) % 100000] += 1; }
sum + m.len()
)";

const char* kMapScatteredPython = R"(
import time
def run():
    m = {}
    for i in range(100000):
        m["k" + str(i)] = i
    s = 0
    for r in range(3):
        for i in range(100000):
            s += m["k" + str((i * 7919) % 100000)]
    for i in range(100000):
        m["k" + str((i * 7919) % 100000)] += 1
    return s + len(m)
t = time.process_time()
run()
print(time.process_time() - t)
)";

const Work kWork[] = {
    {"string building (200,000 appends)", kBuildRhai, kBuildPython},
    {"map: 100,000 keys in, 400,000 look-ups", kMapRhai, kMapPython},
    {"map: the same, looked up in a scattered order", kMapScatteredRhai, kMapScatteredPython},
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs one work and prints the seconds it took (the child side of --one).
int run_one(const char* script) {
  rhai::Engine engine;
  const double start = thread_cpu_seconds();
  rhai::Value v = engine.eval(script);
  const double took = thread_cpu_seconds() - start;
  if (!v.is(rhai::Type::Int)) {
    std::fprintf(stderr, "the script gave no number\n");
    return 1;
  }
  std::printf("%.9f\n", took);
  return 0;
}

// Seconds a command printed; negative when it printed none.
double timed_by(const std::string& cmd) {
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double seconds = -1;
  if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
  pclose(p);
  return seconds;
}

// This program's own path (what popen's shell calls /proc/self/exe is the shell).
std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    std::fprintf(stderr, "cannot find this program's path\n");
    std::exit(1);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

double run_ours(std::size_t work) {
  static const std::string self = self_path();
  double s = timed_by("'" + self + "' --one " + std::to_string(work));
  if (s < 0) {
    std::fprintf(stderr, "our run gave no timing\n");
    std::exit(1);
  }
  return s;
}

// Negative when python3 is missing or printed no timing.
double run_python(const char* program) {
  if (access("/usr/bin/python3", X_OK) != 0) return -1;
  return timed_by(std::string("/usr/bin/python3 -c '") + program + "'");
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--one") {
      const std::size_t k = std::strtoul(argv[i + 1], nullptr, 10);
      return k < std::size(kWork) ? run_one(kWork[k].rhai) : 2;
    }
    if (std::string(argv[i]) == "--pairs") {
      pairs = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: %s [--pairs N]\n", argv[0]);
      return 2;
    }
  }
  for (std::size_t wk = 0; wk < std::size(kWork); ++wk) {
    const Work& w = kWork[wk];
    std::vector<double> ours, peer, loads;
    std::printf("%s\n", w.name);
    for (int k = 0; k < pairs; ++k) {
      loads.push_back(load_average());
      ours.push_back(run_ours(wk));
      peer.push_back(run_python(w.python));
      if (peer.back() < 0) {
        std::printf("  skipped: /usr/bin/python3 did not run or gave no timing\n");
        return 0;
      }
      std::printf("  pair %d: ours %.1f ms, python3 %.1f ms, ratio %.2f (load %.1f)\n", k + 1,
                  ours.back() * 1e3, peer.back() * 1e3, peer.back() / ours.back(), loads.back());
    }
    const double mo = median(ours), mp = median(peer);
    std::printf("  median: ours %.1f ms, python3 %.1f ms, ratio %.2f (load %.1f to %.1f)\n",
                mo * 1e3, mp * 1e3, mp / mo, *std::min_element(loads.begin(), loads.end()),
                *std::max_element(loads.begin(), loads.end()));
  }
  return 0;
}
