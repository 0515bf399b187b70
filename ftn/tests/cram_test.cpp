#include <gtest/gtest.h>

#include "ftn/binkp.hpp"
#include "ftn/error.hpp"

using namespace ftn;

namespace {

std::string hex_of(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

TEST(CramMd5, ChallengesAreFreshHex) {
  const std::string a = cram_md5_challenge(), b = cram_md5_challenge();
  EXPECT_NE(a, b);
  for (const auto& c : {a, b}) {
    ASSERT_EQ(c.size(), 32u);
    EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(CramMd5, DigestIsRfc2104HmacMd5) {
  // RFC 2104 test vectors, the challenge given as hex text.
  EXPECT_EQ(cram_md5_digest(std::string(16, '\x0b'), hex_of("Hi There")),
            "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(cram_md5_digest("Jefe", hex_of("what do ya want for nothing?")),
            "750c783e6ab0b503eaa86e310a5db738");
  // FTS-1027's example.
  EXPECT_EQ(cram_md5_digest("tanstaaftanstaaf", "f0315b074d728d483d6887d0182fc328"),
            "56be002162a4a15ba7a9064f0c93fd00");
  // Keys longer than a block are hashed first (RFC 2202, test 6); one of
  // exactly 64 bytes is the key block itself. Expected values from Python's
  // hmac module.
  EXPECT_EQ(cram_md5_digest(std::string(80, '\xaa'),
                            hex_of("Test Using Larger Than Block-Size Key - Hash Key First")),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  EXPECT_EQ(cram_md5_digest(std::string(64, 'k'), "00ff7a"), "b551541cdf8f5b20701405c596a5a896");
  EXPECT_EQ(cram_md5_digest(std::string(65, 'k'), "00ff7a"), "a09ba1f00dd0a4e34577f7bd87807cfb");
  // An empty challenge is the HMAC of an empty message.
  EXPECT_EQ(cram_md5_digest("pw", ""), "80fec29b41c5156ea40107b2cc0ed5c6");
  EXPECT_EQ(cram_md5_digest("pw", "00FF"), cram_md5_digest("pw", "00ff"));
}

TEST(CramMd5, BadChallengesGiveNoDigest) {
  EXPECT_EQ(cram_md5_digest("pw", "abc"), std::nullopt);
  EXPECT_EQ(cram_md5_digest("pw", "0g"), std::nullopt);
  try {
    cram_md5_response(cram_md5_digest("pw", "abc"));
    FAIL();
  } catch (const FtnError& e) {
    EXPECT_EQ(std::string(e.what()), "binkp: bad CRAM challenge");
  }
  EXPECT_EQ(cram_md5_response(std::string("x")), "x");
}

TEST(CramMd5, VerifyIgnoresHexCaseOnly) {
  const auto d = cram_md5_digest("secret", "0123456789abcdef");
  ASSERT_TRUE(d);
  std::string upper = *d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(cram_md5_verify(d, *d));
  EXPECT_TRUE(cram_md5_verify(d, upper));
  EXPECT_FALSE(cram_md5_verify(d, d->substr(1)));
  std::string wrong = *d;
  wrong[5] = wrong[5] == '0' ? '1' : '0';
  EXPECT_FALSE(cram_md5_verify(d, wrong));
  EXPECT_FALSE(cram_md5_verify(std::nullopt, *d));
  EXPECT_FALSE(cram_md5_verify(std::nullopt, ""));
}
