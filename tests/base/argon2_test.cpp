/*
 * Holds argon2::hash to libargon2: both get the same inputs and must give the same bytes, or both
 * must refuse. One Inputs record describes a case; library() turns it into an argon2_context,
 * ours() into an argon2::Request, and the tests compare the two outputs. Published tags then check
 * each side against fixed bytes, and the last test supplies the working memory through callbacks
 * to see how much is asked for and in what state it comes back. Every test is skipped on a CPU
 * without the vector code.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/argon2.hpp"

using namespace kestrove;

namespace {

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  // Repeatable bytes that vary with position and seed, cut to 8 bits: with seed 1, byte 0 is 7,
  // byte 1 is 38, and byte 8 is 248 + 7 + 1 = 256, which wraps to 0.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed * 7 + (i >> 3));
  return v;
}

struct Inputs {
  // The defaults are Argon2id (type 2) at the least cost: 8 KiB, one pass, one lane. A test sets
  // only what it varies.
  uint32_t type = 2, version = 0x13, m = 8, t = 1, p = 1;
  std::vector<uint8_t> password, salt, secret, associated;
  size_t outlen = 32;
};

// libargon2 as passwords.cpp calls it: the lanes in turn on one thread.
int library(const Inputs& in, std::vector<uint8_t>& out) {
  // Zeroed afresh on each call, so bytes left by an earlier case cannot pass for this one's
  // result.
  out.assign(in.outlen, 0);
  // The context takes pointers to non-const bytes, hence local copies, which live until argon2_ctx
  // returns.
  std::vector<uint8_t> pwd = in.password, salt = in.salt, secret = in.secret, ad = in.associated;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = uint32_t(out.size());
  // libargon2 accepts a null pointer only together with length 0, which is what an empty vector
  // becomes here.
  ctx.pwd = pwd.empty() ? nullptr : pwd.data();
  ctx.pwdlen = uint32_t(pwd.size());
  ctx.salt = salt.empty() ? nullptr : salt.data();
  ctx.saltlen = uint32_t(salt.size());
  ctx.secret = secret.empty() ? nullptr : secret.data();
  ctx.secretlen = uint32_t(secret.size());
  ctx.ad = ad.empty() ? nullptr : ad.data();
  ctx.adlen = uint32_t(ad.size());
  ctx.t_cost = in.t;
  ctx.m_cost = in.m;
  ctx.lanes = in.p;
  // The lane count goes into the hash, the thread count does not, so one thread gives the same
  // bytes for any number of lanes.
  ctx.threads = 1;
  ctx.version = in.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, argon2_type(in.type));
}

argon2::Status ours(const Inputs& in, std::vector<uint8_t>& out, const argon2::Memory* memory = nullptr) {
  out.assign(in.outlen, 0);
  argon2::Request r;
  r.type = argon2::Type(in.type);
  r.version = in.version;
  r.memory_kib = in.m;
  r.passes = in.t;
  r.lanes = in.p;
  r.password = in.password;
  r.salt = in.salt;
  r.secret = in.secret;
  r.associated = in.associated;
  r.out = out;
  return argon2::hash(r, memory);
}

// A macro, not a function: GTEST_SKIP returns from the function it stands in, so inside a helper
// it would leave only the helper and the test would run on.
#define SKIP_WITHOUT_VECTOR_CODE() \
  if (!argon2::vector_code_available()) GTEST_SKIP() << "this CPU has no AVX2"

}  // namespace

TEST(Argon2Vector, SameBytesAsLibargon2ForEveryTypeVersionAndShape) {
  SKIP_WITHOUT_VECTOR_CODE();
  struct Shape {
    uint32_t m, t, p;
    size_t password, salt, outlen;
  };
  // The blocks filled are m rounded down to a multiple of 4 * p: 100 KiB with 3 lanes fills 96.
  // The unrounded m is still hashed in, so rounding it too early would change the output.
  const Shape shapes[] = {
      {8, 1, 1, 0, 8, 4},  // the least libargon2 takes, with an empty password
      {9, 2, 1, 1, 9, 5},
      {16, 1, 2, 3, 16, 32},
      {33, 3, 4, 64, 17, 63},  // memory not a multiple of the lanes' slices
      {100, 4, 3, 129, 31, 64},
      {513, 2, 2, 7, 100, 65},  // the first output length past one BLAKE2b
      {1031, 1, 1, 128, 16, 100},
      {2049, 2, 4, 200, 64, 97},
      {3079, 1, 3, 32, 16, 32},
      {19456, 2, 1, 12, 16, 32},  // the costs new hashes are made with
  };
  unsigned seed = 0;
  // From the second pass on, version 0x10 overwrites a block where 0x13 XORs into it. The shapes
  // with t = 1 therefore tell the versions apart only by the number hashed in; those with more
  // passes test the fill as well.
  for (uint32_t type : {0u, 1u, 2u})
    for (uint32_t version : {0x10u, 0x13u})
      for (const Shape& s : shapes) {
        Inputs in;
        in.type = type, in.version = version, in.m = s.m, in.t = s.t, in.p = s.p;
        in.password = pattern(s.password, ++seed);
        in.salt = pattern(s.salt, ++seed);
        in.outlen = s.outlen;
        std::vector<uint8_t> want, got;
        // ASSERT, because a refused reference would leave only zeros to compare with.
        ASSERT_EQ(library(in, want), ARGON2_OK);
        EXPECT_EQ(ours(in, got), argon2::Status::ok);
        EXPECT_EQ(got, want) << "type " << type << " version " << version << " m=" << s.m << " t=" << s.t
                             << " p=" << s.p << " password " << s.password << " salt " << s.salt
                             << " output " << s.outlen;
      }

  // A stored string may carry another version number: libargon2 hashes it
  // in, and fills as the current version does; so do we.
  Inputs odd;
  // Two passes are needed here: with one, overwriting and XORing could not be told apart.
  odd.version = 0x11, odd.m = 64, odd.t = 2, odd.p = 2;
  odd.password = pattern(10, 1), odd.salt = pattern(16, 2);
  std::vector<uint8_t> want, got;
  ASSERT_EQ(library(odd, want), ARGON2_OK);
  EXPECT_EQ(ours(odd, got), argon2::Status::ok);
  EXPECT_EQ(got, want);
}

TEST(Argon2Vector, PublishedVectorsWithSecretAndAssociatedData) {
  SKIP_WITHOUT_VECTOR_CODE();
  // RFC 9106's test vectors (version 0x13).
  const std::pair<uint32_t, std::vector<uint8_t>> tags[] = {
      {0, {0x51, 0x2b, 0x39, 0x1b, 0x6f, 0x11, 0x62, 0x97, 0x53, 0x71, 0xd3, 0x09, 0x19, 0x73, 0x42, 0x94,
           0xf8, 0x68, 0xe3, 0xbe, 0x39, 0x84, 0xf3, 0xc1, 0xa1, 0x3a, 0x4d, 0xb9, 0xfa, 0xbe, 0x4a, 0xcb}},
      {1, {0xc8, 0x14, 0xd9, 0xd1, 0xdc, 0x7f, 0x37, 0xaa, 0x13, 0xf0, 0xd7, 0x7f, 0x24, 0x94, 0xbd, 0xa1,
           0xc8, 0xde, 0x6b, 0x01, 0x6d, 0xd3, 0x88, 0xd2, 0x99, 0x52, 0xa4, 0xc4, 0x67, 0x2b, 0x6c, 0xe8}},
      {2, {0x0d, 0x64, 0x0d, 0xf5, 0x8d, 0x78, 0x76, 0x6c, 0x08, 0xc0, 0x37, 0xa3, 0x4a, 0x8b, 0x53, 0xc9,
           0xd0, 0x1e, 0xf0, 0x45, 0x2d, 0x75, 0xb6, 0x5e, 0xb5, 0x25, 0x20, 0xe9, 0x6b, 0x01, 0xe6, 0x59}},
  };
  for (const auto& [type, tag] : tags) {
    Inputs in;
    // 32 KiB is the least that 4 lanes allow, at 8 KiB each. Version and output length stay at the
    // defaults, 0x13 and 32 bytes.
    in.type = type, in.m = 32, in.t = 3, in.p = 4;
    in.password.assign(32, 0x01);
    in.salt.assign(16, 0x02);
    in.secret.assign(8, 0x03);
    in.associated.assign(12, 0x04);
    std::vector<uint8_t> lib, got;
    ASSERT_EQ(library(in, lib), ARGON2_OK);
    // Checking the library against the tag as well shows that library() fills the context
    // correctly, secret and associated data included.
    EXPECT_EQ(lib, tag) << "type " << type;
    EXPECT_EQ(ours(in, got), argon2::Status::ok);
    EXPECT_EQ(got, tag) << "type " << type;
  }
}

TEST(Argon2Vector, RefusesWhatLibargon2Refuses) {
  SKIP_WITHOUT_VECTOR_CODE();
  Inputs base;
  base.m = 16, base.t = 1, base.p = 2;
  base.password = pattern(5, 3), base.salt = pattern(8, 4);
  struct Case {
    const char* what;
    void (*change)(Inputs&);
  };
  // Each change should break one rule alone. "7 KiB" drops to one lane so that the floor of 8 KiB
  // is what fails, and "too many lanes" (2^24, one above the limit) raises the memory so that 8
  // KiB a lane is still met.
  const Case cases[] = {
      {"salt of 7 bytes", [](Inputs& in) { in.salt.resize(7); }},
      {"output of 3 bytes", [](Inputs& in) { in.outlen = 3; }},
      {"7 KiB", [](Inputs& in) { in.m = 7, in.p = 1; }},
      {"less than 8 KiB a lane", [](Inputs& in) { in.m = 15; }},
      {"no pass", [](Inputs& in) { in.t = 0; }},
      {"no lane", [](Inputs& in) { in.p = 0; }},
      {"too many lanes", [](Inputs& in) { in.p = 0x1000000, in.m = 0xFFFFFFFF; }},
      {"no such type", [](Inputs& in) { in.type = 3; }},
  };
  std::vector<uint8_t> out;
  // Both sides must accept the unchanged base, or the refusals below would prove nothing about the
  // changes.
  ASSERT_EQ(library(base, out), ARGON2_OK);
  ASSERT_EQ(ours(base, out), argon2::Status::ok);
  for (const Case& c : cases) {
    Inputs in = base;
    c.change(in);
    // The library has a separate error code for each reason, so any failure counts; ours answers
    // bad_input for them all.
    EXPECT_NE(library(in, out), ARGON2_OK) << c.what;
    EXPECT_EQ(ours(in, out), argon2::Status::bad_input) << c.what;
  }
}

namespace {

// The callbacks have no context argument, so what they see is kept in globals for the test to
// read.
std::vector<uint8_t> g_given;
bool g_given_back = false, g_wiped = false;

bool give_memory(uint8_t** memory, size_t bytes) {
  // Filled with a non-zero byte, so the wipe check cannot pass on memory nobody wiped, and a hash
  // that counted on zeroed memory would come out wrong.
  g_given.assign(bytes, 0xA5);
  *memory = g_given.data();
  return true;
}

void take_memory(uint8_t* memory, size_t bytes) {
  g_given_back = memory == g_given.data() && bytes == g_given.size();
  // Looked at inside the callback, at the moment of handing back, so a wipe done any later would
  // not count.
  g_wiped = std::all_of(memory, memory + bytes, [](uint8_t b) { return b == 0; });
}

bool refuse_memory(uint8_t**, size_t) { return false; }
void never_called(uint8_t*, size_t) { ADD_FAILURE() << "memory handed back that was never given"; }

}  // namespace

TEST(Argon2Vector, WorksInTheGivenMemoryAndWipesItBeforeHandingItBack) {
  SKIP_WITHOUT_VECTOR_CODE();
  Inputs in;
  in.m = 70, in.t = 2, in.p = 2;  // 64 blocks used: 70 rounded down to the lanes' slices
  in.password = pattern(9, 5), in.salt = pattern(12, 6);
  std::vector<uint8_t> want, got;
  ASSERT_EQ(library(in, want), ARGON2_OK);
  const argon2::Memory given{give_memory, take_memory};
  EXPECT_EQ(ours(in, got, &given), argon2::Status::ok);
  EXPECT_EQ(got, want);
  // A block is 1024 bytes, so the request must be exactly 65536 bytes, with nothing added for
  // alignment.
  EXPECT_EQ(g_given.size(), 64u * 1024);
  EXPECT_TRUE(g_given_back);
  EXPECT_TRUE(g_wiped);

  // When the memory is refused the hash must report no_memory and must not call the second
  // callback, since there is nothing to hand back.
  const argon2::Memory none{refuse_memory, never_called};
  EXPECT_EQ(ours(in, got, &none), argon2::Status::no_memory);
}
