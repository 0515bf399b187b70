// File records changed column by column: the file manager's and the web
// pages' edits touch only what the sysop changed, so a download counted or a
// move made meanwhile by another node is never written back over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// The columns of one record to change; a field left empty stays as stored.
struct FileRecChanges {
  std::optional<std::string> description;
  std::optional<std::string> uploader;
  std::optional<int64_t> date;
  std::optional<int64_t> downloads;
  std::optional<bool> unvalidated;

  bool empty() const {
    return !description && !uploader && !date && !downloads && !unvalidated;
  }
};

// The changes between a record as loaded and as edited (name, size, area and
// id are not edited this way).
FileRecChanges file_rec_changes(const FileRec& loaded, const FileRec& edited);

// Writes the given columns of the record `id`; false when there is no such
// record (nothing to write counts as written when the record exists).
bool update_file_fields(const Db& db, int64_t id, const FileRecChanges& changes);
// Moves the record `id` to another area code; false when it is gone.
bool set_file_area(const Db& db, int64_t id, std::string_view area);

}  // namespace kestrove
