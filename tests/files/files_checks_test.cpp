// Upload checks, the sysop's check commands, quarantine and FILE_ID.DIZ.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/command_line.hpp"
#include "tests/support/files_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Replaces spdlog's default logger, which the whole process shares, for as long as the object
// lives. The destructor puts the old one back, also when a failed assert leaves the test early.
struct LogCapture {
  // The ring holds the last 64 messages; older ones would be dropped, which is plenty for one
  // check.
  LogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    old = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(old); }
  std::string text() const {
    std::string all;
    for (auto& l : sink->last_formatted()) all += l;
    return all;
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> old;
};

// Adds a folder for received files, apart from the area folders, so that an upload under check
// isn't itself found on disk as part of an area.
struct CheckRig : FilesRig {
  CheckRig() {
    incoming = dir / "temp" / "upload-node1";
    fs::create_directories(incoming);
  }
  // Writes over an earlier file of the same name, so a test can receive one name several times.
  fs::path received(const std::string& name, std::string_view bytes) {
    fs::path p = incoming / name;
    write_bytes(p, bytes);
    return p;
  }
  // Checks a file under the name it has on disk. No value means accepted; otherwise the text is
  // the reason for refusing it.
  std::optional<std::string> check(const fs::path& p) {
    return check_upload(*config, s->db, p, p.filename().native());
  }
  fs::path incoming;
};

}  // namespace

TEST(CheckUpload, NamesTheListAndTheAreaKeepRefused) {
  CheckRig rig;
  // The pattern is in lower case and the first case below sends "tool.EXE", so the list is matched
  // without regard to case. The line with the semicolon is a remark.
  write_bytes(rig.dir / "screens" / "file.can", "; no programs\n*.exe\n");
  struct Case {
    std::string name;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"tool.EXE", "that file name isn't allowed here"},
      {"FILES.BBS", "that name is kept for file descriptions"},
      {"descript.ion", "that name is kept for file descriptions"},
      {"File_Id.Diz", "that name is kept for file descriptions"},
      {"notes.txt", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_upload(*rig.config, rig.s->db, rig.received(c.name, "x"), c.name), c.reason) << c.name;
  // The file on disk is called "x" here, so the refusal comes from the name passed in and not from
  // the path.
  EXPECT_EQ(check_upload(*rig.config, rig.s->db, rig.received("x", "x"), ".hidden"),
            "a file name can't start with a dot");
}

TEST(CheckUpload, DuplicatesByNameOrContent) {
  CheckRig rig;
  rig.settings().main.uploads.reject_duplicates = true;
  // The last argument puts the file into the second area, GAMES, which shows that the search for
  // duplicates goes beyond one area.
  rig.put("game.zip", "the game", 1);
  rig.put("docs.txt", "same bytes");
  // Duplicates are looked up among the recorded files, so both areas must be listed before the
  // first check.
  load_area_listing(*rig.config, rig.s->db, rig.area(0));
  load_area_listing(*rig.config, rig.s->db, rig.area(1));

  EXPECT_EQ(rig.check(rig.received("GAME.ZIP", "other bytes")), "there is already a game.zip in GAMES");
  EXPECT_EQ(rig.check(rig.received("copy.txt", "same bytes")), "it is the same file as docs.txt in MAIN");
  // "same_bytes" and "same bytes" are both 10 bytes long, so equal size isn't taken for equal
  // content.
  EXPECT_EQ(rig.check(rig.received("near.txt", "same_bytes")), std::nullopt);  // same size only

  rig.settings().main.uploads.reject_duplicates = false;
  EXPECT_EQ(rig.check(rig.received("GAME.ZIP", "other bytes")), std::nullopt);
}

