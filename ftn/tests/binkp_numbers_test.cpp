// The numbers a binkp remote sends (sizes and offsets of M_FILE, M_GET and
// M_GOT) meet our limits without wrapping: each at 0, at the limit, one past
// it, 2^63 and 2^64 - 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "ftn/binkp.hpp"
#include "ftn/binkp_session.hpp"

using namespace ftn;

namespace {

constexpr std::uint64_t k2_63 = std::uint64_t(1) << 63;
constexpr std::uint64_t kMax = UINT64_MAX;

FtnConfig caps(std::uint64_t file_kb, std::uint64_t session_kb, std::uint64_t floor_mb = 0) {
  FtnConfig c;
  c.non_secure_file_limit_kb = file_kb;
  c.non_secure_session_limit_kb = session_kb;
  c.inbound_free_floor_mb = floor_mb;
  return c;
}

}  // namespace

TEST(BinkpNumbers, SizesAndOffsetsAreReadWithinTheirRange) {
  const struct {
    const char* args;
    std::optional<BinkpFileArgs> want;
  } cases[] = {
      {"f 0 0 0", BinkpFileArgs{"f", 0, 0, 0}},
      {"f 9223372036854775808 0", BinkpFileArgs{"f", k2_63, 0, 0}},
      {"f 18446744073709551615 0 0", BinkpFileArgs{"f", kMax, 0, 0}},
      {"f 18446744073709551616 0", std::nullopt},  // 2^64: unreadable, so the M_FILE is bad
      {"f 99999999999999999999999 0", std::nullopt},
      // An offset is signed: its largest is taken, one past it reads as 0.
      {"f 5 0 9223372036854775807", BinkpFileArgs{"f", 5, 0, INT64_MAX}},
      {"f 5 0 9223372036854775808", BinkpFileArgs{"f", 5, 0, 0}},
      {"f 5 0 18446744073709551615", BinkpFileArgs{"f", 5, 0, 0}},
      {"f 5 0 -9223372036854775808", BinkpFileArgs{"f", 5, 0, INT64_MIN}},
      {"f 5 0 -9223372036854775809", BinkpFileArgs{"f", 5, 0, 0}},
      {"f 5 -9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(binkp_parse_file_args(c.args), c.want) << c.args;
}

TEST(BinkpNumbers, NonSecureCapsHoldForEverySize) {
  // 64 KiB a file, 100 KiB a session.
  const FtnConfig both = caps(64, 100), none = caps(0, 0), session_only = caps(0, 100);
  const struct {
    const char* what;
    const FtnConfig& cfg;
    std::uint64_t taken, size;
    BinkpCap want;
  } cases[] = {
      {"empty", both, 0, 0, BinkpCap::None},
      {"at the file limit", both, 0, 65536, BinkpCap::None},
      {"one past the file limit", both, 0, 65537, BinkpCap::File},
      {"2^63", both, 0, k2_63, BinkpCap::File},
      {"2^64 - 1", both, 0, kMax, BinkpCap::File},
      {"empty, session nearly full", both, 102400, 0, BinkpCap::None},
      {"at the session limit", both, 60000, 42400, BinkpCap::None},
      {"one past the session limit", both, 60000, 42401, BinkpCap::Session},
      {"no file limit: 2^63", session_only, 60000, k2_63, BinkpCap::Session},
      {"no file limit: 2^64 - 1", session_only, 60000, kMax, BinkpCap::Session},
      {"no file limit: 2^64 - 1, nothing taken", session_only, 0, kMax, BinkpCap::Session},
      {"session already past its limit", session_only, kMax, 0, BinkpCap::Session},
      {"no limits: 2^64 - 1", none, 0, kMax, BinkpCap::None},
      {"no limits: 2^64 - 1 after 2^64 - 1", none, kMax, kMax, BinkpCap::None},
  };
  for (const auto& c : cases) EXPECT_EQ(binkp_non_secure_cap(c.cfg, c.taken, c.size), c.want) << c.what;

  // Limits too large for bytes are the largest there is, never a small one.
  const FtnConfig huge = caps((std::uint64_t(1) << 54) + 1, kMax);
  EXPECT_EQ(binkp_non_secure_cap(huge, 0, 2048), BinkpCap::None);
  EXPECT_EQ(binkp_non_secure_cap(huge, kMax - 1, 1), BinkpCap::None);
  EXPECT_EQ(binkp_non_secure_cap(huge, kMax - 1, 2), BinkpCap::Session);
}

TEST(BinkpNumbers, FreeSpaceFloorHoldsForEverySize) {
  constexpr std::uint64_t floor = 100u << 20;  // 100 MiB
  const FtnConfig cfg = caps(0, 0, 100), off = caps(0, 0, 0), huge = caps(0, 0, kMax);
  const std::optional<std::uint64_t> room = floor + 1000, unknown;
  const struct {
    const char* what;
    const FtnConfig& cfg;
    std::uint64_t size, held;
    std::optional<std::uint64_t> free_in, free_part;
    BinkpFloor want;
  } cases[] = {
      {"empty", cfg, 0, 0, room, room, BinkpFloor::None},
      {"fills the inbound to the floor", cfg, 1000, 0, room, unknown, BinkpFloor::None},
      {"one past the floor", cfg, 1001, 0, room, unknown, BinkpFloor::Inbound},
      {"2^63", cfg, k2_63, 0, room, room, BinkpFloor::Inbound},
      {"2^64 - 1", cfg, kMax, 0, room, room, BinkpFloor::Inbound},
      {"2^64 - 1, held in part", cfg, kMax, 5000, room, room, BinkpFloor::Inbound},
      {"empty, below the floor already", cfg, 0, 0, floor - 1, unknown, BinkpFloor::Inbound},
      {"2^64 - 1 on a full disk", cfg, kMax, 0, 0, 0, BinkpFloor::Inbound},
      {"the rest fills the partial folder to the floor", cfg, 1500, 500, unknown, room, BinkpFloor::None},
      {"the rest one past it", cfg, 1501, 500, unknown, room, BinkpFloor::Partial},
      {"the rest 2^64 - 1", cfg, kMax, 0, unknown, room, BinkpFloor::Partial},
      {"held more than the size", cfg, 10, kMax, unknown, room, BinkpFloor::None},
      {"free space not known", cfg, kMax, 0, unknown, unknown, BinkpFloor::None},
      {"no floor", off, kMax, 0, 0, 0, BinkpFloor::None},
      // A floor too large for bytes keeps every file out.
      {"floor 2^64 - 1 MiB", huge, 1, 0, kMax - 1, kMax, BinkpFloor::Inbound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binkp_free_floor(c.cfg, c.size, c.held, c.free_in, c.free_part), c.want) << c.what;
  }
}
