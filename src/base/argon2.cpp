#include "base/argon2.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTROVE_ARGON2_X86 1
#include <immintrin.h>
#endif

namespace kestrove::argon2 {

#if KESTROVE_ARGON2_X86
namespace {

// Only x86-64 builds get here, and x86 is little-endian: the words of a
// block are stored as Argon2 writes them, so bytes and words are one copy.

constexpr size_t kBlockWords = 128;
constexpr size_t kBlockBytes = 1024;
constexpr uint32_t kSlices = 4;

void wipe(void* p, size_t n) { ::explicit_bzero(p, n); }

void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

// ---- BLAKE2b, for the first and last hashes ----

constexpr uint64_t kBlakeIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                  0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                  0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Unkeyed BLAKE2b with an output of 1 to 64 bytes; wiped when it ends.
class Blake2b {
 public:
  explicit Blake2b(size_t outlen) : outlen_(outlen) {
    std::memcpy(h_, kBlakeIv, sizeof h_);
    h_[0] ^= 0x01010000ULL ^ outlen;
  }
  ~Blake2b() { wipe(this, sizeof *this); }
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  void update(const void* data, size_t n) {
    auto* in = static_cast<const uint8_t*>(data);
    while (n > 0) {
      // The last block is compressed by finish(), flagged as the last.
      if (fill_ == sizeof buf_) {
        count(sizeof buf_);
        compress(false);
        fill_ = 0;
      }
      size_t take = std::min(sizeof buf_ - fill_, n);
      std::memcpy(buf_ + fill_, in, take);
      fill_ += take, in += take, n -= take;
    }
  }
  void update32(uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    update(b, 4);
  }

  // Writes the outlen bytes of the digest.
  void finish(uint8_t* out) {
    count(fill_);
    std::memset(buf_ + fill_, 0, sizeof buf_ - fill_);
    compress(true);
    std::memcpy(out, h_, outlen_);
  }

 private:
  void count(size_t n) {
    t_[0] += n;
    if (t_[0] < n) ++t_[1];
  }

  void compress(bool last) {
    uint64_t m[16], v[16];
    std::memcpy(m, buf_, sizeof m);
    std::memcpy(v, h_, sizeof h_);
    std::memcpy(v + 8, kBlakeIv, sizeof kBlakeIv);
    v[12] ^= t_[0];
    v[13] ^= t_[1];
    if (last) v[14] = ~v[14];
    auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
      v[a] = v[a] + v[b] + x;
      v[d] = rotr(v[d] ^ v[a], 32);
      v[c] = v[c] + v[d];
      v[b] = rotr(v[b] ^ v[c], 24);
      v[a] = v[a] + v[b] + y;
      v[d] = rotr(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = rotr(v[b] ^ v[c], 63);
    };
    for (const auto& s : kSigma) {
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
    wipe(m, sizeof m);
    wipe(v, sizeof v);
  }

  uint64_t h_[8];
  uint64_t t_[2] = {0, 0};
  uint8_t buf_[128];
  size_t fill_ = 0;
  size_t outlen_;
};

// Argon2's hash of any output length: BLAKE2b itself up to 64 bytes, past
// that a chain of 64-byte BLAKE2b hashes giving 32 bytes each, the last one
// as long as what remains.
void hash_long(uint8_t* out, uint32_t outlen, const uint8_t* in, size_t inlen) {
  if (outlen <= 64) {
    Blake2b b(outlen);
    b.update32(outlen);
    b.update(in, inlen);
    b.finish(out);
    return;
  }
  uint8_t v[64];
  {
    Blake2b b(64);
    b.update32(outlen);
    b.update(in, inlen);
    b.finish(v);
  }
  std::memcpy(out, v, 32);
  out += 32;
  uint32_t left = outlen - 32;
  while (left > 64) {
    Blake2b b(64);
    b.update(v, 64);
    b.finish(v);
    std::memcpy(out, v, 32);
    out += 32;
    left -= 32;
  }
  Blake2b b(left);
  b.update(v, 64);
  b.finish(out);
  wipe(v, sizeof v);
}

// ---- The block fill ----

struct Instance {
  uint64_t* memory;
  uint32_t memory_blocks, segment_length, lane_length, lanes, passes, version;
  Type type;
};

// Where in its lane block `index` of a segment takes its reference block,
// from the low 32 bits of its pseudo-random word: any finished block it may
// see, the most recent likelier.
uint32_t reference_index(const Instance& in, uint32_t pass, uint32_t slice, uint32_t index,
                         uint32_t pseudo_rand, bool same_lane) {
  uint32_t area;
  if (pass == 0) {
    if (slice == 0) area = index - 1;
    else if (same_lane) area = slice * in.segment_length + index - 1;
    else area = slice * in.segment_length + (index == 0 ? uint32_t(-1) : 0);
  } else {
    if (same_lane) area = in.lane_length - in.segment_length + index - 1;
    else area = in.lane_length - in.segment_length + (index == 0 ? uint32_t(-1) : 0);
  }
  uint64_t rel = pseudo_rand;
  rel = (rel * rel) >> 32;
  rel = area - 1 - ((uint64_t(area) * rel) >> 32);
  uint32_t start = 0;
  if (pass != 0) start = slice == kSlices - 1 ? 0 : (slice + 1) * in.segment_length;
  return uint32_t((start + rel) % in.lane_length);
}

#define KESTROVE_AVX2 __attribute__((target("avx2"), always_inline)) inline

KESTROVE_AVX2 __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }

KESTROVE_AVX2 __m256i rotr24(__m256i x) {
  const __m256i by3 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,  //
                                       3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, by3);
}

KESTROVE_AVX2 __m256i rotr16(__m256i x) {
  const __m256i by2 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,  //
                                       2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, by2);
}

