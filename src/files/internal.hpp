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
#include "base/saturate.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace kestrove {

struct Session;

// Letters A-Z become a-z (base's ascii_lower, under the name the file
// features use).
inline std::string lower_ascii(std::string_view s) { return ascii_lower(s); }


// A real number cut toward zero into signed 64 bits: not a number gives 0,
// values past either end give that end.
int64_t real_to_int64(double v);

// The size of the file at `path`, 0 when it cannot be read.
int64_t file_size_or_zero(const std::filesystem::path& path);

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

// Moves a file without ever replacing one at the destination: a rename
// where it can, else a copy into a newly created file and removal of the
// original (a failed removal is ignored).
enum class MoveOutcome { Moved, Taken, Failed };
struct MoveResult {
  MoveOutcome outcome = MoveOutcome::Failed;
  std::error_code error;  // for Failed
};
MoveResult move_without_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
// Moves the file into `folder` as stem "-" name, or stem "-2-" name,
// stem "-3-" name ... when that is taken; false when it could not be moved.
bool move_into_folder(const std::filesystem::path& from, const std::filesystem::path& folder,
                      const std::string& stem, std::string_view name);

}  // namespace kestrove
