// The FTP server's parts without a network: line cleaning and splitting,
// the reply form, PORT/EPRT and the active-mode rule, the PASV announcement,
// paths over the visible areas, LIST and MLSx lines, upload names and
// rights, and the login rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ftp/ftp.hpp"

using namespace kestrove;

namespace {

// Exercises the FTP helpers as plain function calls: each test hands in strings, hand-built
// accounts, areas or a Config, and compares what comes back. No socket is opened, so peer
// addresses, the current folder and the clock are arguments. The two builders here supply accounts
// and areas, and the tests change single fields afterwards. Most checks run over tables of rows,
// printing the input on a mismatch. Tests share no objects, but the listing test changes the
// process's time zone and has to put it back.
User user(std::string alias, uint8_t level, std::string restrict = "", std::string exempt = "") {
  User u;
  u.id = 7;
  u.alias = std::move(alias);
  u.level = level;
  u.restrict = std::move(restrict);
  u.exempt = std::move(exempt);
  return u;
}

// Both levels default to 0. Access codes stay unset, so a test that needs one assigns it after
// building the area.
FileArea area(std::string code, uint8_t download_level = 0, uint8_t upload_level = 0) {
  FileArea a;
  a.code = std::move(code);
  a.path = a.code;
  a.download_level = download_level;
  a.upload_level = upload_level;
  return a;
}

}  // namespace

TEST(FtpLines, CleaningAndSplitting) {
  // Telnet sequences are cut out wherever they stand, in two-byte and three-byte form. Just one
  // space separates verb from argument, so "PASS  x " keeps " x " and a password may begin or end
  // with a space. The literals are split because a hex escape would otherwise swallow a following
  // letter such as the A of ABOR.
  struct Case {
    std::string raw;
    std::string verb, arg;
  } cases[] = {
      {"user bob\r\n", "USER", "bob"},
      {"USER bob\n", "USER", "bob"},
      {"  USER bob\r", "USER", "bob"},
      {"PASS  x \r\n", "PASS", " x "},
      {"\xff\xf4\xff\xf2" "ABOR\r\n", "ABOR", ""},
      {"NOOP   \r\n", "NOOP", "  "},
      {"\xff\xfb\x01" "SYST\r\n", "SYST", ""},
      {"pwd", "PWD", ""},
  };
  for (const Case& c : cases) {
    auto [verb, arg] = ftp_split_command(ftp_clean_line(c.raw));
    EXPECT_EQ(verb, c.verb) << c.raw;
    EXPECT_EQ(arg, c.arg) << c.raw;
  }
  // A doubled IAC keeps one 0xFF byte, which is no UTF-8: the replacement.
  EXPECT_EQ(ftp_clean_line("a\xff\xff" "b\r\n"), "a\xef\xbf\xbd" "b");
  // A lone 0xFF at the end has no command byte after it; it is dropped without reading past the
  // line.
  EXPECT_EQ(ftp_clean_line("end\xff"), "end");
}

TEST(FtpReplies, SingleAndMultiLineForms) {
  EXPECT_EQ(ftp_format_reply(200, ""), "200 \r\n");
  EXPECT_EQ(ftp_format_reply(200, "OK."), "200 OK.\r\n");
  // Middle lines get a leading space so that text starting with digits can't be mistaken for the
  // closing "214 " line.
  EXPECT_EQ(ftp_format_reply(214, "a\nb\nc"), "214-a\r\n b\r\n214 c\r\n");
  // CRLF and bare LF both break lines, and the trailing newline adds no empty last line.
  EXPECT_EQ(ftp_format_reply(211, "Features:\r\nEPRT\nEnd\n"), "211-Features:\r\n EPRT\r\n211 End\r\n");
}

TEST(FtpCommands, OptionWordsAndRestartOffsets) {
  // Clients send ls-style switches with LIST. Leading words that start with a hyphen go, and if
  // nothing else remains the argument is empty.
  EXPECT_EQ(ftp_strip_options("-la"), "");
  EXPECT_EQ(ftp_strip_options("-la -R MAIN"), "MAIN");
  EXPECT_EQ(ftp_strip_options("  MAIN/x "), "MAIN/x");
  EXPECT_EQ(ftp_parse_rest("+7"), 7u);
  EXPECT_EQ(ftp_parse_rest(" 100 "), 100u);
  // A refused offset is an empty result, not 0, so it can't pass for a restart from the beginning.
  for (const char* bad : {"-5", "1.5", "", "x"}) EXPECT_FALSE(ftp_parse_rest(bad)) << bad;
}

