#include "ftn/address.hpp"

#include <gtest/gtest.h>

#include "ftn/error.hpp"

using namespace ftn;

namespace {

FtnAddress addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0,
                std::optional<std::string> d = std::nullopt) {
  return FtnAddress{z, n, f, p, std::move(d)};
}

std::string bad_text(std::string_view text, const std::optional<FtnAddress>& def = std::nullopt) {
  try {
    parse_ftn_address(text, def);
  } catch (const FtnError& e) {
    EXPECT_EQ(e.kind(), FtnErrorKind::BadAddress);
    return e.what();
  }
  return "parsed";
}

}  // namespace

TEST(FtnAddress, ParsesAndPrintsTheTextForms) {
  struct Case {
    const char* text;
    FtnAddress want;
    const char* printed;
  };
  const Case cases[] = {
      {"2:280/464", addr(2, 280, 464), "2:280/464"},
      {"2:280/464.1@FidoNet", addr(2, 280, 464, 1, "fidonet"), "2:280/464.1@fidonet"},
      {"2:280/464.0", addr(2, 280, 464), "2:280/464"},
      {"2:280/464.", addr(2, 280, 464), "2:280/464"},
      {" 2 : 280 / 464 ", addr(2, 280, 464), "2:280/464"},
      {"+2:+280/+464.+3", addr(2, 280, 464, 3), "2:280/464.3"},
      {"2:280/464@", addr(2, 280, 464), "2:280/464"},
      {"2:280/464@a@b", addr(2, 280, 464, 0, "a@b"), "2:280/464@a@b"},
      {"2:5/7@ OtherNet ", addr(2, 5, 7, 0, "othernet"), "2:5/7@othernet"},
      {"0:0/0", addr(0, 0, 0), "0:0/0"},
      {"65535:65535/65535.65535", addr(65535, 65535, 65535, 65535), "65535:65535/65535.65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const FtnAddress a = parse_ftn_address(c.text);
    EXPECT_EQ(a, c.want);
    EXPECT_EQ(format_ftn_address(a), c.printed);
    EXPECT_EQ(parse_ftn_address(format_ftn_address(a)), a);
  }
}

TEST(FtnAddress, DefaultFillsZoneNetAndDomain) {
  const FtnAddress def = addr(2, 280, 1, 0, "fidonet");
  EXPECT_EQ(parse_ftn_address("280/464", def), addr(2, 280, 464, 0, "fidonet"));
  EXPECT_EQ(parse_ftn_address("464", addr(2, 280, 1)), addr(2, 280, 464));
  EXPECT_EQ(parse_ftn_address("464.5", addr(2, 280, 1)), addr(2, 280, 464, 5));
  EXPECT_EQ(parse_ftn_address("2:464", addr(3, 280, 1)), addr(2, 280, 464));
  EXPECT_EQ(parse_ftn_address("2:280/464@", def), addr(2, 280, 464, 0, "fidonet"));
  EXPECT_EQ(parse_ftn_address("2:280/464@other", def), addr(2, 280, 464, 0, "other"));
}

TEST(FtnAddress, RejectsMalformedTextsWithTheTextAsGiven) {
  EXPECT_EQ(bad_text("280/464"), "bad address: 280/464");
  for (const char* t : {"2:280/65536", "2:65536/1", "2:280/-1", "2:280/", "2:280/464.1.2",
                        "2:28a/464", "2:280:5/464", "2:5", "", "  ", "2:280/+", "x"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(bad_text(t), std::string("bad address: ") + t);
  }
  EXPECT_EQ(bad_text(" 2:x/1 "), "bad address:  2:x/1 ");
}

TEST(FtnAddress, DomainRuleComparesNumbersAndDomainsWhenBothHaveOne) {
  EXPECT_TRUE(ftn_address_matches(addr(2, 5, 6), addr(2, 5, 6, 0, "x")));
  EXPECT_TRUE(ftn_address_matches(addr(2, 5, 6, 0, "FidoNet"), addr(2, 5, 6, 0, "fidonet")));
  EXPECT_FALSE(ftn_address_matches(addr(2, 5, 6, 0, "a"), addr(2, 5, 6, 0, "b")));
  EXPECT_FALSE(ftn_address_matches(addr(2, 5, 6, 1), addr(2, 5, 6)));
  EXPECT_EQ(without_point(addr(2, 5, 6, 7, "d")), addr(2, 5, 6, 0, "d"));
  EXPECT_EQ(ftn_address_debug(addr(2, 5, 6, 7)),
            "FtnAddress { zone: 2, net: 5, node: 6, point: 7, domain: None }");
  EXPECT_EQ(fmt::format("{}", addr(1, 2, 3, 0, "z")), "1:2/3@z");
}
