#include "db/passwords.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <future>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include "base/argon2.hpp"
#include "base/error.hpp"
#include "base/fixed_pool.hpp"
#include "base/runtime.hpp"

namespace kestrove {

namespace {
constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
constexpr unsigned kMaxHashThreads = 8;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ---- Argon2's working memory ----

// Each hash needs its full memory cost (19 MiB here) at once. Taken from
// malloc it stays in the thread's arena after the hash (glibc raises its
// mmap threshold after the first such free), so every thread that ever
// hashed kept its 19 MiB. Here it is mapped, and a pool thread keeps its one
// mapping only from hash to hash while checks are queued (a fresh mapping
// per hash costs its page faults again); when the queue runs dry it goes
// back to the system. Either Argon2 code (ours or libargon2) wipes the
// memory before it hands it back.
struct KeptMemory {
  uint8_t* memory = nullptr;
  size_t bytes = 0;
};
thread_local KeptMemory t_kept;

void release_kept_memory() {
  if (t_kept.memory) ::munmap(t_kept.memory, t_kept.bytes);
  t_kept = {};
}

int map_memory(uint8_t** memory, size_t bytes) {
  if (t_kept.memory && t_kept.bytes == bytes) {
    *memory = std::exchange(t_kept.memory, nullptr);
    t_kept.bytes = 0;
    return ARGON2_OK;
  }
  release_kept_memory();
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}

void unmap_memory(uint8_t* memory, size_t bytes) {
  if (!memory) return;
  if (!t_kept.memory && password_pool().runs_here()) {
    t_kept = {memory, bytes};
    return;
  }
  ::munmap(memory, bytes);
}

// ---- The PHC string form ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_unpadded(const uint8_t* data, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

// Unpadded base64 as the PHC strings write it; none for anything else
// (a stray character, a padding sign, leftover bits that are not zero).
std::optional<std::vector<uint8_t>> b64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::find(kB64, kB64 + 64, c);
    if (at == kB64 + 64 || c == '\0') return std::nullopt;
    acc = (acc << 6) | uint32_t(at - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

struct Phc {
  argon2_type type;
  uint32_t version = ARGON2_VERSION_10;  // a string without "v=" is the first version
  uint32_t m = 0, t = 0, p = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

// "NAME=number" at the front of `s`, consumed.
std::optional<uint32_t> take_param(std::string_view& s, std::string_view name) {
  if (!starts_with(s, name) || s.size() <= name.size() || s[name.size()] != '=') return std::nullopt;
  s.remove_prefix(name.size() + 1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(size_t(end - s.data()));
  return v;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// $argon2id$v=19$m=19456,t=2,p=1$SALT$HASH
std::optional<Phc> parse_phc(std::string_view s) {
  Phc out;
  if (starts_with(s, "$argon2id$")) out.type = Argon2_id, s.remove_prefix(10);
  else if (starts_with(s, "$argon2i$")) out.type = Argon2_i, s.remove_prefix(9);
  else if (starts_with(s, "$argon2d$")) out.type = Argon2_d, s.remove_prefix(9);
  else return std::nullopt;
  if (starts_with(s, "v=")) {
    auto v = take_param(s, "v");
    if (!v || !take(s, '$')) return std::nullopt;
    out.version = *v;
  }
  auto m = take_param(s, "m");
  if (!m || !take(s, ',')) return std::nullopt;
  auto t = take_param(s, "t");
  if (!t || !take(s, ',')) return std::nullopt;
  auto p = take_param(s, "p");
  if (!p || !take(s, '$')) return std::nullopt;
  out.m = *m, out.t = *t, out.p = *p;
  size_t dollar = s.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  auto salt = b64_decode(s.substr(0, dollar));
  auto hash = b64_decode(s.substr(dollar + 1));
  if (!salt || !hash || hash->empty()) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

std::atomic<bool> g_vector_code{true};

bool map_for_vector_code(uint8_t** memory, size_t bytes) { return map_memory(memory, bytes) == ARGON2_OK; }

// One Argon2 computation with the mapped memory: our vector code where the
// CPU has it (the same bytes, in about half the CPU time of Debian's
// portable build), libargon2 elsewhere. For libargon2 the password is
// copied because its context wants it writable.
int run_argon2(argon2_type type, uint32_t version, uint32_t m, uint32_t t, uint32_t lanes,
               std::string_view password, std::vector<uint8_t>& salt, std::vector<uint8_t>& out) {
  if (g_vector_code.load(std::memory_order_relaxed) && argon2::vector_code_available()) {
    argon2::Request r;
    r.type = argon2::Type(uint32_t(type));
    r.version = version;
    r.memory_kib = m;
    r.passes = t;
    r.lanes = lanes;
    r.password = {reinterpret_cast<const uint8_t*>(password.data()), password.size()};
    r.salt = salt;
    r.out = out;
    static constexpr argon2::Memory kMapped{map_for_vector_code, unmap_memory};
    switch (argon2::hash(r, &kMapped)) {
      case argon2::Status::ok: return ARGON2_OK;
      case argon2::Status::bad_input: return ARGON2_INCORRECT_PARAMETER;
      case argon2::Status::no_memory: return ARGON2_MEMORY_ALLOCATION_ERROR;
      case argon2::Status::no_vector_code: break;  // libargon2 below
    }
  }
  std::vector<uint8_t> pwd(password.begin(), password.end());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = uint32_t(out.size());
  ctx.pwd = pwd.empty() ? nullptr : pwd.data();
  ctx.pwdlen = uint32_t(pwd.size());
  ctx.salt = salt.data();
  ctx.saltlen = uint32_t(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = lanes;
  // The lanes are worked through on this thread: the pool bounds the cores.
  ctx.threads = 1;
  ctx.version = version;
  ctx.allocate_cbk = map_memory;
  ctx.free_cbk = unmap_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, type);
  if (!pwd.empty()) OPENSSL_cleanse(pwd.data(), pwd.size());
  return rc;
}

std::atomic<uint64_t> g_verifications{0};

// Runs a hash on the password pool and waits for it (inline when already on
// one of its threads).
template <class F>
auto on_pool_and_wait(F f) -> decltype(f()) {
  FixedPool& pool = password_pool();
  if (pool.runs_here()) return f();
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto done = task.get_future();
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  pool.submit([shared] { (*shared)(); });
  return done.get();
}

std::string hash_here(std::string_view password) {
  std::vector<uint8_t> salt(kSaltLen);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw Error("no random bytes for a password salt");
  std::vector<uint8_t> out(kHashLen);
  int rc = run_argon2(Argon2_id, ARGON2_VERSION_13, kMemoryKiB, kTimeCost, kLanes, password, salt, out);
  if (rc != ARGON2_OK) throw Error(std::string("password hashing: ") + argon2_error_message(rc));
  return "$argon2id$v=19$m=" + std::to_string(kMemoryKiB) + ",t=" + std::to_string(kTimeCost) +
         ",p=" + std::to_string(kLanes) + "$" + b64_unpadded(salt.data(), salt.size()) + "$" +
         b64_unpadded(out.data(), out.size());
}

bool verify_here(std::string_view stored, std::string_view password) {
  std::optional<Phc> phc = parse_phc(stored);
  if (!phc) return false;
  ++g_verifications;
  std::vector<uint8_t> out(phc->hash.size());
  int rc = run_argon2(phc->type, phc->version, phc->m, phc->t, phc->p, password, phc->salt, out);
  return rc == ARGON2_OK && CRYPTO_memcmp(out.data(), phc->hash.data(), out.size()) == 0;
}

}  // namespace

FixedPool& password_pool() {
  // A thread per core, but no more than 8: each hash holds 19 MiB while it
  // runs, so a flood of log-ons costs at most some 150 MiB on any machine,
  // and 8 threads still check well over a hundred passwords a second.
  // Never destroyed: an SSH connection's thread may still wait on it while
  // the process exits.
  static FixedPool* pool =
      new FixedPool(std::clamp(usable_cores(), 1u, kMaxHashThreads),
                    release_kept_memory);
  return *pool;
}

std::string hash_password(std::string_view password) {
  return on_pool_and_wait([pw = std::string(password)] { return hash_here(pw); });
}

bool is_phc_string(std::string_view stored) {
  return starts_with(stored, "$argon2id$") || starts_with(stored, "$argon2i$") ||
         starts_with(stored, "$argon2d$");
}

uint64_t password_verifications() { return g_verifications.load(); }

void allow_password_vector_code(bool allowed) { g_vector_code.store(allowed, std::memory_order_relaxed); }

bool verify_password_hash(std::string_view stored, std::string_view password) {
  if (!is_phc_string(stored)) return false;
  return on_pool_and_wait(
      [st = std::string(stored), pw = std::string(password)] { return verify_here(st, pw); });
}

}  // namespace kestrove
