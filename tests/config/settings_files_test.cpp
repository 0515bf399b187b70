// Settings files as editable documents, their safe writing, and the small
// in-place edits of kestrove.toml.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/configdocs.hpp"
#include "base/error.hpp"
#include "tests/support/folder_fixture.hpp"
#include "config/ibol_config.hpp"
#include "base/safewrite.hpp"
#include "tomledit/helpers.hpp"

namespace fs = std::filesystem;
using fixture::TempFolder;

using namespace kestrove;

namespace {

// Checks three layers that build on files in a settings folder: loading them as documents, putting
// bytes on disk, and switching one key inside kestrove.toml. The document tests compare the loaded
// text with what was written, while the writing tests read the folder back afterwards to see
// content, permission bits and leftovers. Failures arrive as Error, whose chain() holds the outer
// context first and whose joined() gives one line. An ADD_FAILURE directly after a call that must
// throw catches the case where it returns. Tests share no state, as they work in their own
// temporary folders.
TEST(ConfigDocuments, EmptyFolderGivesSixEmptyDocuments) {
  TempFolder t;
  ConfigDocs docs = load_config_documents(t.path());
  EXPECT_EQ(docs.folder, t.path());
  ASSERT_EQ(docs.documents.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(docs.documents[i].name, kConfigDocNames[i]);
    EXPECT_FALSE(docs.documents[i].on_disk);
    // A missing file counts as an empty document, not as an error, and its empty saved text
    // matches the empty document, so nothing looks edited.
    EXPECT_EQ(docs.documents[i].saved_text, "");
    EXPECT_FALSE(docs.documents[i].changed());
  }
  EXPECT_TRUE(docs.restart_labels.empty());
}

TEST(ConfigDocuments, KeepTheTextAndKnowWhenItChanged) {
  TempFolder t;
  // Mixes CRLF line ends, a comment line and a trailing comment, so any tidying of the text on
  // load would show in saved_text.
  const std::string text = "# main\r\n[bbs]\r\nname = \"Old\"   # name\r\n";
  fixture::write(t.path() / "kestrove.toml", text);
  ConfigDocs docs = load_config_documents(t.path());
  // Documents follow the order of kConfigDocNames, with kestrove.toml first. The reference points
  // into docs, which has to outlive it.
  ConfigDoc& main = docs.documents[0];
  EXPECT_TRUE(main.on_disk);
  EXPECT_EQ(main.saved_text, text);
  tomledit::Table* bbs = main.document.root().get_table("bbs");
  // Keeping the decor matters for the last check: if the spacing or the comment after the value
  // were lost, setting "Old" again would not bring back the saved text.
  tomledit::toml_set_keep_decor(*bbs, "name", "New");
  EXPECT_TRUE(main.changed());
  tomledit::toml_set_keep_decor(*bbs, "name", "Old");
  EXPECT_FALSE(main.changed());  // undone by hand: unchanged again
}

TEST(ConfigDocuments, FailuresNameTheFileAlone) {
  TempFolder t;
  fixture::write(t.path() / "areas.toml", "[[group]]\nname = \"a\"\nname = \"b\"\n");
  try {
    load_config_documents(t.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "in areas.toml");
    EXPECT_EQ(e.chain()[1].rfind("TOML parse error at line 3, column 1", 0), 0u) << e.chain()[1];
  }
  // The bad file goes first, or its parse error could be the one reported instead of the next
  // failure.
  fs::remove(t.path() / "areas.toml");
  // A folder under the file's name exists, so it must not pass for a missing file; reading it
  // fails instead.
  fs::create_directories(t.path() / "doors.toml");
  try {
    load_config_documents(t.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "reading doors.toml: Is a directory");
  }
  fs::remove(t.path() / "doors.toml");
  // The byte 0xFF cannot occur in UTF-8, so the file is refused before its TOML matters.
  fixture::write(t.path() / "qwk.toml", "name = \"\xff\"\n");
  try {
    load_config_documents(t.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "reading qwk.toml: stream did not contain valid UTF-8");
  }
}

TEST(SafeWrite, ReplacesWholeAndKeepsThePermissionBits) {
  TempFolder t;
  const fs::path f = t.path() / "kestrove.toml";
  fixture::write(f, "old");
  ::chmod(f.c_str(), 0600);
  write_file_safely(f, "new text");
  EXPECT_EQ(fixture::read(f), "new text");
  struct stat st;
  ::stat(f.c_str(), &st);
  // st_mode also holds the file type; the mask leaves the permission and special bits alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(t.path() / "kestrove.toml.new"));
  write_file_safely(t.path() / "fresh.toml", "x");
  EXPECT_EQ(fixture::read(t.path() / "fresh.toml"), "x");
  ::stat((t.path() / "fresh.toml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A file every local user could read loses the others' bits when it is
  // rewritten: settings hold passwords.
  ::chmod(f.c_str(), 0664);
  write_file_safely(f, "newer");
  ::stat(f.c_str(), &st);
  // 0664 without its last digit's bits is 0660: the group keeps its write access, and only the
  // others' read bit goes.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(SafeWrite, AFailedWriteLeavesTheOldFile) {
  TempFolder t;
  const fs::path f = t.path() / "kestrove.toml";
  fixture::write(f, "old");
  // The temporary file cannot be made: a folder sits at its name.
  fs::create_directories(t.path() / "kestrove.toml.new");
  try {
    write_file_safely(f, "new");
    ADD_FAILURE();
  } catch (const Error& e) {
    // The message names the file being replaced, although the obstacle is at the temporary name
    // beside it.
    EXPECT_EQ(e.joined(), "writing " + f.string() + ": Is a directory");
  }
  EXPECT_EQ(fixture::read(f), "old");
}

// Past the file-size limit (a shell's `ulimit -f`, a service's LimitFSIZE)
// the write fails in the middle: the process lives on, the old file stays
// and no temporary file is left. Run in a child, as the limit and the
// signal's disposition are the whole process's.
TEST(SafeWrite, AWritePastTheFileSizeLimitLeavesNoTemporaryFile) {
  TempFolder t;
  const fs::path f = t.path() / "kestrove.toml";
  const fs::path screen = t.path() / "screens" / "logon.msg";
  fixture::write(f, "old");
  // 64 KiB against a limit of 4096 bytes makes the write run out partway, not at its start.
  const std::string big(64 * 1024, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code, since test failures recorded in its copy of memory would not
  // reach the parent. It leaves through _exit, which runs no destructors, so its copy of the
  // temporary folder object is not torn down.
  if (child == 0) {
    // Has to come before the writes: by default, crossing the limit raises SIGXFSZ, which ends the
    // process before an error can be returned.
    fail_writes_past_the_size_limit();
    const rlimit small{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(10);
    // Zero means both writes failed as expected. 10 is a limit that could not be set, 11 and 12
    // concern the replacing write, 13 and 14 the new file. The first problem found is kept.
    int code = 0;
    try {
      write_file_safely(f, big);
      code = 11;
    } catch (const Error& e) {
      if (e.joined() != "writing " + f.string() + ": File too large") code = 12;
    }
    try {
      write_new_file(screen, big);
      code = code ? code : 13;
    } catch (const Error& e) {
      if (e.joined() != "File too large") code = code ? code : 14;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fixture::read(f), "old");
  std::vector<std::string> left;
  // Both folders are listed, so a partial logon.msg or a leftover temporary file would add a name.
  // The screens folder itself stays. Sorting is needed because directory order is unspecified.
  for (const auto& dir : {t.path(), t.path() / "screens"})
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kestrove.toml", "screens"}));
}

TEST(SafeWrite, NewFileIsNeverWrittenOverAnExistingOne) {
  TempFolder t;
  const fs::path f = t.path() / "a/b/screen.msg";
  EXPECT_TRUE(write_new_file(f, "first"));
  EXPECT_FALSE(write_new_file(f, "second"));
  EXPECT_EQ(fixture::read(f), "first");
  // exists() follows the link and reports nothing there, so a plain check followed by an ordinary
  // open would create the target. The link itself must count as an existing file.
  fs::create_symlink("nowhere", t.path() / "dangling");
  EXPECT_FALSE(write_new_file(t.path() / "dangling", "x"));
  EXPECT_FALSE(fs::exists(t.path() / "nowhere"));
}

TEST(SafeWrite, BackupsNeverReplaceAnEarlierOne) {
  TempFolder t;
  const fs::path f = t.path() / "kestrove.toml";
  const fs::path backups = t.path() / "data/config-backup";
  std::vector<fs::path> made;
  // All three copies ask for the same name, as if made within one second. The first gets it
  // unchanged, and later ones get -2 and -3.
  for (const char* text : {"one", "two", "three"}) {
    fixture::write(f, text);
    made.push_back(backup_copy(f, backups, "kestrove.toml.20240305-142207"));
  }
  EXPECT_EQ(made[0], backups / "kestrove.toml.20240305-142207");
  EXPECT_EQ(made[1], backups / "kestrove.toml.20240305-142207-2");
  EXPECT_EQ(made[2], backups / "kestrove.toml.20240305-142207-3");
  EXPECT_EQ(fixture::read(made[0]), "one");
  EXPECT_EQ(fixture::read(made[2]), "three");
}

TEST(InterbbsSwitch, AddsTheSectionOrChangesOnlyTheKey) {
  TempFolder t;
  const fs::path f = t.path() / "kestrove.toml";
  struct Case {
    std::string before;
    bool on;
    std::string after;
  };
  // A new section goes after a blank line, a new key at the end of its table, and an existing
  // value changes in place with its comment. A plain value named oneliners gives way to a table.
  // Switching off writes false instead of removing the key.
  const Case cases[] = {
      {"[bbs]\nname = \"x\"\n", true, "[bbs]\nname = \"x\"\n\n[oneliners]\ninterbbs = true\n"},
      {"[oneliners]\n# the wall\nserver = \"s\"   # where\nport = 1\nshow = 5 # lines\n", true,
       "[oneliners]\n# the wall\nserver = \"s\"   # where\nport = 1\nshow = 5 # lines\ninterbbs = true\n"},
      {"[oneliners]\ninterbbs = false   # shared wall\nshow = 5\n", true,
       "[oneliners]\ninterbbs = true   # shared wall\nshow = 5\n"},
      {"oneliners = 5\n[bbs]\n", true, "[oneliners]\ninterbbs = true\n[bbs]\n"},
      {"[oneliners]\ninterbbs = true\n", false, "[oneliners]\ninterbbs = false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    fixture::write(f, c.before);
    config_set_interbbs_oneliners(t.path(), c.on);
    EXPECT_EQ(fixture::read(f), c.after);
  }
}

TEST(InterbbsSwitch, BadOrMissingFileIsNotTouched) {
  TempFolder t;
  const fs::path f = t.path() / "kestrove.toml";
  fixture::write(f, "[oneliners\n");
  try {
    config_set_interbbs_oneliners(t.path(), true);
    ADD_FAILURE();
  } catch (const Error& e) {
    // A parse failure is headed by the bare file name, while the read failure below gives the full
    // path.
    EXPECT_EQ(e.chain().front(), "kestrove.toml");
  }
  EXPECT_EQ(fixture::read(f), "[oneliners\n");
  fs::remove(f);
  try {
    config_set_interbbs_oneliners(t.path(), true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "reading " + f.string() + ": No such file or directory");
  }
  // A missing settings file stays missing: the switch edits a file but does not start one.
  EXPECT_FALSE(fs::exists(f));
}

}  // namespace