TEST(CheckUpload, ZipTestRefusesDamagedArchives) {
  CheckRig rig;
  rig.settings().main.uploads.test_archives = true;
  const std::string content = random_text(5000, 7);

  fs::path sound = rig.incoming / "sound.zip";
  make_zip(sound, {{"a.bin", content}, {"b.txt", "bee"}});
  EXPECT_EQ(rig.check(sound), std::nullopt);

  fs::path truncated = rig.incoming / "truncated.zip";
  std::string bytes = read_bytes(sound);
  // A zip file has its directory at the end, so the first half alone lacks it.
  write_bytes(truncated, bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(rig.check(truncated), "the zip file is damaged");

  fs::path bad_crc = rig.incoming / "badcrc.zip";
  // The entry has to be stored uncompressed, or the search for its plain text below would find
  // nothing.
  make_zip(bad_crc, {{"a.bin", content}}, true);
  bytes = read_bytes(bad_crc);
  const size_t at = bytes.find(content.substr(0, 32));
  // Asserted because the next line uses the position as an index.
  ASSERT_NE(at, std::string::npos);
  // Byte 100 of the content is changed while the headers stay whole, so the archive opens normally
  // and the damage shows only when the data is read and its CRC compared.
  bytes[at + 100] = char(bytes[at + 100] ^ 0x55);
  write_bytes(bad_crc, bytes);
  EXPECT_EQ(rig.check(bad_crc), "the zip file is damaged");

  fs::path locked = rig.incoming / "locked.zip";
  // The entry is encrypted and the check has no password for it, so it can't be read and counts as
  // damaged.
  make_zip(locked, {{"a.bin", content}}, false, "secret");
  EXPECT_EQ(rig.check(locked), "the zip file is damaged");

  EXPECT_EQ(rig.check(rig.received("plain.zip", "not a zip at all")), "the zip file is damaged");
  EXPECT_EQ(rig.check(rig.received("empty.zip", "")), "the zip file is damaged");
  // Other kinds pass without a tester of their own.
  EXPECT_EQ(rig.check(rig.received("other.arj", "x")), std::nullopt);
}

TEST(CheckUpload, ZipReadingIsBounded) {
  CheckRig rig;
  fs::path bomb = rig.incoming / "bomb.zip";
  // 1,048,576 zero bytes pack into less than 10,000, so the size of the file says little about the
  // work of reading it.
  make_zip(bomb, {{"zeros.bin", std::string(1 << 20, '\0')}});
  EXPECT_LT(fs::file_size(bomb), 10000u);
  EXPECT_EQ(zip_archive_test(bomb), ZipTest::Sound);
  // The limit of 524,288 is half the unpacked size. It is the unpacked bytes that count, since the
  // packed file is far below it.
  EXPECT_EQ(zip_archive_test(bomb, kZipMaxEntries, 1 << 19), ZipTest::TooLarge);
  fs::path many = rig.incoming / "many.zip";
  make_zip(many, {{"1", "a"}, {"2", "b"}, {"3", "c"}});
  // The entry limit is inclusive: three entries pass a limit of 3 and fail a limit of 2.
  EXPECT_EQ(zip_archive_test(many, 3), ZipTest::Sound);
  EXPECT_EQ(zip_archive_test(many, 2), ZipTest::TooLarge);

  // A sound archive past the entry limit is not called damaged.
  rig.settings().main.uploads.test_archives = true;
  std::vector<std::pair<std::string, std::string>> entries;
  // Counting from 0 up to and including the limit makes one entry too many.
  for (uint64_t i = 0; i <= kZipMaxEntries; ++i) entries.emplace_back(std::to_string(i), "");
  fs::path crowded = rig.incoming / "crowded.zip";
  make_zip(crowded, entries, true);
  EXPECT_EQ(rig.check(crowded), "the zip file is too large to check");
}

TEST(CheckUpload, TestCommandsByLowerCaseExtension) {
  CheckRig rig;
  Uploads& up = rig.settings().main.uploads;
  up.test_archives = true;
  fs::path zip = rig.incoming / "sound.zip";
  make_zip(zip, {{"a.txt", "a"}});
  // The archive itself is sound, so the refusal shows that the sysop's command for zip decides
  // here. Its exit code 1 means failed.
  up.test_commands = {{"zip", "sh -c 'exit 1' %f"}};
  EXPECT_EQ(rig.check(zip), "the zip archive failed its test");

  // The extension is put in lower case before the lookup, so a key written as "ARJ" is never found
  // and X.ARJ passes untested.
  up.test_commands = {{"ARJ", "false %f"}};
  EXPECT_EQ(rig.check(rig.received("X.ARJ", "x")), std::nullopt);
  up.test_commands = {{"arj", "false %f"}};
  EXPECT_EQ(rig.check(rig.received("X.ARJ", "x")), "the arj archive failed its test");
  // A name without a dot has no extension, so the arj command doesn't apply to it.
  EXPECT_EQ(rig.check(rig.received("readme", "x")), std::nullopt);
  up.test_commands = {{"", "false"}};
  EXPECT_EQ(rig.check(rig.received("readme", "x")), "the  archive failed its test");
  // With the switch off the arj command isn't run, although it is still configured and would fail.
  up.test_archives = false;
  EXPECT_EQ(rig.check(rig.received("X.ARJ", "x")), std::nullopt);
}

TEST(CheckUpload, ScannerGetsThePathAsOneArgumentWithoutAShell) {
  CheckRig rig;
  Uploads& up = rig.settings().main.uploads;
  const fs::path cwd = fs::current_path();
  // The test moves into this folder so that a stray "touch" with a relative name would leave its
  // file where the loop below looks. The old folder is restored afterwards, as it belongs to the
  // whole process.
  fs::current_path(rig.incoming);
  // Each would run something or split the path if a shell read it.
  for (std::string name : {"$(touch pwned).txt", "$(touch${IFS}pwned4).txt", "my file.txt", "a;touch pwned2;b.txt", "`touch pwned3`",
                           "it's \"quoted\".txt", "100%f.txt"}) {
    fs::path p = rig.received(name, "x");
    // "test -f" succeeds only if the whole path arrives as one argument. "100%f.txt" holds the
    // placeholder itself, so a filled-in path must not be filled a second time.
    up.scan_command = "test -f %f";
    EXPECT_EQ(rig.check(p), std::nullopt) << name;
    // The opposite test must refuse the same file, which proves that the command ran and that its
    // exit code was used.
    up.scan_command = "test ! -f %f";
    EXPECT_EQ(rig.check(p), "the virus scanner refused it") << name;
  }
  for (const char* made : {"pwned", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(fs::exists(rig.incoming / made)) << made;
  fs::current_path(cwd);

  // Quoting in the sysop's line: the placeholder inside quotes is still one word.
  up.scan_command = "sh -c 'test -f \"$1\"' scanner \"%f\"";
  // The sysop's own line starts a shell here. The path reaches it as an argument, "$1", and is not
  // part of the script text, so the blank does no harm.
  EXPECT_EQ(rig.check(rig.received("spaced name.txt", "x")), std::nullopt);
}

TEST(CheckUpload, AScannerThatCannotRunRefusesAndIsLogged) {
  CheckRig rig;
  // Has to exist before the check, so that the failure is logged into its ring.
  LogCapture log;
  rig.settings().main.uploads.scan_command = "/no/such/scanner --check %f";
  // A scanner that can't be started counts as a refusal, so a mistyped command doesn't let uploads
  // through unscanned.
  EXPECT_EQ(rig.check(rig.received("a.txt", "x")), "the virus scanner refused it");
  EXPECT_NE(log.text().find("upload check '/no/such/scanner --check %f' could not run: No such file or directory"),
            std::string::npos)
      << log.text();
  // An unclosed quote can't be split into words, and that refuses the upload as well.
  rig.settings().main.uploads.scan_command = "scan 'unclosed %f";
  EXPECT_EQ(rig.check(rig.received("a.txt", "x")), "the virus scanner refused it");
}

TEST(CommandWords, ShellLikeQuoting) {
  using W = std::vector<std::string>;
  EXPECT_EQ(split_command_words("  arj  t   %f "), (W{"arj", "t", "%f"}));
  // Inside double quotes a backslash takes the special meaning from a quote but stays in the text
  // before "n". Outside quotes, a backslash before a blank keeps the blank in the word.
  EXPECT_EQ(split_command_words("a 'b c' \"d \\\"e\\\" \\n\" f\\ g"), (W{"a", "b c", "d \"e\" \\n", "f g"}));
  // Quotes join with the text around them, so x''y is one word, and a pair standing alone still
  // makes an empty word.
  EXPECT_EQ(split_command_words("x''y \"\""), (W{"xy", ""}));
  EXPECT_EQ(split_command_words("a 'open"), std::nullopt);
  // Filling comes after splitting, so blanks and $( ) in the path stay inside their word. Each
  // placeholder in a word is replaced, as "%f%f" shows.
  EXPECT_EQ(fill_command_words({"scan", "--file=%f", "%f%f"}, "%f", "/a b/$(x)"),
            (W{"scan", "--file=/a b/$(x)", "/a b/$(x)/a b/$(x)"}));
}

TEST(DiscardUpload, QuarantineKeepsEveryRefusedFile) {
  CheckRig rig;
  rig.settings().main.uploads.quarantine = "";
  fs::path p = rig.received("bad.zip", "one");
  discard_upload(*rig.config, p, "bad.zip");
  EXPECT_FALSE(fs::exists(p));

  rig.settings().main.uploads.quarantine = "data/quarantine";
  const std::string stamp = std::to_string(now_unix());
  discard_upload(*rig.config, rig.received("bad.zip", "one"), "bad.zip");
  discard_upload(*rig.config, rig.received("bad.zip", "two"), "bad.zip");
  discard_upload(*rig.config, rig.received("bad.zip", "three"), "bad.zip");
  const fs::path q = rig.dir / "data" / "quarantine";
  EXPECT_EQ(read_bytes(q / (stamp + "-bad.zip")), "one");
  // Files refused in the same second under the same name get a counter, starting at 2, between the
  // stamp and the name, so none overwrites another.
  EXPECT_EQ(read_bytes(q / (stamp + "-2-bad.zip")), "two");
  EXPECT_EQ(read_bytes(q / (stamp + "-3-bad.zip")), "three");
  // The files are moved and not copied: nothing stays behind in the upload folder.
  EXPECT_TRUE(fs::is_empty(rig.incoming));
}

TEST(FileIdDiz, ReadFromTheArchiveTop) {
  CheckRig rig;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<std::string> text;
  };
  // 8191 bytes are accepted and 8192 are not. An entry that is too big is passed over and the
  // search goes on, so a second, smaller one is still used. High bytes are read as CP437 while the
  // control character 1 stays as it is.
  const std::vector<Case> cases = {
      {"lines trimmed", {{"FILE_ID.DIZ", "Great game  \r\n\r\nFinal release\r\n  \r\n"}},
       "Great game\n\nFinal release"},
      {"lower case name", {{"a.txt", "a"}, {"file_id.diz", "lower"}}, "lower"},
      {"inside a folder", {{"docs/FILE_ID.DIZ", "no"}}, std::nullopt},
      {"8191 bytes", {{"FILE_ID.DIZ", std::string(8191, 'x')}}, std::string(8191, 'x')},
      {"8192 bytes passed over", {{"FILE_ID.DIZ", std::string(8192, 'x')}}, std::nullopt},
      {"a big one, then a small one", {{"FILE_ID.DIZ", std::string(9000, 'x')}, {"file_id.diz", "second"}},
       "second"},
      {"CP437 box characters", {{"FILE_ID.DIZ", "\xC9\xCD\xBB Box \x01h"}}, "╔═╗ Box \x01h"},
      {"empty", {{"FILE_ID.DIZ", " \r\n "}}, ""},
      {"none", {{"readme.txt", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    fs::path p = rig.incoming / "t.zip";
    // The same path is written anew for each case, so the cases can't be told apart by file name;
    // the label after the check does that.
    make_zip(p, c.entries);
    // An entry that is blank throughout gives an empty text, while an archive without a usable
    // entry gives no value. Callers can tell the two apart.
    EXPECT_EQ(read_file_id_diz(p), c.text) << c.name;
  }
  // A file that is no zip, or isn't there, gives no value, the same as an archive without the
  // entry.
  EXPECT_EQ(read_file_id_diz(rig.received("x.zip", "no zip")), std::nullopt);
  EXPECT_EQ(read_file_id_diz(rig.incoming / "missing.zip"), std::nullopt);
}
