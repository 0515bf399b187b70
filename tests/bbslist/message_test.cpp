/*
 * Checks how a list message becomes an entry. The body may hold "Key: value" lines, a JSON block
 * between json-begin and json-end, or both; a readable block is used instead of the text, and a
 * broken one falls back to the lines above it. A message without a usable service gives no entry.
 * Unlike the strict reader for stored entries, this one bends odd numbers into range and skips bad
 * list items.
 */
#include <gtest/gtest.h>

#include <string>

#include "rules/bbslist/bbslist_message.hpp"

namespace kestrove {
namespace {

std::optional<Entry> parse(const std::string& name, const std::string& body) {
  return parse_bbslist_message(name, body);
}

// An EXPECT does not stop the test, so the count is checked again before indexing. The empty
// Service returned otherwise makes the caller's comparison fail.
Service only_service(const std::string& body) {
  auto e = parse("Cave", body);
  EXPECT_TRUE(e) << body;
  if (!e || e->services.size() != 1) return {};
  return e->services[0];
}

TEST(BbsListMessage, ServicesFromTheTextForm) {
  struct Case {
    std::string body;
    Service want;
  };
  // MinRate 65535 marks Number as a network address and MaxRate as its port; other rates mean a
  // modem. A port inside the Telnet address stays there, and the port field is filled separately,
  // from Port or with 23. Port 70000 does not fit and becomes 0.
  const Case cases[] = {
      {"Telnet: 10.0.0.5\r\n", {"telnet", "10.0.0.5", 23, ""}},
      {"Number: 10.0.0.5\nMinRate: 65535\nMaxRate: 2323\n", {"telnet", "10.0.0.5", 2323, ""}},
      {"Number: ssh://10.0.0.5\nMinRate: 65535\n", {"ssh", "10.0.0.5", 22, ""}},
      {"Number: 555-1234\nMinRate: 300\nMaxRate: 33600\n", {"modem", "555-1234", 0, ""}},
      {"Telnet: 10.0.0.5:2323\n", {"telnet", "10.0.0.5:2323", 23, ""}},
      {"Telnet: 10.0.0.5:2323\nPort: 2323\n", {"telnet", "10.0.0.5:2323", 2323, ""}},
      {"Telnet: h.example\nPort: 70000\n", {"telnet", "h.example", 0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(only_service(c.body), c.want) << c.body;
  EXPECT_FALSE(parse("Cave", "Location: x\n"));
  EXPECT_FALSE(parse("Cave", "Telnet:\n"));
  EXPECT_EQ(parse("Cave", "Telnet: h.example\n")->name, "Cave");
}

TEST(BbsListMessage, NumbersDatesAndKeys) {
  const std::string svc = "Telnet: h.example\n";
  // Nodes stops at 9999 and Megs is turned into bytes: 2 times 1048576 is 2097152. Values with a
  // minus sign or trailing letters read as 0.
  auto e = parse("Cave", svc + "Nodes: 12000\nUsers: +5\nMegs: 2\nSubs: 5x\nDirs: -5\nMsgs:\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nodes, 9999u);
  EXPECT_EQ(e->totals.users, 5u);
  EXPECT_EQ(e->totals.storage, 2097152u);
  EXPECT_EQ(e->totals.subs, 0u);
  EXPECT_EQ(e->totals.dirs, 0u);
  // The two-digit year gets its century: 94 becomes 1994 and 03 becomes 2003. A four-digit year or
  // month 13 leaves the date empty, but the day is not checked against the month.
  const std::pair<const char*, const char*> births[] = {
      {"07/15/94", "1994-07-15T00:00:00.000Z"}, {"1/2/03", "2003-01-02T00:00:00.000Z"},
      {"02/31/99", "1999-02-31T00:00:00.000Z"}, {"07/15/1994", ""}, {"13/01/94", ""}};
  for (const auto& [in, out] : births)
    EXPECT_EQ(parse("Cave", svc + "Birth: " + in + "\n")->first_online, out) << in;
  // Case and blanks around the key do not matter, but the hyphen does.
  EXPECT_EQ(parse("Cave", svc + "  WEB-SITE : x\n")->web_site, "x");
  EXPECT_EQ(parse("Cave", svc + "Web Site: x\nweb_site: y\n")->web_site, "");
  // E-mail belongs to the first sysop wherever it stands, and the later one wins. The sixth sysop
  // is dropped.
  e = parse("Cave", svc + "E-mail: early\nSysop: a\nSysop: b\nSysop: c\nE-mail: late\nSysop: d\nSysop: e\nSysop: f\n");
  ASSERT_EQ(e->sysops.size(), 5u);
  EXPECT_EQ(e->sysops[0].email, "late");
  EXPECT_EQ(e->sysops[4].name, "e");
}

TEST(BbsListMessage, TearLineAndJsonBlock) {
  // "--- " ends the text, so the Telnet line after it is never read; without the blank it is an
  // ordinary line.
  EXPECT_FALSE(parse("Cave", "--- end\nTelnet: h.example\n"));
  EXPECT_TRUE(parse("Cave", "---x\nTelnet: h.example\n"));
  const std::string block =
      "Telnet: text.example\njson-begin\n{\"name\": \"Cave\",\n\"service\": [{\"protocol\": \"telnet\", "
      "\"address\": \"10.0.0.5\"}]}\njson-end\n";
  auto e = parse("CAVE", block);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Cave");
  ASSERT_EQ(e->services.size(), 1u);
  // The block gives no port and it stays 0, whereas the text form would have filled in 23.
  EXPECT_EQ(e->services[0], (Service{"telnet", "10.0.0.5", 0, ""}));
  EXPECT_FALSE(parse("Other", block));  // the block names another system; the text is not used
  // A block that does not read falls back to the lines above it only.
  e = parse("Cave", "Telnet: text.example\njson-begin\n{\"name\": \"Cave\"\nTelnet: inside.example\njson-end\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->services.size(), 1u);
  EXPECT_EQ(e->services[0].address, "text.example");
  // End before begin: no block; only the lines above the last begin are text.
  e = parse("Cave", "Telnet: a.example\njson-end\njson-begin\nTelnet: b.example\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->services.size(), 2u - 1u);
}

TEST(BbsListMessage, JsonFieldsAndLimits) {
  std::string services;
  // Five more than the 20 services an entry keeps.
  for (int i = 0; i < 25; ++i) services += std::string(i ? "," : "") + "{\"protocol\":\"telnet\",\"address\":\"h" + std::to_string(i) + ".example\"}";
  std::string body = "json-begin\n{\"name\":\"Cave\",\"service\":[" + services +
                     "],\"sysop\":[{\"email\":\"x\"},{\"name\":\"Al\"}],"
                     "\"description\":[\"a\",\"\",\"b\",\"\",\"\"],\"terminal\":{\"nodes\":5,\"types\":[\"ANSI\",1]}}\njson-end\n";
  auto e = parse("Cave", body);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->services.size(), 20u);
  ASSERT_EQ(e->sysops.size(), 1u);
  EXPECT_EQ(e->sysops[0].name, "Al");
  // Empty lines are cut from the end of the description but kept in the middle.
  EXPECT_EQ(e->description, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(e->nodes, 5u);
  EXPECT_EQ(e->terminal_types, std::vector<std::string>{"ANSI"});
  // Fractions are cut off and a number in quotes is accepted; anything outside the 16-bit range
  // becomes 0.
  const std::pair<const char*, uint16_t> ports[] = {{"23.9", 23}, {"\"2323\"", 2323}, {"-1", 0}, {"70000", 0}};
  for (const auto& [p, want] : ports) {
    std::string b = std::string("json-begin\n{\"name\":\"Cave\",\"service\":[{\"protocol\":\"ssh\",\"address\":\"h.example\",\"port\":") +
                    p + "}]}\njson-end\n";
    auto got = parse("Cave", b);
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(got->services[0].port, want) << p;
  }
  EXPECT_TRUE(parse("42", "json-begin\n{\"name\":42,\"service\":[{\"protocol\":\"ssh\",\"address\":\"h.example\"}]}\njson-end\n"));
}

TEST(BbsListMessage, BadInputNeverCrashes) {
  EXPECT_FALSE(parse("Cave", std::string(65537, 'x')));
  // The Telnet line is 18 bytes long, so the body is exactly 65536, the largest size accepted.
  std::string big = "Telnet: h.example\n" + std::string(65536 - 18, 'x');
  EXPECT_TRUE(parse("Cave", big));
  std::string deep = "Telnet: h.example\njson-begin\n" + std::string(60000, '[') + "\njson-end\n";
  auto e = parse("Cave", deep);  // the block is refused, the text form stands
  ASSERT_TRUE(e);
  EXPECT_EQ(e->services.size(), 1u);
  std::string junk;
  // 7919 is odd, so each run of 256 steps produces every byte value once. The result does not
  // matter, only that the parser returns.
  for (int i = 0; i < 65536; ++i) junk += static_cast<char>((i * 7919) % 256);
  (void)parse("Cave", junk);
  std::string many = "json-begin\n{\"name\":\"Cave\",\"service\":[";
  for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + "{\"protocol\":\"ssh\",\"address\":\"h.example\",\"port\":1e300}";
  many += "],\"total\":{\"users\":-3,\"msgs\":1e30,\"files\":\" +7 \"}}\njson-end\n";
  e = parse("Cave", many);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->services.size(), 20u);
  // Out-of-range totals go to the nearest limit: -3 to 0 and 1e30 to the 64-bit maximum. Blanks
  // and a plus sign in a quoted number are allowed.
  EXPECT_EQ(e->totals.users, 0u);
  EXPECT_EQ(e->totals.msgs, UINT64_MAX);
  EXPECT_EQ(e->totals.files, 7u);
}

}  // namespace
}  // namespace kestrove
