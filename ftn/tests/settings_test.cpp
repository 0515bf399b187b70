/*
 * Checks how the text of ftn.toml becomes an FtnConfig and what is said when it cannot. Most tests
 * append a fragment to a minimal valid document and hand the string to ftn_config_parse, which
 * touches no files; they compare either the resulting fields or the last line of the error. The
 * loader test writes real files to a temporary folder and calls check_ftn_config, which adds
 * reading, path resolution, folder creation and the demand for a network. The error texts are
 * compared exactly, so changing their wording breaks these tests.
 */
#include "ftn/settings.hpp"

#include <gtest/gtest.h>
#include <tomledit/record.hpp>

#include <sys/stat.h>

#include <fstream>

#include "ftn/error.hpp"
#include "test_util.hpp"

using namespace ftn;
using ftn_test::TempDir;

namespace {

// The smallest document that parses. It ends in a newline and opens no table, so tests can append
// top-level keys as well as tables. Two tests depend on its layout: one cuts the text from origin
// to the end, and one counts on its being seven lines long.
const std::string kRequired = R"(system_name = "Test BBS"
sysop = "Jane Doe"
inbound = "in"
secure_inbound = "secure"
outbound = "out"
temp = "tmp"
origin = "Test BBS, somewhere"
)";

// Has to come last when joined to other text, because any key after it would belong to the network
// table.
const std::string kNetwork = R"(
[[network]]
name = "FidoNet"
address = "2:250/100"
)";

// The problem text at the end of a located message.
std::string problem(const std::string& text) {
  try {
    ftn_config_parse(text);
  } catch (const tomledit::DocumentError& e) {
    std::string m = e.what();
    // Keeps what follows the last newline, dropping the position and the quoted source line. For a
    // message of one line rfind gives npos, and npos + 1 is 0, so the whole text is returned.
    return m.substr(m.rfind('\n') + 1);
  }
  // Returned when the text parses, so a case that is wrongly accepted shows up as a mismatch with
  // its expected error.
  return "ok";
}

// Fills in the fields directly rather than parsing a string, so the expected addresses do not
// depend on the address parser under test.
FtnAddress addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0,
                std::optional<std::string> d = std::nullopt) {
  return FtnAddress{z, n, f, p, std::move(d)};
}

}  // namespace

TEST(FtnSettings, RequiredKeysAloneGiveTheDefaults) {
  const FtnConfig c = ftn_config_parse(kRequired);
  EXPECT_EQ(c.system_name, "Test BBS");
  EXPECT_EQ(c.location, "");
  EXPECT_EQ(c.nodelist_flags, "CM,IBN");
  // The parser leaves paths as written; joining them to the settings folder is the loader's work.
  EXPECT_EQ(c.inbound, std::filesystem::path("in"));
  EXPECT_EQ(c.bad_dir, std::nullopt);
  EXPECT_EQ(c.bad_area_file, std::nullopt);
  EXPECT_EQ(c.listen, "0.0.0.0:24554");
  EXPECT_EQ(c.poll_interval_mins, 60u);
  EXPECT_EQ(c.packet_size_kb, 250u);
  EXPECT_EQ(c.bundle_size_kb, 250u);
  EXPECT_EQ(c.timeout_secs, 300u);
  EXPECT_TRUE(c.allow_plain_auth);
  EXPECT_TRUE(c.offer_cram_md5);
  EXPECT_FALSE(c.secure_echomail);
  EXPECT_EQ(c.default_zone, std::nullopt);
  EXPECT_EQ(c.max_message_age_days, 60u);
  EXPECT_EQ(c.sysop_aliases, std::vector<std::string>{"Sysop"});
  // No network is fine for the parser. The loader is the one that refuses it.
  EXPECT_TRUE(c.network.empty());
  EXPECT_TRUE(c.link.empty());
}

TEST(FtnSettings, MissingRequiredKeysInOrder) {
  EXPECT_EQ(problem(""), "missing field `system_name`");
  // Only the first missing key is named: with system_name and sysop present, inbound is next,
  // although four more are missing too.
  EXPECT_EQ(problem("system_name = \"x\"\nsysop = \"y\"\n"), "missing field `inbound`");
  std::string no_origin = kRequired;
  // Works because origin is the last key, so erasing to the end removes nothing else.
  no_origin.erase(no_origin.find("origin ="));
  EXPECT_EQ(problem(no_origin), "missing field `origin`");
}