TEST(FtpActiveMode, PortAndEprtOnlyBackToTheClient) {
  // The port is high byte times 256 plus low byte: 4,1 gives 1025, which is accepted, while 3,255
  // gives 1023 and is refused with 504. An address other than the peer's also gets 504, and
  // malformed text 501. The "garbage" row expects 503, so the EPSV ALL state is judged before the
  // syntax.
  struct Case {
    bool eprt;
    std::string arg;
    std::string peer;
    bool epsv_all;
    uint16_t code;  // 0: accepted
    uint16_t port;
  } cases[] = {
      {false, "10,0,0,5,4,1", "10.0.0.5", false, 0, 1025},
      {false, " 10, 0, 0, 5, 4, +1 ", "10.0.0.5", false, 0, 1025},
      {false, "10,0,0,5,3,255", "10.0.0.5", false, 504, 0},
      {false, "10,0,0,6,4,1", "10.0.0.5", false, 504, 0},
      {false, "10,0,0,5,4", "10.0.0.5", false, 501, 0},
      {false, "10,0,0,5,4,256", "10.0.0.5", false, 501, 0},
      {false, "garbage", "10.0.0.5", true, 503, 0},
      {true, "|1|10.0.0.5|2000|", "10.0.0.5", false, 0, 2000},
      {true, "!1!10.0.0.5!2000!", "10.0.0.5", false, 0, 2000},
      {true, "|2|::ffff:10.0.0.5|2000|", "10.0.0.5", false, 0, 2000},
      {true, "|2|::1|2000|", "::1", false, 0, 2000},
      {true, "|2|::1|2000|", "127.0.0.1", false, 504, 0},
      {true, "|3|x|2000|", "10.0.0.5", false, 501, 0},
      {true, "|1|10.0.0.5|70000|", "10.0.0.5", false, 501, 0},
      {true, "|1|10.0.0.5|2000", "10.0.0.5", false, 501, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = c.eprt ? ftp_parse_eprt(c.arg) : ftp_parse_port(c.arg);
    // The parse result goes in even when it is empty; turning that into a 501 is this function's
    // job.
    const auto refusal = ftp_active_refusal(parsed, c.peer, c.epsv_all);
    EXPECT_EQ(refusal ? refusal->first : 0, c.code) << c.arg;
    if (!c.code) {
      EXPECT_EQ(parsed->port, c.port) << c.arg;
    }
  }
  EXPECT_EQ(ftp_canonical_ip("::ffff:10.0.0.5"), "10.0.0.5");
}

TEST(FtpPassive, AnnouncedAddressAndReplyText) {
  Config c;
  // The port is split into two bytes: 195 * 256 + 81 = 50001.
  EXPECT_EQ(ftp_pasv_text("192.168.1.10", 50001), "Entering Passive Mode (192,168,1,10,195,81).");
  // With no passive_address configured, even an outside peer is told the socket's own address.
  EXPECT_EQ(ftp_pasv_announce(c, "192.168.1.10", "203.0.113.5"), "192.168.1.10");
  c.main.ftp.passive_address = "198.51.100.7";
  struct Case {
    const char* peer;
    const char* told;
  } cases[] = {{"192.168.1.20", "192.168.1.10"}, {"100.64.0.1", "192.168.1.10"}, {"127.0.0.1", "192.168.1.10"},
               {"100.128.0.1", "198.51.100.7"},  {"203.0.113.5", "198.51.100.7"}, {"172.32.0.1", "198.51.100.7"}};
  for (const Case& k : cases) EXPECT_EQ(ftp_pasv_announce(c, "192.168.1.10", k.peer), k.told) << k.peer;
  for (const char* local : {"fe80::1", "fd00::5", "::1", "10.1.2.3", "169.254.9.9", "172.16.0.1"})
    EXPECT_TRUE(ftp_is_local_network(local)) << local;
  for (const char* outside : {"2001:db8::1", "8.8.8.8", "100.128.0.1"}) EXPECT_FALSE(ftp_is_local_network(outside));
}

TEST(FtpPaths, ResolutionOverTheVisibleAreas) {
  const std::vector<FileArea> visible = {area("GAMES"), area("Utils")};
  const std::optional<std::string> root, games = std::string("GAMES");
  // An empty folder means the root. Area names match without regard to case and come back in the
  // configured spelling, while file names keep theirs. ".." at the root stays there, so from GAMES
  // "../../utils/../games/a" ends at GAMES and a. An area outside the visible list gets the same
  // message as a missing one. The explicit length 9 keeps the NUL byte, where a plain literal
  // would end.
  struct Case {
    std::optional<std::string> folder;
    std::string text;
    std::optional<FtpPath> path;
    std::string message;
  } cases[] = {
      {games, "..", FtpPath{FtpPath::Root, "", ""}, ""},
      {root, "..", FtpPath{FtpPath::Root, "", ""}, ""},
      {root, "/GAMES/", FtpPath{FtpPath::AreaFolder, "GAMES", ""}, ""},
      {root, "GAMES/.", FtpPath{FtpPath::AreaFolder, "GAMES", ""}, ""},
      {root, "games", FtpPath{FtpPath::AreaFolder, "GAMES", ""}, ""},
      {games, "", FtpPath{FtpPath::AreaFolder, "GAMES", ""}, ""},
      {games, "File.ZIP", FtpPath{FtpPath::AreaFile, "GAMES", "File.ZIP"}, ""},
      {games, "/utils/x", FtpPath{FtpPath::AreaFile, "Utils", "x"}, ""},
      {games, "../../utils/../games/a", FtpPath{FtpPath::AreaFile, "GAMES", "a"}, ""},
      {root, "GAMES\\FILE.ZIP", std::nullopt, "That path isn't allowed."},
      {root, std::string("GAMES/a\0b", 9), std::nullopt, "That path isn't allowed."},
      {root, "GAMES/a\x01", std::nullopt, "That path isn't allowed."},
      {root, "/GAMES/SUB/FILE.ZIP", std::nullopt, "No such file or folder."},
      {root, "SECRET", std::nullopt, "No such file or folder."},
      {root, "/" + std::string(300, 'a'), std::nullopt, "No such file or folder."},
  };
  for (const Case& c : cases) {
    const FtpResolved r = resolve_ftp_path(visible, c.folder, c.text);
    EXPECT_EQ(r.path, c.path) << c.text;
    EXPECT_EQ(r.message, c.message) << c.text;
  }
}

TEST(FtpPaths, VisibleAreasByLevelAccessCodeAndFirstSpelling) {
  Config c;
  // At level 50 only two survive: GAMES repeats Games in another case, High needs 60, "a/b" and
  // ".." can't serve as one path segment, and Sys, index 5, gets an access code asking for 90.
  c.file_areas = {area("Games"), area("GAMES"), area("High", 60), area("a/b"), area(".."), area("Sys"), area("Ok")};
  c.file_areas[5].download_access = "LEVEL 90";
  const User u = user("Bob", 50);
  std::vector<std::string> codes;
  for (const FileArea& a : ftp_visible_areas(c, &u)) codes.push_back(a.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"Games", "Ok"}));
  EXPECT_TRUE(ftp_visible_areas(c, nullptr).empty());
  // The T restriction empties the list at level 50 but is ignored at 95.
  const User off = user("Tee", 50, "T"), sysop_off = user("Root", 95, "T");
  EXPECT_TRUE(ftp_visible_areas(c, &off).empty());
  EXPECT_FALSE(ftp_visible_areas(c, &sysop_off).empty());
}