KESTROVE_AVX2 __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

// x + y + 2 * lo32(x) * lo32(y), in each of the four words.
KESTROVE_AVX2 __m256i blamka(__m256i x, __m256i y) {
  const __m256i z = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(z, z));
}

// The G function on four columns at once, for two independent sets of
// sixteen words side by side so the CPU has two chains to overlap.
KESTROVE_AVX2 void g4x2(__m256i& a0, __m256i& b0, __m256i& c0, __m256i& d0,  //
                        __m256i& a1, __m256i& b1, __m256i& c1, __m256i& d1) {
  a0 = blamka(a0, b0);
  a1 = blamka(a1, b1);
  d0 = rotr32(_mm256_xor_si256(d0, a0));
  d1 = rotr32(_mm256_xor_si256(d1, a1));
  c0 = blamka(c0, d0);
  c1 = blamka(c1, d1);
  b0 = rotr24(_mm256_xor_si256(b0, c0));
  b1 = rotr24(_mm256_xor_si256(b1, c1));
  a0 = blamka(a0, b0);
  a1 = blamka(a1, b1);
  d0 = rotr16(_mm256_xor_si256(d0, a0));
  d1 = rotr16(_mm256_xor_si256(d1, a1));
  c0 = blamka(c0, d0);
  c1 = blamka(c1, d1);
  b0 = rotr63(_mm256_xor_si256(b0, c0));
  b1 = rotr63(_mm256_xor_si256(b1, c1));
}

// Turns rows b, c and d by one, two and three words, which brings the
// diagonals of the four-by-four matrix into columns (and back, undone).
KESTROVE_AVX2 void diagonalize(__m256i& b, __m256i& c, __m256i& d) {
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
}

