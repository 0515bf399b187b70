#include "db/passwords.hpp"

#include <atomic>

#include <argon2.h>
#include <openssl/rand.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "base/error.hpp"

namespace kestrove {

namespace {
constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

std::string hash_password(std::string_view password) {
  std::array<unsigned char, kSaltLen> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw Error("no random bytes for a password salt");
  std::string encoded(argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltLen, kHashLen,
                                        Argon2_id),
                      '\0');
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, password.data(), password.size(),
                                 salt.data(), salt.size(), kHashLen, encoded.data(),
                                 encoded.size());
  if (rc != ARGON2_OK) throw Error(std::string("password hashing: ") + argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool is_phc_string(std::string_view stored) {
  return starts_with(stored, "$argon2id$") || starts_with(stored, "$argon2i$") ||
         starts_with(stored, "$argon2d$");
}

namespace {
std::atomic<uint64_t> g_verifications{0};
}

uint64_t password_verifications() { return g_verifications.load(); }

bool verify_password_hash(std::string_view stored, std::string_view password) {
  argon2_type type;
  if (starts_with(stored, "$argon2id$")) type = Argon2_id;
  else if (starts_with(stored, "$argon2i$")) type = Argon2_i;
  else if (starts_with(stored, "$argon2d$")) type = Argon2_d;
  else return false;
  const std::string encoded(stored);  // the verifier wants a terminated string
  ++g_verifications;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kestrove
