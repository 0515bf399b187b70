// A short, repeatable run of the fuzz target without libFuzzer, for the test
// suite: every seed file, then a fixed number of seeded random mutations of
// them (bit flips, byte changes, cuts, insertions, splices).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS]\n", argv[0]);
    return 2;
  }
  const long mutations = argc > 2 ? std::atol(argv[2]) : 10000;
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream f(e.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) return 2;
  for (const auto& s : seeds) run(s);

  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0; };
  for (long i = 0; i < mutations; ++i) {
    std::string s = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(8));
    for (int k = 0; k < edits; ++k) {
      switch (pick(6)) {
        case 0:
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
          break;
        case 2:
          if (!s.empty()) s.resize(pick(s.size()));
          break;
        case 3:
          s.insert(pick(s.size() + 1), std::string(1 + pick(40), static_cast<char>(pick(256))));
          break;
        case 4: {
          const std::string& o = seeds[pick(seeds.size())];
          if (!o.empty()) {
            const std::size_t a = pick(o.size());
            s.insert(pick(s.size() + 1), o.substr(a, pick(o.size() - a) + 1));
          }
          break;
        }
        case 5:
          if (s.size() > 2) {
            const std::size_t at = pick(s.size() - 1);
            const char words[][2] = {{0, 0}, {2, 0}, {1, 0}, {'\xff', '\xff'}, {0, 1}};
            const auto& w = words[pick(5)];
            s[at] = w[0];
            s[at + 1] = w[1];
          }
          break;
      }
    }
    if (std::getenv("FTN_FUZZ_DUMP")) {
      std::ofstream(std::getenv("FTN_FUZZ_DUMP"), std::ios::binary) << s;
    }
    run(s);
  }
  std::printf("%zu seeds and %ld mutations ran\n", seeds.size(), mutations);
  return 0;
}
