// Writing files that the system rewrites (settings, screens, records) so
// that a crash or a full disk never leaves half a file: the new bytes go to
// a temporary file in the same folder, are flushed to disk, and the
// temporary file is renamed over the old one. Backup copies never replace
// an earlier backup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

// Replaces (or creates) `file` with `bytes`. The temporary file is `file`
// with ".new" added (kestrove.toml.new), or `temp` when given; it takes the
// old file's permission bits less any for other users, else `mode`. Errors: "writing " and the path,
// over the system's text; the old file is then unchanged.
void write_file_safely(const std::filesystem::path& file, std::string_view bytes,
                       std::optional<std::filesystem::path> temp = std::nullopt,
                       std::filesystem::perms mode = std::filesystem::perms(0640));

// The two halves of write_file_safely, for a writer that must have every
// new file whole on disk before it replaces the first one: writes `bytes`
// to `temp` (created or truncated) and flushes it; the permission bits are
// exactly `mode`. Errors: "writing " and the path; no temporary file is
// left behind on failure.
void write_temp_file(const std::filesystem::path& temp, std::string_view bytes, std::filesystem::perms mode);
// Renames a file written by write_temp_file over `file` and flushes the
// folder. Errors: "writing " and `file`.
void rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& file);

// Writes `bytes` to `file` (0640) only when nothing exists at that path,
// making the missing parent folders; true when it wrote. The file appears whole or
// not at all (it is written under a temporary name first). Errors carry the
// system's text alone.
bool write_new_file(const std::filesystem::path& file, std::string_view bytes);

// A write past the process's file-size limit (RLIMIT_FSIZE) then fails with
// EFBIG instead of killing the process with SIGXFSZ half-way, so the
// writers above can remove their temporary files. Called once at start.
void fail_writes_past_the_size_limit();

// Copies `file` into `folder` (made when missing) under `name`; when that
// name is taken, under name-2, name-3, ... The path of the copy is
// returned. Errors: "writing " and the copy's path, over the system's text.
std::filesystem::path backup_copy(const std::filesystem::path& file, const std::filesystem::path& folder,
                                  const std::string& name);

}  // namespace kestrove
