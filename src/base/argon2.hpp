// Argon2 (argon2d, argon2i, argon2id) with its block fill in AVX2 vector
// code, for CPUs that have it. It gives the same bytes as Debian's
// libargon2 for every input that library takes, and refuses the inputs it
// refuses; libargon2 there is built without vector code, which makes a hash
// about twice the CPU time. Where this CPU (or this build's
// architecture) has no AVX2, vector_code_available() is false and hash()
// refuses: the caller uses libargon2 instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrove::argon2 {

enum class Type : uint32_t { d = 0, i = 1, id = 2 };

enum class Status {
  ok,
  bad_input,       // a cost, length or type libargon2 refuses too
  no_memory,       // the working memory could not be had
  no_vector_code,  // this CPU or build has no AVX2
};

struct Request {
  Type type = Type::id;
  // 0x10 fills without folding in the previous pass; every other number
  // (0x13 is the current one) folds it in. The number itself enters the hash.
  uint32_t version = 0x13;
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
  std::span<const uint8_t> password;
  std::span<const uint8_t> salt;
  std::span<const uint8_t> secret;
  std::span<const uint8_t> associated;
  std::span<uint8_t> out;  // 4 bytes or more
};

// Where the working memory (the blocks, 1 KiB each) comes from; the memory
// is wiped before it is handed back. Without one it comes from the heap.
struct Memory {
  bool (*acquire)(uint8_t** memory, size_t bytes) = nullptr;
  void (*release)(uint8_t* memory, size_t bytes) = nullptr;
};

// True when this process can run hash(): an x86 build on a CPU with AVX2.
bool vector_code_available();

// One hash, its lanes worked through in turn on this thread.
Status hash(const Request& request, const Memory* memory = nullptr);

}  // namespace kestrove::argon2
