#include "ftn/links.hpp"

#include <gtest/gtest.h>

#include "ftn/error.hpp"

using namespace ftn;

namespace {

FtnAddress addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0,
                std::optional<std::string> d = std::nullopt) {
  return FtnAddress{z, n, f, p, std::move(d)};
}

LinkConfig link_of(std::string network, FtnAddress a, std::vector<std::string> areas = {}) {
  LinkConfig l;
  l.network = std::move(network);
  l.address = std::move(a);
  l.areas = std::move(areas);
  return l;
}

NetworkConfig net_of(std::string name, FtnAddress a, std::vector<std::uint16_t> zones = {}) {
  NetworkConfig n;
  n.name = std::move(name);
  n.address = std::move(a);
  n.zones = std::move(zones);
  return n;
}

std::string check_text(const FtnConfig& cfg) {
  try {
    ftn_config_check(cfg);
  } catch (const FtnError& e) {
    EXPECT_EQ(e.kind(), FtnErrorKind::Config);
    return e.what();
  }
  return "ok";
}

}  // namespace

TEST(AreaPatterns, WildcardsMatchWholeTags) {
  struct Case {
    const char* pattern;
    const char* tag;
    bool want;
  };
  const Case cases[] = {
      {"*", "ANYTHING", true},     {"*", "", true},           {"", "", true},
      {"", "X", false},            {"fsx_*", "FSX_GEN", true}, {"FSX_???", "FSX_GEN", true},
      {"FSX_???", "FSX_GE", false}, {"FSX_???", "FSX_GENE", false}, {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},  {"*GEN", "FSX_GEN", true}, {"?", "\u00E9", true},
      {"**", "x", true},           {"A*A", "AAA", true},      {"x", "X", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(area_pattern_matches(c.pattern, c.tag), c.want) << c.pattern << " / " << c.tag;
  }
}

TEST(LinkLookups, BestLinkForATagPrefersTheMostSpecificPattern) {
  FtnConfig cfg;
  cfg.link = {link_of("f", addr(2, 1, 1), {"*"}), link_of("f", addr(2, 1, 2), {"FSX_*"}),
              link_of("f", addr(2, 1, 3), {"FSX_???"}), link_of("f", addr(2, 1, 4))};
  EXPECT_EQ(best_link_for_tag(cfg, "FSX_GEN"), &cfg.link[1]);
  EXPECT_EQ(best_link_for_tag(cfg, "OTHER"), &cfg.link[0]);
  EXPECT_EQ(best_link_for_tag(cfg, "FSX_GENERAL"), &cfg.link[1]);
  cfg.link.erase(cfg.link.begin());
  EXPECT_EQ(best_link_for_tag(cfg, "OTHER"), nullptr);
}

TEST(LinkLookups, LinksAndNetmailRoutes) {
  FtnConfig cfg;
  cfg.network = {net_of("FidoNet", addr(2, 250, 100)), net_of("Other", addr(21, 1, 100))};
  cfg.link = {link_of("fidonet", addr(2, 250, 1, 5)), link_of("fidonet", addr(2, 250, 1, 0, "fidonet")),
              link_of("FIDONET", addr(2, 250, 2)), link_of("other", addr(21, 1, 1))};
  cfg.link[0].route_netmail = false;
  cfg.link[1].route_netmail = false;
  EXPECT_EQ(ftn_find_link(cfg, addr(2, 250, 1, 5, "x")), &cfg.link[0]);
  EXPECT_EQ(ftn_find_link(cfg, addr(2, 250, 1, 0, "other")), nullptr);
  EXPECT_EQ(ftn_find_link(cfg, addr(2, 250, 1, 0, "FidoNet")), &cfg.link[1]);
  // Mail for a point goes to its boss node; a point link is never the boss.
  EXPECT_EQ(netmail_route(cfg, addr(2, 250, 1, 5)), &cfg.link[1]);
  // Otherwise the network's first link that routes netmail.
  EXPECT_EQ(netmail_route(cfg, addr(2, 999, 9)), &cfg.link[2]);
  EXPECT_EQ(netmail_route(cfg, addr(21, 5, 5)), &cfg.link[3]);
  EXPECT_EQ(netmail_route(cfg, addr(7, 1, 1)), nullptr);
  cfg.link.clear();
  EXPECT_EQ(netmail_route(cfg, addr(2, 250, 1)), nullptr);
}

TEST(LinkLookups, ZonesListedExplicitlyWin) {
  FtnConfig cfg;
  cfg.network = {net_of("B", addr(21, 1, 1)), net_of("A", addr(2, 1, 1), {21})};
  EXPECT_EQ(network_for_zone(cfg, 21), &cfg.network[1]);
  EXPECT_EQ(network_for_zone(cfg, 2), &cfg.network[1]);
  EXPECT_EQ(network_for_zone(cfg, 3), nullptr);
}

TEST(OwnAddresses, CarryTheNetworkDomain) {
  FtnConfig cfg;
  NetworkConfig fido = net_of("FidoNet", addr(2, 250, 100));
  fido.akas = {addr(2, 250, 101, 0, "other")};
  cfg.network = {fido, net_of("", addr(3, 1, 1)), net_of("Other", addr(4, 1, 1))};
  EXPECT_EQ(own_addresses(cfg),
            (std::vector<FtnAddress>{addr(2, 250, 100, 0, "fidonet"), addr(2, 250, 101, 0, "fidonet"),
                                     addr(3, 1, 1), addr(4, 1, 1, 0, "other")}));
  EXPECT_EQ(own_address_in_network(cfg, "FIDONET"), addr(2, 250, 100, 0, "fidonet"));
  EXPECT_EQ(own_address_in_network(cfg, "nope"), std::nullopt);
  EXPECT_TRUE(is_own_address(cfg, addr(2, 250, 100)));
  EXPECT_TRUE(is_own_address(cfg, addr(2, 250, 100, 0, "FIDONET")));
  EXPECT_FALSE(is_own_address(cfg, addr(4, 1, 1, 0, "fidonet")));
  EXPECT_FALSE(is_own_address(cfg, addr(2, 250, 100, 1)));
  EXPECT_EQ(with_network_domain(addr(1, 1, 1, 0, "x"), ""), addr(1, 1, 1));
}

TEST(OwnAddresses, SysopNames) {
  FtnConfig cfg;
  cfg.sysop = "Jane Doe";
  cfg.sysop_aliases = {" Boss "};
  EXPECT_TRUE(is_sysop_name(cfg, "  jane DOE "));
  EXPECT_TRUE(is_sysop_name(cfg, "boss"));
  EXPECT_FALSE(is_sysop_name(cfg, "Sysop"));
  EXPECT_FALSE(is_sysop_name(cfg, "   "));
  EXPECT_FALSE(is_sysop_name(cfg, ""));
}

TEST(SettingsValues, DerivedFromTheConfig) {
  FtnConfig cfg;
  cfg.temp = "/t";
  cfg.outbound = "/o";
  EXPECT_EQ(ftn_bad_dir(cfg), std::filesystem::path("/t/bad"));
  cfg.bad_dir = "/b";
  EXPECT_EQ(ftn_bad_dir(cfg), std::filesystem::path("/b"));
  EXPECT_EQ(bso_for_config(cfg).default_zone, 1);
  cfg.network = {net_of("F", addr(2, 1, 1))};
  const Bso b = bso_for_config(cfg);
  EXPECT_EQ(b.default_zone, 2);
  EXPECT_EQ(b.outbound, std::filesystem::path("/o"));
  EXPECT_EQ(b.stale_after, std::chrono::hours(12));
  cfg.default_zone = 0;
  EXPECT_EQ(bso_for_config(cfg).default_zone, 0);
  cfg.timeout_secs = 2;
  EXPECT_EQ(connect_timeout_secs(cfg), 5u);
  cfg.timeout_secs = 90;
  EXPECT_EQ(connect_timeout_secs(cfg), 90u);
}

TEST(SettingsCheck, FirstProblemWins) {
  FtnConfig cfg;
  EXPECT_EQ(check_text(cfg), "config: no [[network]] configured");
  cfg.network = {net_of("FidoNet", addr(2, 250, 100))};
  EXPECT_EQ(check_text(cfg), "ok");
  cfg.link = {link_of("fidonet", addr(2, 250, 1))};
  cfg.link[0].packet_password = "12345678";
  EXPECT_EQ(check_text(cfg), "ok");
  cfg.link[0].packet_password = "123456789";
  EXPECT_EQ(check_text(cfg), "config: link 2:250/1: packet password longer than 8");
  cfg.link[0].packet_password = "123456\u00E9";  // 7 characters, 8 bytes
  EXPECT_EQ(check_text(cfg), "ok");
  cfg.link[0].packet_password = "1234567\u00E9";  // 8 characters, 9 bytes
  EXPECT_EQ(check_text(cfg), "config: link 2:250/1: packet password longer than 8");
  cfg.link[0].packet_password.reset();
  cfg.link.push_back(link_of("Othernet", addr(2, 250, 2, 1, "x")));
  cfg.link.back().packet_password = "far too long";
  EXPECT_EQ(check_text(cfg), "config: link 2:250/2.1@x names unknown network Othernet");
}