KESTROVE_AVX2 void undiagonalize(__m256i& b, __m256i& c, __m256i& d) {
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// One BLAKE2 round (without message) on each of two sets of sixteen words,
// each held as four rows of four: G down the columns, then the diagonals.
KESTROVE_AVX2 void round4x2(__m256i& a0, __m256i& b0, __m256i& c0, __m256i& d0,  //
                            __m256i& a1, __m256i& b1, __m256i& c1, __m256i& d1) {
  g4x2(a0, b0, c0, d0, a1, b1, c1, d1);
  diagonalize(b0, c0, d0);
  diagonalize(b1, c1, d1);
  g4x2(a0, b0, c0, d0, a1, b1, c1, d1);
  undiagonalize(b0, c0, d0);
  undiagonalize(b1, c1, d1);
}

// The permutation of a block held as 32 vectors (s[i] is words 4i..4i+3):
// a round on each row of 16 words (two rows a pass), then on each column
// of 16 words, words 2i and 2i+1 of every row (two columns a pass,
// gathered by 128-bit halves).
KESTROVE_AVX2 void permute_block(__m256i* s) {
  for (int r = 0; r < 8; r += 2) {
    __m256i* x = s + 4 * r;
    round4x2(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
  }
  for (int j = 0; j < 4; ++j) {
    __m256i a0 = _mm256_permute2x128_si256(s[j], s[4 + j], 0x20);
    __m256i a1 = _mm256_permute2x128_si256(s[j], s[4 + j], 0x31);
    __m256i b0 = _mm256_permute2x128_si256(s[8 + j], s[12 + j], 0x20);
    __m256i b1 = _mm256_permute2x128_si256(s[8 + j], s[12 + j], 0x31);
    __m256i c0 = _mm256_permute2x128_si256(s[16 + j], s[20 + j], 0x20);
    __m256i c1 = _mm256_permute2x128_si256(s[16 + j], s[20 + j], 0x31);
    __m256i d0 = _mm256_permute2x128_si256(s[24 + j], s[28 + j], 0x20);
    __m256i d1 = _mm256_permute2x128_si256(s[24 + j], s[28 + j], 0x31);
    round4x2(a0, b0, c0, d0, a1, b1, c1, d1);
    s[j] = _mm256_permute2x128_si256(a0, a1, 0x20);
    s[4 + j] = _mm256_permute2x128_si256(a0, a1, 0x31);
    s[8 + j] = _mm256_permute2x128_si256(b0, b1, 0x20);
    s[12 + j] = _mm256_permute2x128_si256(b0, b1, 0x31);
    s[16 + j] = _mm256_permute2x128_si256(c0, c1, 0x20);
    s[20 + j] = _mm256_permute2x128_si256(c0, c1, 0x31);
    s[24 + j] = _mm256_permute2x128_si256(d0, d1, 0x20);
    s[28 + j] = _mm256_permute2x128_si256(d0, d1, 0x31);
  }
}

// next = P(state ^ ref) ^ state ^ ref (^ the old next when folding in the
// previous pass). `state` holds the previous block and is left holding the
// new one, so the next block starts from registers and the stack.
KESTROVE_AVX2 void fill_block(__m256i* state, const uint64_t* ref, uint64_t* next, bool with_xor) {
  __m256i xy[32];
  for (int i = 0; i < 32; ++i) {
    state[i] = _mm256_xor_si256(state[i], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref) + i));
    xy[i] = with_xor ? _mm256_xor_si256(state[i], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next) + i))
                     : state[i];
  }
  permute_block(state);
  for (int i = 0; i < 32; ++i) {
    state[i] = _mm256_xor_si256(state[i], xy[i]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(next) + i, state[i]);
  }
}

// The next 128 reference words of a data-independent segment: the counter
// in the input block goes up by one, then address = G(0, G(0, input)).
KESTROVE_AVX2 void next_addresses(uint64_t* address, uint64_t* input) {
  __m256i zero[32];
  ++input[6];
  for (auto& z : zero) z = _mm256_setzero_si256();
  fill_block(zero, input, address, false);
  for (auto& z : zero) z = _mm256_setzero_si256();
  fill_block(zero, address, address, false);
}

__attribute__((target("avx2"))) void fill_segment(const Instance& in, uint32_t pass, uint32_t lane,
                                                  uint32_t slice) {
  const bool independent = in.type == Type::i || (in.type == Type::id && pass == 0 && slice < 2);
  alignas(32) uint64_t input[kBlockWords] = {};
  alignas(32) uint64_t address[kBlockWords] = {};
  if (independent) {
    input[0] = pass;
    input[1] = lane;
    input[2] = slice;
    input[3] = in.memory_blocks;
    input[4] = in.passes;
    input[5] = uint64_t(in.type);
  }
  uint32_t first = 0;
  if (pass == 0 && slice == 0) {
    first = 2;  // the first two blocks of a lane come from the seed
    if (independent) next_addresses(address, input);
  }
  uint64_t curr = uint64_t(lane) * in.lane_length + uint64_t(slice) * in.segment_length + first;
  uint64_t prev = curr % in.lane_length == 0 ? curr + in.lane_length - 1 : curr - 1;
  __m256i state[32];
  for (int i = 0; i < 32; ++i)
    state[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.memory + prev * kBlockWords) + i);
  const bool with_xor = in.version != 0x10 && pass != 0;
  for (uint32_t i = first; i < in.segment_length; ++i, ++curr, ++prev) {
    if (curr % in.lane_length == 1) prev = curr - 1;
    uint64_t pseudo_rand;
    if (independent) {
      if (i % kBlockWords == 0) next_addresses(address, input);
      pseudo_rand = address[i % kBlockWords];
    } else {
      pseudo_rand = in.memory[prev * kBlockWords];
    }
    uint32_t ref_lane = uint32_t((pseudo_rand >> 32) % in.lanes);
    if (pass == 0 && slice == 0) ref_lane = lane;
    const uint32_t ref_index =
        reference_index(in, pass, slice, i, uint32_t(pseudo_rand), ref_lane == lane);
    const uint64_t* ref = in.memory + (uint64_t(in.lane_length) * ref_lane + ref_index) * kBlockWords;
    fill_block(state, ref, in.memory + curr * kBlockWords, with_xor);
  }
  wipe(state, sizeof state);
  wipe(input, sizeof input);
  wipe(address, sizeof address);
}

