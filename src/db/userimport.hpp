// Users brought in from another system, each with the password it had there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// The password of a user being brought in: a hash made by hash_password
// (empty: none, the account cannot log on by password) and whether it
// matches without regard to case (the old system upper-cased passwords).
struct ImportedPassword {
  std::string hash;
  bool nocase = false;
};

// import_user with the password: the row, its hash and the no-case mark are
// written in one transaction, so the user can log on from the moment the
// row is there, and an import stopped between two users leaves no account
// without its password.
int64_t import_user_with_password(const Db& db, std::optional<int64_t> fixed_id, const User& u,
                                  const ImportedPassword& password);

}  // namespace kestrove
