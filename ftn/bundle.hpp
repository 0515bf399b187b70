// Mail bundles (ZIP archives of packets) and the file names around them:
// packet names, a link's bundle names, and free names in a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/address.hpp"

namespace ftn {

// What one bundle may unpack to; a bundle past these is hostile (a ZIP bomb)
// and fails with a Zip error before it fills the disk.
struct BundleLimits {
  std::uint64_t entry_bytes = 64ull * 1024 * 1024;
  std::uint64_t total_bytes = 256ull * 1024 * 1024;
  std::uint64_t entries = 10000;
};

bool is_packet_name(std::string_view name);
bool is_bundle_name(std::string_view name);
// True when the file starts with the ZIP local-file-header signature.
bool is_zip_file(const std::filesystem::path& path);

// Eight hex digits from the net and node (or point) differences.
std::string bundle_base_name(const FtnAddress& ours, const FtnAddress& theirs);
// Today's first bundle name in the folder that is free or still below the
// limit; Busy when all 36 are full.
std::filesystem::path ftn_bundle_name(const std::filesystem::path& folder, std::string_view base,
                                      std::uint64_t limit);
// A packet file name ("5f3a21c0.pkt") not yet taken in the folder.
std::string free_packet_name(const std::filesystem::path& folder);
// The folder joined with the name, or with "-1", "-2", ... before its
// extension, whichever is not taken yet.
std::filesystem::path free_file_name(const std::filesystem::path& folder, std::string_view name);

// Adds one deflated entry to the bundle, creating it when missing or empty.
void bundle_add_packet(const std::filesystem::path& bundle, std::string_view entry_name,
                       std::string_view bytes);
// Unpacks every entry straight into the destination folder under its bare
// name made free there; returns the files written in entry order.
std::vector<std::filesystem::path> unpack_bundle(const std::filesystem::path& bundle,
                                                 const std::filesystem::path& destination,
                                                 const BundleLimits& limits = {});

}  // namespace ftn
