// One password hash at the stored costs (argon2id, m=19456 KiB, t=2, p=1,
// 16-byte salt, 32-byte output): Debian's libargon2 against our vector
// code, in turn, each timed in the thread's CPU time so a loaded machine's
// waits count for none. Both work in one kept mapping, as a pool thread's
// hashes do, and both wipe it at the end as they do in the server.
//   taskset -c 10-14 build/bench/argon2_hash [--pairs N]
#include <argon2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/argon2.hpp"

using namespace kestrove;

namespace {

constexpr uint32_t kMemoryKiB = 19456, kPasses = 2, kLanes = 1;

uint8_t* g_kept = nullptr;
size_t g_kept_bytes = 0;

bool keep(uint8_t** memory, size_t bytes) {
  if (!g_kept) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    g_kept = static_cast<uint8_t*>(p);
    g_kept_bytes = bytes;
  }
  if (bytes != g_kept_bytes) return false;
  *memory = g_kept;
  return true;
}
int keep_for_library(uint8_t** memory, size_t bytes) {
  return keep(memory, bytes) ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
void keep_back(uint8_t*, size_t) {}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<uint8_t> g_password = {'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'};
std::vector<uint8_t> g_salt(16, 0x5a);

double run_library(std::vector<uint8_t>& out) {
  std::vector<uint8_t> pwd = g_password;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = uint32_t(out.size());
  ctx.pwd = pwd.data();
  ctx.pwdlen = uint32_t(pwd.size());
  ctx.salt = g_salt.data();
  ctx.saltlen = uint32_t(g_salt.size());
  ctx.t_cost = kPasses;
  ctx.m_cost = kMemoryKiB;
  ctx.lanes = kLanes;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = keep_for_library;
  ctx.free_cbk = keep_back;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const double start = thread_cpu_seconds();
  const int rc = argon2_ctx(&ctx, Argon2_id);
  const double took = thread_cpu_seconds() - start;
  return rc == ARGON2_OK ? took : -1;
}

double run_ours(std::vector<uint8_t>& out) {
  argon2::Request r;
  r.type = argon2::Type::id;
  r.version = 0x13;
  r.memory_kib = kMemoryKiB;
  r.passes = kPasses;
  r.lanes = kLanes;
  r.password = g_password;
  r.salt = g_salt;
  r.out = out;
  static constexpr argon2::Memory kKept{keep, keep_back};
  const double start = thread_cpu_seconds();
  const argon2::Status st = argon2::hash(r, &kKept);
  const double took = thread_cpu_seconds() - start;
  return st == argon2::Status::ok ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--pairs" && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--pairs N]\n", argv[0]);
      return 2;
    }
  }
  if (!argon2::vector_code_available()) {
    std::printf("skipped: this CPU has no AVX2, so the server uses libargon2 alone\n");
    return 0;
  }
  std::vector<uint8_t> lib_out(32), our_out(32);
  // One of each first, not counted: the mapping's page faults fall there.
  if (run_library(lib_out) < 0 || run_ours(our_out) < 0 || lib_out != our_out) {
    std::fprintf(stderr, "the two hashes failed or differ\n");
    return 1;
  }
  std::vector<double> lib, ours, loads;
  std::printf("argon2id m=%u KiB t=%u p=%u, CPU time per hash, one thread\n", kMemoryKiB, kPasses, kLanes);
  for (int k = 0; k < pairs; ++k) {
    loads.push_back(load_average());
    // Which goes first alternates, so neither always finds the cache warm.
    if (k % 2 == 0) {
      lib.push_back(run_library(lib_out));
      ours.push_back(run_ours(our_out));
    } else {
      ours.push_back(run_ours(our_out));
      lib.push_back(run_library(lib_out));
    }
    if (lib.back() < 0 || ours.back() < 0 || lib_out != our_out) {
      std::fprintf(stderr, "the two hashes failed or differ\n");
      return 1;
    }
    std::printf("  pair %d: libargon2 %.1f ms, ours %.1f ms, ratio %.2f (load %.1f)\n", k + 1, lib.back() * 1e3,
                ours.back() * 1e3, lib.back() / ours.back(), loads.back());
  }
  const double ml = median(lib), mo = median(ours);
  std::printf("median: libargon2 %.1f ms, ours %.1f ms, ours takes %.2f of libargon2's CPU (load %.1f to %.1f)\n",
              ml * 1e3, mo * 1e3, mo / ml, *std::min_element(loads.begin(), loads.end()),
              *std::max_element(loads.begin(), loads.end()));
  ::munmap(g_kept, g_kept_bytes);
  return 0;
}
