// Helpers shared by the file-section modules only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "rules/files/uploads.hpp"
#include "base/saturate.hpp"
#include "config/config.hpp"
#include "config/styles.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "rules/files/fileareas.hpp"

namespace kestrove {

struct Session;
struct Term;





// The file section's current area, none when out of range.
const FileArea* current_file_area(const Session& s);

// The visible files of an area, read as blocking work.
boost::asio::awaitable<std::vector<FileRec>> visible_files_of(Session& s, const FileArea& area);

// Finds the visible file named by a typed answer (ASCII case ignored); prints
// "No such file here." and gives none when there is none.
boost::asio::awaitable<std::optional<FileRec>> ask_for_visible_file(Session& s,
                                                                   const FileArea& area,
                                                                   std::string_view prompt);

// A Unix time as a UTC date: "%d/%m/%y" (short) or "%d %b %Y" with English
// month names (long); empty when no calendar holds it.
std::string utc_date_short(int64_t unix_secs);
std::string utc_date_long(int64_t unix_secs);

// Paths equal component by component, either slash separating.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Text from outside (ZIP entry names) with its control characters, which
// could move the caller's cursor or start colour codes, shown as "?".
std::string printable_text(std::string_view utf8);

// ---- Uploads ------------------------------------------------------------------

// UploadOwner and the recording of the row: rules/files/uploads.hpp.

struct StoredUpload {
  std::optional<std::string> refused;  // the check's reason; the file was discarded
  FileRec rec;                         // the row as stored (when not refused)
  std::optional<User> counted;         // the uploader's row after the counts
  bool validation = false;             // waits for the sysop's check
};

// A received file of `size` bytes as the owner's upload to the area: the
// upload checks (a refusal goes to the activity log and the file to the
// quarantine), the move into the area folder (which exists) under a free
// name, the row with the FILE_ID.DIZ description of a ZIP file, the
// uploader's counts and credits, and the activity-log line. Blocking work;
// errors are the move's and the database's.
StoredUpload store_received_upload(const Config& c, const Db& db, const FileArea& area, const UploadOwner& owner,
                                   const std::filesystem::path& received, uint64_t size);

// The notes an upload keeps in the node's upload folder while it runs, so
// that the sweep at the next start can tell a finished file from a partial
// one and store it for its uploader: who uploads to which area, and each
// file's size as the sender announced it (or as the receiver found it at
// the file's end).
void note_upload_owner(const std::filesystem::path& folder, const FileArea& area, int64_t user_id,
                       std::string_view alias);
void note_announced_size(const std::filesystem::path& received, uint64_t size);

}  // namespace kestrove
