// Access checks over a menu's worth of items, and the connection filter
// against three long filter lists.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rules/access.hpp"
#include "base/clock.hpp"
#include "server/filter.hpp"

namespace {

using namespace kestrove;
namespace fs = std::filesystem;

// The 100 items cycle through the ten forms, so i = 3, 13, 23 and so on share a string and each
// form makes up a tenth of the menu.
std::vector<std::string> menu_access_strings() {
  static const char* forms[] = {
      "",
      "LEVEL 20",
      "LEVEL 60 AND NOT FLAG B",
      "$L60 $FA | SYSOP",
      "FLAG2 ABC OR (LEVEL 90 AND NOT GUEST)",
      "NOT GUEST",
      "ANSI TELNET | SSH",
      "DAY MON TIME 08:00 NOT TIME 22",
      "CREDIT 10 PCR 20 UDR 30",
      "LEVEL >= 20",  // does not parse: sysops only
  };
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) out.emplace_back(forms[i % 10]);
  return out;
}

// The strings and the caller's context are built before the loop, so the timing covers the
// access_allows calls and the sum over them.
void BM_AccessAllowsMenu(benchmark::State& state) {
  auto items = menu_access_strings();
  User u;
  u.id = 12;
  u.level = 60;
  u.flags[0] = "AC";
  u.flags[1] = "ABC";
  u.credits = 40960;
  u.calls = 10;
  u.posts = 5;
  AccessCtx ctx = access_ctx_outside(u, "Telnet");
  for (auto _ : state) {
    // Adding up the results and handing the sum to DoNotOptimize keeps the compiler from dropping
    // the calls.
    int shown = 0;
    for (const auto& a : items) shown += access_allows(a, ctx);
    benchmark::DoNotOptimize(shown);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(items.size()));
}
BENCHMARK(BM_AccessAllowsMenu);

// A temporary home folder, removed again by the destructor. The process id and the suffix in its
// name keep the two benchmarks' folders, and those of parallel runs, apart.
struct Folder {
  fs::path dir;
  Config cfg;
  explicit Folder(bool with_lists) {
    dir = fs::temp_directory_path() / ("kestrove-bench-filter-" + std::to_string(::getpid()) +
                                       (with_lists ? "-lists" : "-none"));
    fs::create_directories(dir / "screens");
    fs::create_directories(dir / "text");
    cfg.home = dir;
    cfg.main.security.max_connects_per_minute = 0;
    if (!with_lists) return;
    // The fixed seed gives the same lists on each run. The generator carries on from the first
    // file into the second, so the two address lists differ.
    std::mt19937 rng(7);
    auto octet = [&] { return std::to_string(rng() % 256); };
    for (const char* list : {"ip-silent", "ip"}) {
      std::ofstream out(dir / "screens" / (std::string(list) + ".can"));
      out << "; addresses refused here\n";
      for (int i = 0; i < 1000; ++i) {
        // Each of the four line shapes fills 250 of a file's 1000 rows.
        switch (i % 4) {
          case 0: out << "10." << octet() << "." << octet() << ".0/24\n"; break;
          case 1: out << "172.16." << octet() << "." << octet() << "\t; added by hand\n"; break;
          case 2: out << "2001:db8::" << std::hex << rng() % 65536 << std::dec << "\n"; break;
          default: out << "192.168." << octet() << ".*\n"; break;
        }
      }
    }
    std::ofstream out(dir / "screens" / "host.can");
    // Three name shapes take turns: 0 gives "*.dial0.example.net", 1 gives "~spam1" and 2 gives
    // "host2.example.org".
    for (int i = 0; i < 1000; ++i) {
      if (i % 3 == 0) out << "*.dial" << i << ".example.net\n";
      else if (i % 3 == 1) out << "~spam" << i << "\n";
      else out << "host" << i << ".example.org\n";
    }
  }
  ~Folder() {
    // With an error_code, remove_all reports trouble through ec, so a failed removal does not
    // throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ConnectionCheckThreeLists(benchmark::State& state) {
  Folder f(true);
  AddrTable t;
  for (auto _ : state) {
    // Neither the address nor the host name fits an entry written by Folder, so this measures a
    // caller whom no list names.
    auto v = filter_check_connection(t, f.cfg, "203.0.113.77", "caller.isp.example.com");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ConnectionCheckThreeLists);

void BM_ConnectionCheckNoLists(benchmark::State& state) {
  Folder f(false);
  AddrTable t;
  for (auto _ : state) {
    auto v = filter_check_connection(t, f.cfg, "203.0.113.77");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ConnectionCheckNoLists);

}  // namespace