TEST(FtpListings, ListLinesAndFacts) {
  // Local time is what LIST shows; UTC here, the process's own zone after.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "UTC", 1);
  tzset();
  // A destructor restores the zone however the test ends. An unset TZ is removed again rather than
  // set to empty, and tzset makes the C library reread it.
  struct Restore {
    std::optional<std::string> tz;
    ~Restore() {
      if (tz) setenv("TZ", tz->c_str(), 1);
      else unsetenv("TZ");
      tzset();
    }
  } restore{saved};
  const int64_t now = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  const int64_t day = 86400;
  FtpEntry e{"x.zip", "r", 1234, now - 179 * day, false};
  EXPECT_EQ(ftp_list_line(e, now), "-rw-r--r-- 1 bbs bbs         1234 May 19 22:13 x.zip\r\n");
  // The time of day gives way to the year at exactly 180 days; 179 days still shows 22:13.
  e.modified = now - 180 * day;
  EXPECT_EQ(ftp_list_line(e, now), "-rw-r--r-- 1 bbs bbs         1234 May 18  2023 x.zip\r\n");
  // A date this far in the future takes the year form too.
  e.modified = now + 181 * day;
  EXPECT_EQ(ftp_list_line(e, now), "-rw-r--r-- 1 bbs bbs         1234 May 13  2024 x.zip\r\n");
  const FtpEntry dir{"GAMES", "elc", 0, 86400, true};
  EXPECT_EQ(ftp_list_line(dir, 86400).substr(0, 10), "drwxr-xr-x");
  // Folders carry no size fact, whereas an empty permission string still prints as "perm=;".
  EXPECT_EQ(ftp_entry_facts(dir), "type=dir;modify=19700102000000;perm=elc;");
  EXPECT_EQ(ftp_entry_facts(FtpEntry{"a", "", 5, 0, false}), "type=file;size=5;modify=19700101000000;perm=;");
  // A time too large for a calendar date falls back to the epoch stamp.
  EXPECT_EQ(ftp_utc_stamp(INT64_MAX), "19700101000000");
}

