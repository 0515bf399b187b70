#include <gtest/gtest.h>

#include <cstdio>

#include "ftn/binkp.hpp"
#include "ftn/error.hpp"

using namespace ftn;

namespace {

// HMAC-MD5 as another implementation computes it, to check ours against.
std::string python_hmac(const std::string& key_hex, const std::string& msg_hex) {
  const std::string cmd =
      "python3 -c \"import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
      "bytes.fromhex(sys.argv[2]), hashlib.md5).hexdigest())\" '" +
      key_hex + "' '" + msg_hex + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (!p || !fgets(buf, sizeof buf, p)) return "no python";
  pclose(p);
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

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
  // Keys longer than a block are hashed first; exactly 64 bytes are not.
  for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 200u}) {
    const std::string key(len, 'k');
    EXPECT_EQ(cram_md5_digest(key, "00ff7a"), python_hmac(hex_of(key), "00ff7a")) << len;
  }
  EXPECT_EQ(cram_md5_digest("pw", ""), python_hmac(hex_of("pw"), ""));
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
