// Received file names and file output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.hpp"
#include "xfer/files.hpp"

namespace xfer::test {
namespace {

TEST(CleanName, HostileAndOddNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../secret/passwd", "passwd"},
      {"C:\\dos\\GAME.EXE", "GAME.EXE"},
      {"/etc/passwd", "passwd"},
      {"../x", "x"},
      {" my file (1).zip ", "my_file_(1).zip"},
      {".profile", "profile"},
      {"notes...", "notes"},
      {"....", "file"},
      {"", "file"},
      {"///", "file"},
      {"..", "file"},
      {"caf\xC3\xA9.txt", "caf_.txt"},
      {"a\x01\x1b[2Jb\x7f.txt", "a__[2Jb_.txt"},
      {"tab\there", "tab_here"},
      {"\xE2\x80\x83spaced\xE3\x80\x80", "spaced"},  // Unicode spaces trimmed
      {"bad\xFF\xFEutf8", "bad__utf8"},
      {"aux.c", "_aux.c"},
      {"LPT5", "_LPT5"},
      {"COMX.txt", "COMX.txt"},
      {"conin$", "_conin$"},
      {"con.tar.gz", "_con.tar.gz"},
      {"Com1", "_Com1"},
      {"nul", "_nul"},
      {"ok-name_1+(2)[3]{4}~#!,=@$%&'.x", "ok-name_1+(2)[3]{4}~#!,=@$%&'.x"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(clean_name(raw), want) << raw;
}

TEST(CleanName, LongNamesAreFittedTo64Bytes) {
  EXPECT_EQ(clean_name(std::string(100, 'a') + ".zip"), std::string(60, 'a') + ".zip");
  EXPECT_EQ(clean_name(std::string(300, 'b')), std::string(64, 'b'));
  std::string longext = "archive.thisextensionistoolong";
  EXPECT_EQ(fit_name(longext, "_1"), "archive.thisextensionistoolong_1");
  EXPECT_EQ(fit_name(std::string(70, 'c') + ".thisextensionistoolong", "").size(), 64u);
  EXPECT_EQ(fit_name("report.txt", "_2"), "report_2.txt");
  EXPECT_EQ(fit_name(std::string(64, 'd') + ".txt", "_9999"), std::string(55, 'd') + "_9999.txt");
}

TEST(CreateOutput, FindsAFreeNameAndNeverOverwrites) {
  TempDir d;
  write_file(d / "data.bin", Bytes{1, 2, 3});
  std::vector<std::string> stored;
  for (int i = 0; i < 2; ++i) {
    OutputFile f = create_output(d.path(), "data.bin");
    stored.push_back(f.stored_name());
    write_output(f, Bytes{9});
    finish_output(std::move(f));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"data_1.bin", "data_2.bin"}));
  EXPECT_EQ(read_file(d / "data.bin"), (Bytes{1, 2, 3}));
  // A folder or a dangling link of that name is passed over too.
  fs::create_directory(d / "x.txt");
  fs::create_symlink(d / "nowhere", d / "x_1.txt");
  OutputFile f = create_output(d.path(), "../x.txt");
  EXPECT_EQ(f.stored_name(), "x_2.txt");
  EXPECT_EQ(f.requested_name(), "../x.txt");
  EXPECT_EQ(f.path(), d / "x_2.txt");
}

TEST(CreateOutput, MakesTheFolderAndReportsNoFreeName) {
  TempDir d;
  fs::path folder = d / "sub" / "deeper";
  { OutputFile f = create_output(folder, "a"); finish_output(std::move(f)); }
  EXPECT_TRUE(fs::exists(folder / "a"));
  for (int n = 1; n <= 9999; ++n) {
    std::string name = folder / ("a_" + std::to_string(n));
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  auto err = error_of([&] { create_output(folder, "a"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(std::string(err->what()), "I/O error: no free file name");
}

TEST(OutputFile, DroppedUnfinishedIsDeletedAndFinishedKeepsAllBytes) {
  TempDir d;
  Bytes big = random_bytes(200000, 3);
  {
    OutputFile f = create_output(d.path(), "part.bin");
    write_output(f, std::span(big.data(), 1000));
    write_output(f, std::span(big.data() + 1000, 100000));  // larger than the buffer
    EXPECT_EQ(f.written(), 101000u);
  }
  EXPECT_FALSE(fs::exists(d / "part.bin"));
  OutputFile f = create_output(d.path(), "whole.bin");
  for (std::size_t i = 0; i < big.size(); i += 1000) write_output(f, std::span(big.data() + i, 1000));
  ReceivedFile rf = finish_output(std::move(f));
  EXPECT_EQ(rf.size, big.size());
  EXPECT_EQ(rf.path, d / "whole.bin");
  EXPECT_EQ(read_file(rf.path), big);
}

TEST(OutputFile, AFolderThatCannotBeMadeIsAnIoError) {
  TempDir d;
  write_file(d / "plain", Bytes{1});
  auto err = error_of([&] { create_output(d / "plain" / "sub", "x"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), XferErrorKind::Io);
  EXPECT_EQ(std::string(err->what()).rfind("I/O error: ", 0), 0u);
}

}  // namespace
}  // namespace xfer::test
