// Runs a libFuzzer target without libFuzzer: every input file named on the
// command line (files, or folders of files), then -runs=N inputs made by
// mutating them with a fixed-seed generator. Used for the quick smoke run
// the test suite does with the ordinary compiler; real fuzzing builds the
// same target with clang's libFuzzer (scripts/fuzz).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run_one(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Bytes that matter to the readers, so mutations reach the interesting paths.
constexpr unsigned char kTokens[] = {0xE3, '\n', '\r', ' ', '[', ']', ':', '=', '@', '0', '1',
                                     '9', 'Z', '+', '-', 0xFF, 0x80, 0xC3, 0x00, '\t'};

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to a token
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(kTokens[pick(sizeof kTokens)]);
        break;
      case 2:  // insert tokens
        s.insert(pick(s.size() + 1), std::string(1 + pick(4), static_cast<char>(kTokens[pick(sizeof kTokens)])));
        break;
      case 3:  // erase a run
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(s.size() - at, 64)));
        }
        break;
      case 4:  // splice in part of another seed
        if (!seeds.empty()) {
          const std::string& o = seeds[pick(seeds.size())];
          if (!o.empty()) {
            size_t from = pick(o.size());
            s.insert(pick(s.size() + 1), o.substr(from, 1 + pick(std::min<size_t>(o.size() - from, 256))));
          }
        }
        break;
      case 5:  // a number in a header field
        if (s.size() > 3) {
          std::string n = std::to_string(rng() % 100000);
          s.replace(pick(s.size() - 1), std::min(n.size(), s.size()), n);
        }
        break;
      default:  // cut the end
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  uint64_t seed = 1;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      runs = std::atol(arg.c_str() + 6);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) seeds.push_back(read_file(e.path()));
    } else {
      seeds.push_back(read_file(arg));
    }
  }
  for (const auto& s : seeds) run_one(s);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    std::string base = seeds.empty() ? std::string() : seeds[static_cast<size_t>(rng() % seeds.size())];
    run_one(mutate(base, seeds, rng));
  }
  std::printf("ran %zu seeds and %ld mutated inputs\n", seeds.size(), runs);
  return 0;
}
