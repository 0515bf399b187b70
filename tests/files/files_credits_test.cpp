// Download credits and the upload/download ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/files_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Base settings shared by the tests below: credits are on at 0.001 a byte, so 10000 bytes cost 10.
// FREE is found by its index in file_areas, so the order of the two areas matters.
Config credits_config() {
  Config c;
  c.main = default_config();
  c.main.credits.enabled = true;
  c.main.credits.per_download_byte = 0.001;
  c.file_areas = {file_area("MAIN", "Main"), file_area("FREE", "Free")};
  c.file_areas[1].free = true;
  return c;
}

// Level 50 pays and is held to the ratio, while the tables use level 90 for the sysop cases. The
// exempt letters are passed as given, so a case can test either letter case.
User caller(uint8_t level = 50, std::string exempt = "") {
  User u = user_default();
  u.alias = "Alice";
  u.level = level;
  u.exempt = std::move(exempt);
  return u;
}

constexpr int64_t MiB = 1048576;

}  // namespace

TEST(DownloadCost, RulesInOrder) {
  struct Case {
    std::string name;
    bool enabled;
    double per_byte;
    uint8_t level;
    std::string exempt, area;
    int64_t size, cost;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row changes one thing against the first, which costs 10000 * 0.001 = 10. A fraction is
  // dropped, so 999 bytes give 0.999 and cost 0. An area tag that isn't in the settings still
  // charges, so a file can't become free through a wrong tag. 1e300 a byte must stop at INT64_MAX
  // and NaN must give 0, because converting either straight to int64_t is undefined.
  const std::vector<Case> cases = {
      {"ten thousand bytes", true, 0.001, 50, "", "MAIN", 10000, 10},
      {"cut toward zero", true, 0.001, 50, "", "MAIN", 999, 0},
      {"credits off", false, 0.001, 50, "", "MAIN", 10000, 0},
      {"sysop", true, 0.001, 90, "", "MAIN", 10000, 0},
      {"exemption d in lower case", true, 0.001, 50, "d", "MAIN", 10000, 0},
      {"free area, code in another case", true, 0.001, 50, "", "free", 10000, 0},
      {"unknown area charges", true, 0.001, 50, "", "NONE", 10000, 10},
      {"past 64 bits saturates", true, 1e300, 50, "", "MAIN", 10, INT64_MAX},
      {"not a number", true, nan, 50, "", "MAIN", 10, 0},
  };
  for (const Case& k : cases) {
    Config c = credits_config();
    c.main.credits.enabled = k.enabled;
    c.main.credits.per_download_byte = k.per_byte;
    EXPECT_EQ(download_credit_cost(c, caller(k.level, k.exempt), k.area, k.size), k.cost) << k.name;
  }
}

TEST(DownloadCost, BatchSumSaturates) {
  FilesRig rig;
  Config& c = rig.settings();
  c.main.credits.enabled = true;
  // At 1e18 a byte each 100-byte file comes to 1e20, past the 9.2e18 an int64_t holds. Both costs
  // are already at the limit, so adding them has to stay there and not wrap to a negative price.
  c.main.credits.per_download_byte = 1e18;
  file_state(*rig.s).batch = {{"MAIN", rig.put("a.bin", std::string(100, 'a'))},
                  {"MAIN", rig.put("b.bin", std::string(100, 'b'))},
                  {"MAIN", rig.folder() / "gone.bin"}};
  EXPECT_EQ(batch_credit_cost(*rig.s), INT64_MAX);
  // Two files of 100 bytes at 0.5 cost 50 each.
  c.main.credits.per_download_byte = 0.5;
  EXPECT_EQ(batch_credit_cost(*rig.s), 100);  // the missing file counts 0 bytes
}

// The balance is tested first, and a negative one is refused even for a sysop and a free file. The
// ratio is then tested on the downloads with this file already added, once that total is past the
// free bytes.
TEST(DownloadRefusal, CreditsThenRatio) {
  struct Case {
    std::string name;
    uint32_t percent;
    int64_t free_bytes;
    uint8_t level;
    std::string exempt;
    int64_t credits, uploaded, downloaded, size, cost;
    std::optional<std::string> refusal;
  };
  // In the worked example 20M + 1M = 21M of downloads need 2.1M of uploads at 10%, and 1M is
  // there, so 1.1M is missing. One byte past the free MiB needs 104857.7 bytes, shown as 102K. 900
  // + 105 bytes need 100.5 uploads against 100: refused, though the missing half byte shows as 0B.
  // In the huge rows the download total stops at INT64_MAX, about 2^63, so uploads of half that
  // lack 2^62 bytes, which is 4398046511104M.
  const std::vector<Case> cases = {
      {"not enough credits", 0, 0, 50, "", 5, 0, 0, 1, 6,
       "That needs 6 credits and you have 5. Uploading and posting earn credits."},
      {"exactly enough credits", 0, 0, 50, "", 5, 0, 0, 1, 5, std::nullopt},
      {"negative balance refused even at no cost", 0, 0, 90, "", -1, 0, 0, 1, 0,
       "That needs 0 credits and you have -1. Uploading and posting earn credits."},
      {"ratio off", 0, 0, 50, "", 0, 0, 50 * MiB, MiB, 0, std::nullopt},
      {"worked example", 10, MiB, 50, "", 0, MiB, 20 * MiB, MiB, 0,
       "Your upload/download ratio would drop below 10%. Upload about 1.1M more first."},
      {"sysop never held to the ratio", 10, MiB, 90, "", 0, 0, 20 * MiB, MiB, 0, std::nullopt},
      {"exemption d", 10, MiB, 50, "d", 0, 0, 20 * MiB, MiB, 0, std::nullopt},
      {"total exactly at the free bytes", 10, MiB, 50, "", 0, 0, MiB - 10, 10, 0, std::nullopt},
      {"one byte past the free bytes", 10, MiB, 50, "", 0, 0, MiB - 10, 11, 0,
       "Your upload/download ratio would drop below 10%. Upload about 102K more first."},
      {"uploads exactly at the ratio", 10, 0, 50, "", 0, 100, 900, 100, 0, std::nullopt},
      {"a need below one byte shows 0B", 10, 0, 50, "", 0, 100, 900, 105, 0,
       "Your upload/download ratio would drop below 10%. Upload about 0B more first."},
      {"a need of 1024 bytes shows 1K", 10, 0, 50, "", 0, 0, 0, 10240, 0,
       "Your upload/download ratio would drop below 10%. Upload about 1K more first."},
      {"huge totals do not wrap", 100, 0, 50, "", 0, INT64_MAX, INT64_MAX, INT64_MAX, 0, std::nullopt},
      {"huge totals still refused", 100, 0, 50, "", 0, INT64_MAX / 2, INT64_MAX, INT64_MAX, 0,
       "Your upload/download ratio would drop below 100%. Upload about 4398046511104.0M more first."},
  };
  for (const Case& k : cases) {
    Config c = credits_config();
    c.main.credits.min_ratio_percent = k.percent;
    c.main.credits.ratio_free_bytes = k.free_bytes;
    User u = caller(k.level, k.exempt);
    u.credits = k.credits;
    u.upload_bytes = k.uploaded;
    u.download_bytes = k.downloaded;
    EXPECT_EQ(download_refusal(c, u, k.size, k.cost), k.refusal) << k.name;
  }
}

TEST(UploadCredit, EarnedPerByteWhenCreditsAreOn) {
  Config c = credits_config();
  c.main.credits.per_upload_byte = 0.01;
  // 1000 bytes at 0.01 earn 10. The next two checks hold the same edges as for the cost: an
  // oversized product stops at INT64_MAX, and nothing is earned with credits off, whatever the
  // rate.
  EXPECT_EQ(upload_credit(c, 1000), 10);
  c.main.credits.per_upload_byte = 1e300;
  EXPECT_EQ(upload_credit(c, 1000), INT64_MAX);
  c.main.credits.enabled = false;
  EXPECT_EQ(upload_credit(c, 1000), 0);
}