TEST(FtnSettings, ValuesAndTheirErrors) {
  struct Case {
    std::string extra;
    std::string want;
  };
  // Each fragment is valid TOML with a wrong value. Numbers are checked against the width of their
  // field, so 70000 is too large for a u16 zone, whose limit is 65535. An alias next to its main
  // key counts as a duplicate even when both lists are empty.
  const Case cases[] = {
      {"poll_interval_mins = -1", "invalid value: integer `-1`, expected u64"},
      {"max_message_age_days = -1", "invalid value: integer `-1`, expected u32"},
      {"default_zone = 70000", "invalid value: integer `70000`, expected u16"},
      {"bad_dir = 5", "invalid type: integer `5`, expected path string"},
      {"location = true", "invalid type: boolean `true`, expected a string"},
      {"offer_cram_md5 = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"sysop_aliases = \"Boss\"", "invalid type: string \"Boss\", expected a sequence"},
      {"[network]\nname = \"F\"\naddress = \"1:1/1\"", "invalid type: map, expected a sequence"},
      {"network = []\nnetworks = []", "duplicate field `network`"},
      {"link = []\nlinks = []", "duplicate field `link`"},
      // The key that sorts first is the one reported.
      {"timeout_secs = -1\nallow_plain_auth = 1", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(problem(kRequired + c.extra + "\n"), c.want);
  }
  const FtnConfig c = ftn_config_parse(kRequired +
                                       "max_message_age_days = 0\ndefault_zone = 0\n"
                                       "sysop_aliases = []\npoll_interval = 5\n");
  // Zero is kept as a value and not taken as unset; for default_zone that differs from the nullopt
  // of an absent key.
  EXPECT_EQ(c.max_message_age_days, 0u);
  EXPECT_EQ(c.default_zone, 0);
  // A given list replaces the default instead of adding to it, so an empty one removes "Sysop".
  EXPECT_TRUE(c.sysop_aliases.empty());
  // The misspelt key poll_interval is ignored without an error, and the real setting keeps its
  // default of 60.
  EXPECT_EQ(c.poll_interval_mins, 60u);
}

TEST(FtnSettings, NetworksAndLinks) {
  const FtnConfig c = ftn_config_parse(kRequired + R"(
[[network]]
name = "FidoNet"
address = "  2:5/7@OtherNet  "
akas = ["2:5/8", "2:5/9.1@x"]
zones = [1, 2, 3]
origin = "Our origin"

[[network]]
name = "Other"
address = "21:1/1"

[[link]]
network = "fidonet"
address = "2:5/1"

[[link]]
network = "FidoNet"
address = "2:5/2"
host = "uplink.example.org:24555"
session_password = "s3cret"
packet_password = "PKTPW"
archive = "zip"
flavour = { crash = {} }
areas = ["FSX_*", "LOCAL?"]
poll = false
route_netmail = false
allow_plain = false
auto_add_areas = true
session_pasword = "misspelt, ignored"

[[link]]
network = "Other"
address = "21:1/2"
flavour = "hold"
)");
  ASSERT_EQ(c.network.size(), 2u);
  // Blanks around the address are trimmed, the domain is put in lower case, and a missing point
  // reads as 0.
  EXPECT_EQ(c.network[0].address, addr(2, 5, 7, 0, "othernet"));
  EXPECT_EQ(c.network[0].akas, (std::vector<FtnAddress>{addr(2, 5, 8), addr(2, 5, 9, 1, "x")}));
  EXPECT_EQ(c.network[0].zones, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(c.network[0].origin, "Our origin");
  EXPECT_TRUE(c.network[1].akas.empty());
  EXPECT_EQ(c.network[1].origin, std::nullopt);
  ASSERT_EQ(c.link.size(), 3u);
  // This link gives only network and address, so the checks below pin down the default of each
  // optional key.
  const LinkConfig& plain = c.link[0];
  EXPECT_EQ(plain.host, std::nullopt);
  EXPECT_EQ(plain.session_password, std::nullopt);
  EXPECT_EQ(plain.packet_password, std::nullopt);
  EXPECT_EQ(plain.archive, Archive::None);
  EXPECT_EQ(plain.flavour, Flavour::Normal);
  EXPECT_TRUE(plain.areas.empty());
  EXPECT_TRUE(plain.poll && plain.route_netmail && plain.allow_plain);
  EXPECT_FALSE(plain.auto_add_areas);
  const LinkConfig& full = c.link[1];
  EXPECT_EQ(full.host, "uplink.example.org:24555");
  // The misspelt key further down in the same entry neither fails nor overwrites this value.
  EXPECT_EQ(full.session_password, "s3cret");
  EXPECT_EQ(full.packet_password, "PKTPW");
  EXPECT_EQ(full.archive, Archive::Zip);
  // A flavour can be written as a table with one entry, { crash = {} }, or as a plain string, as
  // the third link does with "hold".
  EXPECT_EQ(full.flavour, Flavour::Crash);
  EXPECT_EQ(full.areas, (std::vector<std::string>{"FSX_*", "LOCAL?"}));
  EXPECT_FALSE(full.poll || full.route_netmail || full.allow_plain);
  EXPECT_TRUE(full.auto_add_areas);
  EXPECT_EQ(c.link[2].flavour, Flavour::Hold);

  // The alias keys read the same.
  std::string aliased = kRequired +
                        "networks = [{ name = \"F\", address = \"1:1/1\" }]\n"
                        "links = [[\"F\", \"1:1/2\"]]\n";
  // The link here is an array rather than a table: its values fill the fields by position, network
  // first and address second, and the remaining ones take their defaults.
  const FtnConfig a = ftn_config_parse(aliased);
  ASSERT_EQ(a.network.size(), 1u);
  ASSERT_EQ(a.link.size(), 1u);
  EXPECT_EQ(a.link[0].address, addr(1, 1, 2));
  EXPECT_TRUE(a.link[0].poll);
}

TEST(FtnSettings, EntryErrors) {
  struct Case {
    std::string extra;
    std::string want;
  };
  // Enum names are case-sensitive, so "ZIP" and "Crash" are refused. Addresses need a zone, a net
  // and a node within 16 bits, which rules out 2:5, 1/1 and 2:5/70000. An entry written as an
  // array must reach at least its required fields: [["F"]] stops after network, so the error gives
  // length 1.
  const Case cases[] = {
      {"[[link]]\nhost = \"x\"", "missing field `network`"},
      {"[[link]]\nnetwork = \"F\"", "missing field `address`"},
      {"[[network]]\naddress = \"1:1/1\"", "missing field `name`"},
      {"[[link]]\nnetwork = \"F\"\naddress = \"2:5\"", "bad address: 2:5"},
      {"[[link]]\nnetwork = \"F\"\naddress = \"2:5/70000\"", "bad address: 2:5/70000"},
      {"[[link]]\nnetwork = \"F\"\naddress = 250", "invalid type: integer `250`, expected a string"},
      {"[[network]]\nname = \"F\"\naddress = \"1:1/1\"\nzones = [70000]",
       "invalid value: integer `70000`, expected u16"},
      {"[[network]]\nname = \"F\"\naddress = \"1:1/1\"\nakas = [\"1/1\"]", "bad address: 1/1"},
      {"[[link]]\nnetwork = \"F\"\naddress = \"1:1/1\"\narchive = \"ZIP\"",
       "unknown variant `ZIP`, expected `none` or `zip`"},
      {"[[link]]\nnetwork = \"F\"\naddress = \"1:1/1\"\nflavour = \"Crash\"",
       "unknown variant `Crash`, expected one of `normal`, `crash`, `direct`, `hold`, `immediate`"},
      {"[[link]]\nnetwork = \"F\"\naddress = \"1:1/1\"\nflavour = 1", "wanted string or table"},
      {"[[link]]\nnetwork = \"F\"\naddress = \"1:1/1\"\nflavour = {}",
       "expected table with exactly 1 entry, found empty table"},
      {"link = [\"F\"]", "invalid type: string \"F\", expected struct LinkConfig"},
      {"link = [[\"F\"]]", "invalid length 1, expected struct LinkConfig with 12 elements"},
      {"network = [[]]", "invalid length 0, expected struct NetworkConfig with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(problem(kRequired + c.extra + "\n"), c.want);
  }
}

TEST(FtnSettings, ErrorsAreLocatedInTheFile) {
  try {
    ftn_config_parse(kRequired + "[[link]]\nnetwork = \"F\"\naddress = \"2:5\"\n");
    FAIL();
  } catch (const tomledit::DocumentError& e) {
    EXPECT_EQ(std::string(e.what()),
              "TOML parse error at line 10, column 11\n"
              "   |\n"
              "10 | address = \"2:5\"\n"
              "   |           ^^^^^\n"
              "bad address: 2:5");
  }
}

TEST(FtnSettings, LoaderResolvesCreatesAndChecks) {
  TempDir d;
  // A folder without ftn.toml is not an error; the result is simply empty.
  EXPECT_EQ(check_ftn_config(d.path()), std::nullopt);
  // Each call replaces the whole file, and the temporary stream closes at the end of the
  // statement, so the text is on disk before the loader runs.
  auto write = [&](const std::string& text) { std::ofstream(d / "ftn.toml") << text; };
  // Two levels of escaping: C++ turns the four backslashes into two, and TOML turns those into
  // one, so the value is work\bad.
  write(kRequired + "bad_dir = \"work\\\\bad\"\nbad_area_file = \"/abs/badareas.txt\"\n");
  try {
    check_ftn_config(d.path());
    FAIL();
  } catch (const FtnSettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "ftn.toml: config: no [[network]] configured");
  }
  write(kRequired + "bad_dir = \"work\\\\bad\"\nbad_area_file = \"/abs/badareas.txt\"\n" + kNetwork);
  const auto c = check_ftn_config(d.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->inbound, d / "in");
  // The backslash becomes a separator and the path is joined to the settings folder, while the
  // absolute path below stays as it was.
  EXPECT_EQ(c->bad_dir, d / "work/bad");
  EXPECT_EQ(c->bad_area_file, std::filesystem::path("/abs/badareas.txt"));
  // None of these folders existed before; a successful load creates them.
  for (const char* f : {"in", "secure", "out", "tmp"}) EXPECT_TRUE(std::filesystem::is_directory(d / f)) << f;

  write("system_name = \n");
  try {
    check_ftn_config(d.path());
    FAIL();
  } catch (const FtnSettingsError& e) {
    // With 0 as the start position rfind can match only at the beginning, so this tests a prefix.
    // Errors in the content start with the bare file name, while failures to read the file start
    // with "reading" and its full path.
    EXPECT_EQ(std::string(e.what()).rfind("ftn.toml: TOML parse error at line 1", 0), 0u) << e.what();
  }
  // The byte 0xFF never occurs in valid UTF-8, so the file is refused before it is parsed as TOML.
  write("system_name = \"\xFF\"\n");
  try {
    check_ftn_config(d.path());
    FAIL();
  } catch (const FtnSettingsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "reading " + (d / "ftn.toml").string() + ": stream did not contain valid UTF-8");
  }
  // Neither a FIFO nor a file past 16 MiB is read.
  std::filesystem::remove(d / "ftn.toml");
  // An ordinary open of a FIFO for reading waits until a writer appears, so a loader that did not
  // check the file type would hang here instead of failing.
  ASSERT_EQ(::mkfifo((d / "ftn.toml").c_str(), 0600), 0);
  try {
    check_ftn_config(d.path());
    FAIL();
  } catch (const FtnSettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "reading " + (d / "ftn.toml").string() + ": not a regular file");
  }
  // The FIFO has to go before the next write, since opening it for output would wait for a reader.
  std::filesystem::remove(d / "ftn.toml");
  write("");
  // Extends the empty file to 16777217 bytes, one past the limit, without writing that much data.
  std::filesystem::resize_file(d / "ftn.toml", (16u << 20) + 1);
  try {
    check_ftn_config(d.path());
    FAIL();
  } catch (const FtnSettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "reading " + (d / "ftn.toml").string() + ": larger than 16 MiB");
  }
}

