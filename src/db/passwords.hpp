// Password hashing: Argon2id in the PHC string form
// ($argon2id$v=19$m=19456,t=2,p=1$salt$hash), and its verification.
//
// Every hash and verification runs on the password pool: a thread per core
// (at most 8), first come first served, so callers who are not logged on
// cannot make the server compute (and hold the memory of) more hashes at
// once than that. The memory of a hash is given back when it ends. The calls here wait for their turn and block their thread;
// coroutines use db/hashing.hpp, which awaits without blocking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove {

class FixedPool;

// The threads every password hash runs on.
FixedPool& password_pool();

// A fresh Argon2id hash of the password with a random 16-byte salt.
std::string hash_password(std::string_view password);
// True when the text has the form of an Argon2 PHC string.
bool is_phc_string(std::string_view stored);
// Verifies a password against a PHC string with the algorithm, version,
// costs and salt the string records; any failure is no match.
bool verify_password_hash(std::string_view stored, std::string_view password);
// How many Argon2 verifications this process has run (for the tests that
// check a log-on costs the same whichever way it fails).
uint64_t password_verifications();
// Whether hashes may use the vector code where the CPU has it (on unless a
// test turns it off to run the libargon2 path); the bytes are the same.
void allow_password_vector_code(bool allowed);

}  // namespace kestrove
