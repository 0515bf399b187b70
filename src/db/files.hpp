// The files table: the file areas' entries, their uploads, downloads and
// validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

std::optional<FileRec> file_by_id(const Db& db, int64_t id);
std::vector<FileRec> files_in_area(const Db& db, std::string_view area);
std::vector<FileRec> unvalidated_files(const Db& db);
// Looks in all areas; the name (ASCII case ignored) or the size alone is enough to match.
std::vector<DupeFile> find_dupe_files(const Db& db, std::string_view name, int64_t size);
int64_t insert_file(const Db& db, const FileRec& f);
void update_file(const Db& db, const FileRec& f);
void delete_file(const Db& db, std::string_view area, std::string_view name);
// Adds the file or refreshes the row of the same area and name; f.id and f.downloads are ignored.
void store_uploaded_file(const Db& db, const FileRec& f);
// True when a row was added, false when an existing one was merged.
bool import_file(const Db& db, const FileRec& f);
void count_download(const Db& db, int64_t file_id);
void set_file_unvalidated(const Db& db, int64_t file_id, bool flag);

}  // namespace kestrove