TEST(FtpUploads, NamesAndRights) {
  // Device names are refused in either case, with or without an extension. The last entry holds a
  // control character encoded as two UTF-8 bytes, so testing for bytes below 0x20 wouldn't catch
  // it.
  for (const char* bad : {"con.txt", "COM1.zip", "lpt9", "Files.BBS", "descript.ion", ".hidden", "name.", " lead",
                          "trail ", "a:b", "a/b", "a\\b", "q?", "", "tab\there", "c1\xc2\x85x"})
    EXPECT_FALSE(ftp_file_name_ok(bad)) << bad;
  EXPECT_FALSE(ftp_file_name_ok(std::string(129, 'a')));
  // com10 and console merely begin like device names. Shell characters are accepted, so a name
  // that passes must still be quoted in a command line.
  for (const char* good : {"com.txt", "com10.zip", "console.txt", "$(touch x).zip", "r\xc3\xa9sum\xc3\xa9.txt"})
    EXPECT_TRUE(ftp_file_name_ok(good)) << good;
  EXPECT_TRUE(ftp_file_name_ok(std::string(128, 'a')));

  FileArea a = area("MAIN", 0, 20);
  // The guest flag holds even at level 95, unlike the U restriction below, which is lifted at 90.
  EXPECT_EQ(ftp_upload_refusal(user("G", 95, "G"), a), "Guests can't upload.");
  EXPECT_EQ(ftp_upload_refusal(user("U", 50, "u"), a), "Uploads are switched off for your account.");
  EXPECT_EQ(ftp_upload_refusal(user("U", 90, "U"), a), std::nullopt);
  EXPECT_EQ(ftp_upload_refusal(user("Low", 10), a), "You can't upload to this area.");
  // The access code applies on top of the upload level: 50 clears the level of 20 but not the
  // code, 85 clears both.
  a.upload_access = "LEVEL 80";
  EXPECT_EQ(ftp_upload_refusal(user("Mid", 50), a), "You can't upload to this area.");
  EXPECT_FALSE(ftp_may_upload(user("Mid", 50), a));
  EXPECT_TRUE(ftp_may_upload(user("Top", 85), a));
}

TEST(FtpLogin, PasswordRulesAndAdmission) {
  Config c;  // guest_name "Guest", anonymous on, expired_level 10
  const User guest = user("Guest", 20, "G"), other_g = user("Visitor", 20, "G"), bob = user("Bob", 50);
  EXPECT_TRUE(ftp_is_guest_name(c, "Anonymous"));
  EXPECT_TRUE(ftp_is_guest_name(c, "FTP"));
  EXPECT_FALSE(ftp_is_guest_name(c, "guest"));
  // guest_login tells whether the client logged in under an anonymous name. Such a login is
  // refused for any account but the guest's, even one carrying the G flag.
  struct Case {
    bool anonymous;
    bool guest_login;
    User account;
    FtpPasswordRule rule;
  } cases[] = {
      {true, true, guest, FtpPasswordRule::Accept},
      {true, false, guest, FtpPasswordRule::Accept},
      {false, false, guest, FtpPasswordRule::Refuse},
      // Only the guest account itself goes without a password.
      {true, false, other_g, FtpPasswordRule::Check},
      {true, true, other_g, FtpPasswordRule::Refuse},
      {true, true, bob, FtpPasswordRule::Refuse},
      {true, false, bob, FtpPasswordRule::Check},
  };
  for (const Case& k : cases) {
    c.main.ftp.anonymous = k.anonymous;
    EXPECT_EQ(ftp_password_rule(c, k.guest_login, k.account), k.rule) << k.account.alias << k.guest_login;
  }
  // Set again so that the checks below don't depend on the table's last row.
  c.main.ftp.anonymous = true;
  EXPECT_FALSE(ftp_is_guest_name([] {
    Config off;
    off.main.ftp.anonymous = false;
    return off;
  }(), "anonymous"));

  const int64_t now = 1'000'000;
  User expired = user("Old", 50);
  expired.expire = now - 1;
  EXPECT_EQ(ftp_admission(c, expired, now), FtpAdmission::Downgrade);
  // Level 0 leaves nothing to downgrade to, so the same account is now turned away. The setting
  // stays for the checks below, where the Ok results come from level 90 and then from the
  // exemption, matched here in lower case.
  c.main.bbs.expired_level = 0;
  EXPECT_EQ(ftp_admission(c, expired, now), FtpAdmission::Expired);
  expired.level = 90;
  EXPECT_EQ(ftp_admission(c, expired, now), FtpAdmission::Ok);
  expired.level = 50;
  expired.exempt = "p";
  EXPECT_EQ(ftp_admission(c, expired, now), FtpAdmission::Ok);
  EXPECT_EQ(ftp_admission(c, user("T", 50, "T"), now), FtpAdmission::FileSectionOff);
  EXPECT_EQ(ftp_admission(c, user("T", 95, "T"), now), FtpAdmission::Ok);
}
