// File helpers of the FidoNet library: whole-file reads, safe replacement
// (temporary file, flush, rename) and existence by metadata. Failures are
// FtnError of kind Io with the system's message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ftn::fileio {

// The whole file; with a limit, a larger file fails before it is read.
std::string read_file(const std::filesystem::path& path,
                      std::optional<std::uintmax_t> limit = std::nullopt);
// Writes the bytes to a temporary file beside the path, flushes it to disk
// and renames it over the path, so the path holds either the old or the new
// bytes, never a part.
void replace_file(const std::filesystem::path& path, std::string_view bytes);
// Forces the file's bytes (or, with `folder`, a folder's names) to disk:
// 0, else the errno of the failure.
int sync_errno(const std::filesystem::path& path, bool folder) noexcept;
// The same for a file or a folder, failing with FtnError; a file system
// that cannot sync it (EINVAL, ENOTSUP) is taken at its word.
void sync_path(const std::filesystem::path& path);
// Creates the folder and its missing parents.
void create_dirs(const std::filesystem::path& dir);
// True when the path's metadata can be read (following links).
bool exists(const std::filesystem::path& path) noexcept;
// The size, or none when the metadata cannot be read.
std::optional<std::uintmax_t> file_size(const std::filesystem::path& path) noexcept;
// Writes all bytes at the offset; false on failure with errno set.
bool pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) noexcept;
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace ftn::fileio
