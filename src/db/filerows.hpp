// File records written and found in batches: a folder's listing kept in step
// with the folder, and the record of a file sent from a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// Records files found in a folder, in one transaction. Each file is inserted
// when new; a row of the same area and name (ASCII case ignored) gets the
// new size and date, and the description when there is one, and keeps
// everything else, the uploader and the validation state included.
void record_found_files(const Db& db, const std::vector<FileRec>& files);
// Removes the rows of the area with these names (ASCII case ignored), in one
// transaction.
void delete_file_rows(const Db& db, std::string_view area, const std::vector<std::string>& names);
// The lowest id of the area's rows whose name is exactly `name`, letter case
// included.
std::optional<int64_t> file_id_by_exact_name(const Db& db, std::string_view area,
                                             std::string_view name);

}  // namespace kestrove