// The lanes in turn within each slice, as one thread would.
void fill_memory(const Instance& in) {
  for (uint32_t pass = 0; pass < in.passes; ++pass)
    for (uint32_t slice = 0; slice < kSlices; ++slice)
      for (uint32_t lane = 0; lane < in.lanes; ++lane) fill_segment(in, pass, lane, slice);
}

bool valid(const Request& r) {
  constexpr uint64_t kMax32 = 0xFFFFFFFFULL;
  if (r.out.size() < 4 || r.out.size() > kMax32) return false;
  if (r.password.size() > kMax32 || r.salt.size() > kMax32 || r.secret.size() > kMax32 ||
      r.associated.size() > kMax32)
    return false;
  if (r.salt.size() < 8) return false;
  if (r.passes < 1) return false;
  if (r.lanes < 1 || r.lanes > 0xFFFFFF) return false;
  if (r.memory_kib < 8 || uint64_t(r.memory_kib) < 8ULL * r.lanes) return false;
  return r.type == Type::d || r.type == Type::i || r.type == Type::id;
}

}  // namespace

bool vector_code_available() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

Status hash(const Request& r, const Memory* memory) {
  if (!vector_code_available()) return Status::no_vector_code;
  if (!valid(r)) return Status::bad_input;

  Instance in{};
  in.segment_length = r.memory_kib / (r.lanes * kSlices);
  in.lane_length = in.segment_length * kSlices;
  in.memory_blocks = in.lane_length * r.lanes;
  in.lanes = r.lanes;
  in.passes = r.passes;
  in.version = r.version;
  in.type = r.type;

  const size_t bytes = size_t(in.memory_blocks) * kBlockBytes;
  const bool given = memory && memory->acquire && memory->release;
  uint8_t* raw = nullptr;
  if (given) {
    if (!memory->acquire(&raw, bytes)) return Status::no_memory;
  } else {
    raw = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
    if (!raw) return Status::no_memory;
  }
  in.memory = reinterpret_cast<uint64_t*>(raw);

  // The seed: every input and cost, hashed.
  uint8_t seed[72];
  {
    Blake2b b(64);
    b.update32(r.lanes);
    b.update32(uint32_t(r.out.size()));
    b.update32(r.memory_kib);
    b.update32(r.passes);
    b.update32(r.version);
    b.update32(uint32_t(r.type));
    b.update32(uint32_t(r.password.size()));
    b.update(r.password.data(), r.password.size());
    b.update32(uint32_t(r.salt.size()));
    b.update(r.salt.data(), r.salt.size());
    b.update32(uint32_t(r.secret.size()));
    b.update(r.secret.data(), r.secret.size());
    b.update32(uint32_t(r.associated.size()));
    b.update(r.associated.data(), r.associated.size());
    b.finish(seed);
  }
  for (uint32_t lane = 0; lane < in.lanes; ++lane) {
    put32(seed + 68, lane);
    for (uint32_t k = 0; k < 2; ++k) {
      put32(seed + 64, k);
      hash_long(raw + (uint64_t(lane) * in.lane_length + k) * kBlockBytes, kBlockBytes, seed, sizeof seed);
    }
  }
  wipe(seed, sizeof seed);

  fill_memory(in);

  // The last block of every lane, folded together, gives the output.
  uint64_t last[kBlockWords];
  std::memcpy(last, in.memory + (uint64_t(in.lane_length) - 1) * kBlockWords, kBlockBytes);
  for (uint32_t lane = 1; lane < in.lanes; ++lane) {
    const uint64_t* b = in.memory + (uint64_t(lane) * in.lane_length + in.lane_length - 1) * kBlockWords;
    for (size_t w = 0; w < kBlockWords; ++w) last[w] ^= b[w];
  }
  hash_long(r.out.data(), uint32_t(r.out.size()), reinterpret_cast<const uint8_t*>(last), kBlockBytes);
  wipe(last, sizeof last);

  wipe(raw, bytes);
  if (given) memory->release(raw, bytes);
  else std::free(raw);
  return Status::ok;
}

#undef KESTROVE_AVX2

#else  // no vector code on this architecture: the caller uses libargon2

bool vector_code_available() { return false; }

Status hash(const Request&, const Memory*) { return Status::no_vector_code; }

#endif

}  // namespace kestrove::argon2

#undef KESTROVE_ARGON2_X86
