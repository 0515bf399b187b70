/*
 * Checks the JSON form of a BBS list entry in both directions: the writer against fixed text, the
 * reader against tables of accepted and refused input, and the two together on a filled entry. The
 * reader refuses input by throwing Error, which the table test turns into a bool. The last cases
 * cover the text cleaner and the port a protocol name implies. These are plain functions, so no
 * case depends on another.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "rules/bbslist/bbslist_entry.hpp"

namespace kestrove {
namespace {

// The comparison is byte for byte: no spaces, a fixed key order, and empty fields written out.
// Adding or moving a field in the writer means changing this text too.
constexpr const char* kDefaultJson =
    "{\"name\":\"\",\"software\":\"\",\"location\":\"\",\"web_site\":\"\",\"first_online\":\"\","
    "\"sysops\":[],\"services\":[],\"nodes\":0,\"terminal_types\":[],\"networks\":[],"
    "\"description\":[],\"totals\":{\"users\":0,\"subs\":0,\"dirs\":0,\"doors\":0,\"msgs\":0,"
    "\"files\":0,\"storage\":0}}";

// Sits on the edges: nodes and storage hold the largest 32-bit and 64-bit values, one service has
// port 0, and an empty description line stands between two others.
Entry full_entry() {
  Entry e;
  e.name = "Cave \"BBS\" \\ \x01 \x1f é/";
  e.software = "Kestrove";
  e.location = "Oslo";
  e.web_site = "https://cave.example/";
  e.first_online = "2020-01-02";
  e.sysops = {{"Al", "al@example.org"}, {"Bo", ""}};
  e.services = {{"telnet", "cave.example", 2323, "main"}, {"ssh", "cave.example", 0, ""}};
  e.nodes = 4294967295u;
  e.terminal_types = {"ANSI", "UTF-8"};
  e.networks = {{"fsxNet", "21:1/100"}};
  e.description = {"line one", "", "line\tthree"};
  e.totals = {1, 2, 3, 4, 5, 6, 18446744073709551615ull};
  return e;
}

TEST(BbsListEntry, DefaultEntryIsWrittenCompactInFieldOrder) {
  EXPECT_EQ(entry_to_json(Entry{}), kDefaultJson);
  EXPECT_EQ(entry_from_json("{}"), Entry{});
  EXPECT_EQ(entry_from_json(kDefaultJson), Entry{});
}

TEST(BbsListEntry, RoundTripAndEscapes) {
  Entry e = full_entry();
  std::string json = entry_to_json(e);
  EXPECT_EQ(entry_from_json(json), e);
  EXPECT_EQ(entry_to_json(e), json);
  EXPECT_NE(json.find(R"("name":"Cave \"BBS\" \\ \u0001 \u001f é/")"), std::string::npos) << json;
  // Escapes our writer never makes still read.
  EXPECT_EQ(entry_from_json(R"({"name":"\u00e9\/\ud83d\ude00"})").name, "é/\xF0\x9F\x98\x80");
}

TEST(BbsListEntry, StrictReaderTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  // 100,000 nested arrays under an unknown key have to be skipped without running out of stack.
  std::string deep_array(100000, '[');
  deep_array += std::string(100000, ']');
  std::string deep_object;
  for (int i = 0; i < 50000; ++i) deep_object += "{\"a\":";
  deep_object += "1";
  deep_object += std::string(50000, '}');
  // Unknown keys are skipped but must still be well-formed, and a repeated key is refused at
  // either level. Ports must be plain integers: 23.0 and 2e1 fail although their values are whole.
  const Case cases[] = {
      {R"({"name":"a","name":"b"})", false},
      {R"({"services":[{"port":1,"port":2}]})", false},
      {R"({"x":{"y":[1,2,{"z":null}],"w":true},"name":"a"})", true},
      {"{\"junk\":" + deep_array + ",\"name\":\"a\"}", true},
      {"{\"junk\":" + deep_object + ",\"name\":\"a\"}", true},
      {"{\"junk\":" + deep_array.substr(0, 100000) + "}", false},
      {"{}\n", true},
      {"  {} \r\n\t", true},
      {"{}x", false},
      {"{}{}", false},
      {"", false},
      {"[]", false},
      {R"({"services":[{"port":65535}]})", true},
      {R"({"services":[{"port":65536}]})", false},
      {R"({"services":[{"port":-1}]})", false},
      {R"({"services":[{"port":23.0}]})", false},
      {R"({"services":[{"port":2e1}]})", false},
      {R"({"services":[{"port":"23"}]})", false},
      {R"({"services":[{"port":023}]})", false},
      {R"({"nodes":4294967296})", false},
      {R"({"totals":{"storage":18446744073709551615}})", true},
      {R"({"totals":{"storage":18446744073709551616}})", false},
      {R"({"name":null})", false},
      {R"({"name":1})", false},
      {R"({"terminal_types":["a",1]})", false},
      {R"({"sysops":{}})", false},
      {R"({"name":"a",})", false},
      {R"({"name":"unterminated)", false},
      {"{\"name\":\"raw\x01\"}", false},
      {R"({"x":[1,]})", false},
      {R"({"x":tru})", false},
      {R"({"x":-0.5e+3})", true},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      entry_from_json(c.text);
    } catch (const Error&) {
      ok = false;
    }
    // Cut to 80 bytes because the nested cases run to hundreds of kilobytes.
    EXPECT_EQ(ok, c.valid) << c.text.substr(0, 80);
  }
  EXPECT_EQ(entry_from_json(R"({"services":[{"address":"h"}]})").services.at(0).port, 0);
}

TEST(BbsListEntry, ErrorsSayWhere) {
  try {
    entry_from_json("{\n  \"name\":\"a\",\n  \"name\":\"b\"}");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
}

TEST(BbsListEntry, InvalidUtf8InStoredTextReadsAsReplacement) {
  EXPECT_EQ(entry_from_json("{\"name\":\"a\xff" "b\"}").name, "a\xEF\xBF\xBD" "b");
}

TEST(BbsListEntry, CleanTextTable) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  // Trimming follows the cut: "Hello world" at 6 gives "Hello " and then "Hello". Tab, CR and LF
  // each turn into a space, hence the two before C.
  const Case cases[] = {
      {"  A\tB\r\nC  ", 10, "A B  C"},
      {"Hello world", 6, "Hello"},
      {"Ångström", 3, "Ång"},
      {"\x1b[1m", 10, "[1m"},
      {"abc", 0, ""},
      {" \x01\t\r\n \x7f", 10, ""},
      {"a\xC2\x85" "b\xC2\xA0", 10, "ab"},  // NEL dropped, NBSP trimmed at the end
      {"x\xff" "y", 10, "x\xEF\xBF\xBD" "y"},
      {"\xE3\x80\x80wide\xE3\x80\x80", 10, "wide"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in, c.limit), c.out) << c.in;
}

TEST(BbsListEntry, DefaultPortTable) {
  // Case is ignored but blanks are not, so " ssh" counts as unknown and gives 0.
  const std::pair<const char*, uint16_t> cases[] = {
      {"SSH", 22}, {"Telnet", 23}, {"RLogin", 513}, {"raw", 0}, {" ssh", 0}, {"", 0}};
  for (const auto& [p, port] : cases) EXPECT_EQ(default_port(p), port) << p;
}

}  // namespace
}  // namespace kestrove