TEST(FtnSettings, SettingsPaths) {
  const std::filesystem::path base("/bbs");
  EXPECT_EQ(resolve_settings_path(base, "in"), std::filesystem::path("/bbs/in"));
  EXPECT_EQ(resolve_settings_path(base, "net\\in"), std::filesystem::path("/bbs/net/in"));
  EXPECT_EQ(resolve_settings_path(base, "/var/in"), std::filesystem::path("/var/in"));
  // A leading backslash marks an absolute path just as a slash does, so the base is not used.
  EXPECT_EQ(resolve_settings_path(base, "\\var\\in"), std::filesystem::path("/var/in"));
  // A path with a drive letter is neither joined to the base nor has its backslashes changed.
  EXPECT_EQ(resolve_settings_path(base, "C:\\fido\\in"), std::filesystem::path("C:\\fido\\in"));
  EXPECT_EQ(flavour_from_name("immediate"), Flavour::Immediate);
  // Names match in exact case, and an unknown one gives nullopt rather than a default flavour.
  EXPECT_EQ(flavour_from_name("Hold"), std::nullopt);
  EXPECT_EQ(flavour_name(Flavour::Direct), "direct");
  EXPECT_EQ(archive_from_name("zip"), Archive::Zip);
  EXPECT_EQ(archive_name(Archive::None), "none");
}
