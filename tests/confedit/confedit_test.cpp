// The configuration editor: the checked save (one stamp, no backup of a new
// file, problems and files changed on disk touch nothing, every temporary
// file before the first rename, 0600 network files, log line, reload,
// restart labels), the new network files, the echo areas screen and the top
// menu over a scripted terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "confedit/screens.hpp"
#include "db/sql.hpp"
#include "server/server.hpp"
#include "rules/settings/confedit_tables.hpp"
#include "tests/support/server_fixture.hpp"
#include "tests/support/ui_support.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
namespace te = tomledit;
using boost::asio::awaitable;
using namespace testing::keys;
using testing::UiRig;

// Makes one key press of each byte, so the result can stand beside named keys such as enter in a
// UiRig script. typed("FOO") gives "F", "O", "O". A character of several UTF-8 bytes would be
// split into several keys, so keep the text ASCII.
std::vector<std::string> typed(std::string_view text) {
  std::vector<std::string> out;
  for (char ch : text) out.emplace_back(1, ch);
  return out;
}

// Flattens braced key lists and typed() results into one script, in the order given. An empty part
// adds nothing.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads bytes as they stand, so comparisons see line ends and comments too. A file that can't be
// opened gives an empty string, the same as an empty file; tests that care whether a file exists
// ask fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and the next line can already read the new text.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The heading comment and the spaces before "# shown everywhere" matter: the save tests compare
// the whole file, so an edit of the name must leave both as they are.
const std::string kMain =
    "# The board\n[bbs]\nname = \"Old Board\"   # shown everywhere\nnodes = 3\nsysop = \"Keeper\"\n";
// Tests rename this section through index 0, so there must be at least one.
const std::string kDoors = "[[section]]\ncode = \"GAMES\"\nname = \"Games\"\n";

// Gives every test a server on kMain and a doors.toml beside it. A test loads the documents from
// the folder, edits them in memory, runs the save or a screen on a scripted terminal, then looks
// at the files, the log, the screens shown and the server's current settings. A test that needs
// areas.toml or ftn.toml on disk writes it before loading.
class ConfigEditor : public testing::ServerTest {
 protected:
  // doors.toml is written here and not through make_server, which is given kMain alone.
  void SetUp() override {
    ServerTest::SetUp();
    make_server(kMain);
    write_file(dir / "doors.toml", kDoors);
  }
  // Hands the editor the fixture's own server and database, so a save made through it shows up in
  // current_config(*server) and log_lines().
  ConfeditCtx ctx() { return ConfeditCtx{server, db, 1, {}}; }
  // The settings files and backups as they are now (not the database).
  std::map<std::string, std::string> files() {
    // Keyed by path relative to the folder, with the contents as value. Comparing two of these
    // maps therefore catches a file added, removed or altered, including a backup or a temporary
    // file left behind.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).generic_string();
      // The name is searched for, not compared, so files named after the database with something
      // added, such as SQLite's journal, are left out too. They may change while the server runs.
      if (e.is_regular_file() && rel.find("kestrove.db") == std::string::npos) out[rel] = read_file(e.path());
    }
    return out;
  }
  // Directory order is unspecified, so the names are sorted: doors.toml copies come before
  // kestrove.toml copies, which the save test relies on.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    // Without the error code a missing backup folder would throw; with it the loop sees no entries
    // and the result is empty, which is what a refused save should leave.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "data" / "config-backup", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The LIKE pattern keeps out lines the server logs for other reasons, so an empty result means
  // that the editor logged nothing.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    DbGuard g(db);
    Stmt st(g, "SELECT text FROM log WHERE text LIKE 'Configuration:%' ORDER BY id");
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  // A new ftn.toml as the menu starts it, with the one network it needs.
  void start_ftn(ConfigDocs& docs) {
    // The settings come from the edited main document, not from disk, so a name set just before
    // goes into the new file.
    new_ftn_document(docs, main_from_document(docs));
    te::Table net;
    net.insert(te::Key("name"), te::Item(te::PlainValue("fsx")));
    net.insert(te::Key("address"), te::Item(te::PlainValue("21:1/100")));
    // The new document has no network array yet; the last argument, true, has it made, and without
    // that there would be nothing to push the table onto.
    te::toml_array_at_path(docs.ftn_doc().document.root(), te::KeyPath().key("network"), true)->push_back(net);
  }
  // Changes the document in memory only. The keep_decor call replaces the value but leaves the
  // spacing and the comment after it, as the saved text in the first test shows.
  void set_name(ConfigDocs& docs, const std::string& name) {
    te::Table* bbs = te::toml_table_at_path(docs.main_doc().document.root(), te::KeyPath().key("bbs"), true);
    te::toml_set_keep_decor(*bbs, "name", te::PlainValue(name));
  }
  // Runs the save; the one message box is dismissed.
  bool save(ConfigDocs& docs, UiRig& rig) {
    // The coroutine writes its result here by reference, and rig.run must have returned before it
    // is read. The context is a local of the coroutine, so it lives until the save has finished.
    bool saved = false;
    rig.run([&](UiScreen& s) -> awaitable<void> {
      ConfeditCtx c = ctx();
      saved = co_await confedit_save(s, docs, c);
    });
    // Set CONFEDIT_DUMP in the environment to print each recorded screen to stderr, which helps to
    // find the key where a script went astray.
    if (getenv("CONFEDIT_DUMP")) {
      auto all = rig.screens();
      for (size_t k = 0; k < all.size(); ++k) {
        for (int y = 0; y < all[k].rows; ++y) fprintf(stderr, "%s\n", all[k].row_text(y).c_str());
        fprintf(stderr, "-----\n");
      }
    }
    return saved;
  }
};

// Saves two changed files and one new one in a single run, then checks the disk, the message, the
// log, the live settings and the editor's own state.
TEST_F(ConfigEditor, SaveBacksUpWithOneStampAndMakesNewNetworkFilesPrivate) {
  ConfigDocs docs = load_config_documents(dir);
  set_name(docs, "New Board");
  te::toml_set_keep_decor(docs.doors_doc().document.root().get_array_of_tables("section")->operator[](0), "name",
                          te::PlainValue("Play"));
  start_ftn(docs);
  // Repeated labels are shown once, in the order first met: these four become "Nodes, Telnet." in
  // the message.
  docs.restart_labels = {"Nodes", "Telnet", "Nodes", "Nodes"};
  // An older board's settings, open to every local user: a save narrows them.
  ASSERT_EQ(::chmod((dir / "kestrove.toml").c_str(), 0644), 0);
  UiRig rig({enter});
  EXPECT_TRUE(save(docs, rig));

  const std::vector<std::string> b = backups();
  // Three files are saved but two copies made, since ftn.toml had no older version to keep.
  ASSERT_EQ(b.size(), 2u);
  // The stamp is whatever follows "doors.toml." in the first name. Finding the same text after
  // "kestrove.toml." shows that both copies share one stamp.
  const std::string stamp = b[0].substr(std::string("doors.toml.").size());
  EXPECT_EQ(b[0], "doors.toml." + stamp);
  EXPECT_EQ(b[1], "kestrove.toml." + stamp);
  // The copy holds the text from before the edit, byte for byte.
  EXPECT_EQ(read_file(dir / "data" / "config-backup" / b[1]), kMain);
  EXPECT_EQ(read_file(dir / "kestrove.toml"),
            "# The board\n[bbs]\nname = \"New Board\"   # shown everywhere\nnodes = 3\nsysop = \"Keeper\"\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "ftn.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "kestrove.toml").c_str(), &st), 0);
  // 0644 becomes 0640: other users lose their read bit while the group keeps its own. The new
  // network file above gets 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(dir / "kestrove.toml.new"));
  EXPECT_TRUE(rig.ever_showed("Saved kestrove.toml, doors.toml, ftn.toml (old copies in"));
  EXPECT_TRUE(rig.ever_showed("The BBS is using the new settings now;"));
  EXPECT_TRUE(rig.ever_showed("These take effect after a restart: Nodes, Telnet."));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Configuration: saved kestrove.toml, doors.toml, ftn.toml"}));
  EXPECT_EQ(current_config(*server)->main.bbs.name, "New Board");
  // After a save the editor starts afresh: no labels are left to repeat, no document counts as
  // changed, and ftn.toml is known to be on disk.
  EXPECT_TRUE(docs.restart_labels.empty());
  for (const ConfigDoc& d : docs.documents) EXPECT_FALSE(d.changed()) << d.name;
  EXPECT_TRUE(docs.ftn_doc().on_disk);
}

TEST_F(ConfigEditor, ProblemsTouchNothing) {
  // Thirteen areas with one code: thirteen problems (one of them from the
  // loader), twelve shown.
  std::string areas = "[[group]]\nname = \"Local\"\n";
  for (int i = 0; i < 13; ++i) areas += "[[group.area]]\ncode = \"GEN\"\nname = \"General\"\n";
  write_file(dir / "areas.toml", areas);
  ConfigDocs docs = load_config_documents(dir);
  set_name(docs, "New Board");
  docs.restart_labels = {"Nodes"};
  // Taken after areas.toml is written, so any difference later comes from the save.
  const auto before = files();
  UiRig rig({enter});
  EXPECT_FALSE(save(docs, rig));
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(rig.ever_showed("Not saved. Fix these first:"));
  // Thirteen problems less the twelve shown leaves 1.
  EXPECT_TRUE(rig.ever_showed("... and 1 more"));
  EXPECT_TRUE(log_lines().empty());
  // The edit and its restart label stay pending, so the sysop can mend the problem and save again.
  EXPECT_TRUE(docs.main_doc().changed());
  EXPECT_EQ(docs.restart_labels, (std::vector<std::string>{"Nodes"}));
  EXPECT_EQ(current_config(*server)->main.bbs.name, "Old Board");
}

// Covers a file altered since it was read and one that appeared where none had been.
TEST_F(ConfigEditor, AFileChangedOnDiskIsNeverReplaced) {
  struct Case {
    std::string what;
    std::function<void()> meanwhile;
    std::string file;
  } cases[] = {
      {"edited", [&] { write_file(dir / "kestrove.toml", kMain + "# the mailer was here\n"); }, "kestrove.toml"},
      {"made", [&] { write_file(dir / "ftn.toml", "inbound = \"in\"\n"); }, "ftn.toml"},
  };
  for (const Case& c : cases) {
    // Both files go back to their starting state, or the second pass would load the first one's
    // added line and its ftn.toml.
    write_file(dir / "kestrove.toml", kMain);
    std::error_code ec;
    fs::remove(dir / "ftn.toml", ec);
    ConfigDocs docs = load_config_documents(dir);
    set_name(docs, "New Board");
    start_ftn(docs);
    // Must come between the load and the save. The snapshot below is taken after it, so the other
    // program's text is part of what has to survive.
    c.meanwhile();
    const auto before = files();
    UiRig rig({enter});
    EXPECT_FALSE(save(docs, rig)) << c.what;
    EXPECT_TRUE(rig.ever_showed(c.file + ": changed on disk since it was read")) << c.what;
    EXPECT_EQ(files(), before) << c.what;
    // The check comes before the copying, so a refused save leaves no backup either.
    EXPECT_TRUE(backups().empty()) << c.what;
  }
}

TEST_F(ConfigEditor, AFailedWriteBeforeAnyRenameChangesNoFile) {
  // doors.toml.new can't be made (a folder has its name): kestrove.toml,
  // first in order, must not have been replaced.
  fs::create_directories(dir / "doors.toml.new" / "x");
  ConfigDocs docs = load_config_documents(dir);
  set_name(docs, "New Board");
  // doors.toml has to be changed as well, or the save would not try to write it and the blocked
  // name would never matter.
  te::toml_set_keep_decor(docs.doors_doc().document.root().get_array_of_tables("section")->operator[](0), "name",
                          te::PlainValue("Play"));
  UiRig rig({enter});
  EXPECT_FALSE(save(docs, rig));
  EXPECT_TRUE(rig.ever_showed("doors.toml: could not write:"));
  EXPECT_EQ(read_file(dir / "kestrove.toml"), kMain);
  EXPECT_EQ(read_file(dir / "doors.toml"), kDoors);
  // No temporary file of the first document may be left behind when the second one fails.
  EXPECT_FALSE(fs::exists(dir / "kestrove.toml.new"));
  EXPECT_TRUE(docs.main_doc().changed());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(current_config(*server)->main.bbs.name, "Old Board");
}

// Saving without edits counts as success: it returns true and shows a message, but adds no log
// line.
TEST_F(ConfigEditor, NothingChanged) {
  ConfigDocs docs = load_config_documents(dir);
  UiRig rig({enter});
  EXPECT_TRUE(save(docs, rig));
  EXPECT_TRUE(rig.ever_showed("Nothing has changed."));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ConfigEditor, NewNetworkFiles) {
  ConfigDocs docs = load_config_documents(dir);
  // The quotes and the backslash test the escaping. The file must hold them escaped, and
  // toml_value_text below must give back the plain name.
  set_name(docs, "Say \"hi\" \\ there");  // edited, not saved: the new file takes it
  new_ftn_document(docs, main_from_document(docs));
  new_qwk_document(docs, main_from_document(docs));
  EXPECT_EQ(docs.ftn_doc().document.render(),
            "# FidoNet-style networking (made by Configuration).\n\n"
            "system_name = \"Say \\\"hi\\\" \\\\ there\"\nsysop = \"Keeper\"\nlocation = \"Somewhere\"\n"
            "inbound = \"fido/inbound\"\nsecure_inbound = \"fido/inbound-secure\"\noutbound = \"fido/outbound\"\n"
            "temp = \"temp/ftn\"\norigin = \"Say \\\"hi\\\" \\\\ there\"\n");
  EXPECT_EQ(te::toml_value_text(docs.ftn_doc().document.root(), "system_name"), "Say \"hi\" \\ there");
  const std::string qwk = docs.qwk_doc().document.render();
  EXPECT_TRUE(qwk.starts_with("# QWK networking (made by Configuration).\n\n[node]\nqwk_id = \"KESTROVE\"\n")) << qwk;
  EXPECT_NE(qwk.find("work_dir = \"data/qnet\""), std::string::npos);
  // A kestrove.toml made unreadable is a failure, never the defaults' names.
  docs.main_doc().document = te::Document::parse("bbs = 1\n");
  // "bbs = 1" is valid TOML, but bbs is no table, so the document parses and turning it into
  // settings fails. A try block is used because the text of the error is checked as well as the
  // throw.
  try {
    (void)main_from_document(docs);
    ADD_FAILURE() << "an unreadable kestrove.toml gave settings";
  } catch (const Error& e) {
    EXPECT_EQ(e.outermost(), "kestrove.toml does not read");
  }
}

TEST_F(ConfigEditor, EchoAreas) {
  write_file(dir / "ftn.toml", "[[network]]\nname = \"fsx\"\naddress = \"21:1/1\"\n"
                               "[[network]]\nname = \"fido\"\naddress = \"2:1/1\"\n");
  // GEN carries the tag in lower case, and the codes FOO and foo-2 are both taken; the script runs
  // into each of these.
  write_file(dir / "areas.toml",
             "[[group]]\nname = \"Local\"\n[[group.area]]\ncode = \"GEN\"\nname = \"General\"\n"
             "ftn_network = \"fsx\"\nftn_tag = \"general\"\n"
             "[[group.area]]\ncode = \"FOO\"\nname = \"Foo\"\n[[group.area]]\ncode = \"foo-2\"\nname = \"Foo 2\"\n");
  ConfigDocs docs = load_config_documents(dir);
  UiRig rig(join({// GENERAL on fsx: taken (general).
                  {insert, enter}, typed("GENERAL"), {enter, enter},
                  // GENERAL on fido: a new area in Local.
                  {insert, down, enter}, typed("GENERAL"), {enter, enter, enter, esc},
                  // FOO on fsx: the code FOO-3.
                  {insert, enter}, typed("FOO"), {enter, enter, enter, esc},
                  // GEN taken off fsx (the first row), then onto fido as an existing area.
                  {home, del, "Y"},
                  {insert, down, enter}, typed("G2"), {enter, down, enter}, {enter, esc},
                  {esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> { co_await edit_echo_areas(s, docs); });
  // Tags are compared without regard to case and per network: "general" blocks GENERAL on fsx, yet
  // the same tag is accepted on fido.
  EXPECT_TRUE(rig.ever_showed("GENERAL is already an echo area on fsx."));
  EXPECT_TRUE(rig.ever_showed("Tag                      Network    Area"));
  // Each row holds the code, network, group index, area index and tag. New areas go to the end of
  // the group, at 3 and 4. FOO-3 gets its number because FOO is taken and foo-2 counts as FOO-2.
  // GEN keeps index 0 because taking it off fsx clears its network and tag, not the area.
  const std::vector<EchoAreaRow> rows = echo_area_rows(docs);
  const std::vector<EchoAreaRow> want{
      {"GEN", "fido", 0, 0, "G2"},      {"FOO", "", 0, 1, ""},        {"foo-2", "", 0, 2, ""},
      {"GENERAL", "fido", 0, 3, "GENERAL"}, {"FOO-3", "fsx", 0, 4, "FOO"}};
  EXPECT_EQ(rows, want);
}

TEST_F(ConfigEditor, EchoAreaWithoutAnyGroupMakesOne) {
  write_file(dir / "ftn.toml", "[[network]]\nname = \"fsx\"\naddress = \"21:1/1\"\n");
  ConfigDocs docs = load_config_documents(dir);
  // One network: no network question.
  UiRig rig(join({{insert}, typed("FSX_GEN"), {enter, enter, esc, esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> { co_await edit_echo_areas(s, docs); });
  // With no group to put the area in, one is made and named after the network. The typed tag
  // serves as code, name and ftn_tag. This is the document in memory; the screen itself is not
  // asked to save.
  EXPECT_EQ(docs.areas_doc().document.render(),
            "[[group]]\nname = \"fsx\"\n\n[[group.area]]\ncode = \"FSX_GEN\"\nname = \"FSX_GEN\"\n"
            "ftn_network = \"fsx\"\nftn_tag = \"FSX_GEN\"\n");
}

TEST_F(ConfigEditor, EchoAreasNeedANetwork) {
  ConfigDocs docs = load_config_documents(dir);
  // Insert brings up the refusal, enter dismisses it and esc leaves the screen.
  UiRig rig({insert, enter, esc});
  rig.run([&](UiScreen& s) -> awaitable<void> { co_await edit_echo_areas(s, docs); });
  EXPECT_TRUE(rig.ever_showed("Add a network first (Networks and our addresses)."));
  EXPECT_TRUE(rig.ever_showed("(none: press Insert to add)"));
}

// Rows of the top menu: FidoNet is row 19, Save 21, Undo 22.
std::vector<std::string> to_row(size_t row) { return join({{home}, std::vector<std::string>(row - 1, down)}); }

TEST_F(ConfigEditor, MenuStartsANetworkFileAndCountsIt) {
  ConfigDocs docs = load_config_documents(dir);
  // to_row(19) presses home and then down 18 times, as home is already row 1. After "N" the cursor
  // is still on the FidoNet row, so enter asks again.
  UiRig rig(join({to_row(19), {enter, "N"},          // no: the document stays empty
                  {enter, "Y"}, {esc},                // yes: the sub-menu, then back
                  {end, esc}, {down}, {enter}}));     // quit chooser: Quit without saving
  rig.run([&](UiScreen& s) -> awaitable<void> {
    ConfeditCtx c = ctx();
    co_await confedit_menu(s, docs, c);
  });
  EXPECT_TRUE(rig.ever_showed("FidoNet / echomail (not set up)"));
  EXPECT_TRUE(rig.ever_showed("FidoNet isn't set up. Start a new ftn.toml?"));
  EXPECT_TRUE(rig.ever_showed("Networks and our addresses"));
  EXPECT_TRUE(rig.ever_showed("Save changes (1 files changed)"));
  EXPECT_TRUE(rig.ever_showed("Settings were changed"));
  // Starting the file changes the document alone. Quitting without saving leaves the disk as it
  // was, while the document still counts as changed.
  EXPECT_FALSE(fs::exists(dir / "ftn.toml"));
  EXPECT_TRUE(docs.ftn_doc().changed());
}

// A network file is not started from a kestrove.toml that does not read:
// the sysop reads why, and the document stays empty.
TEST_F(ConfigEditor, MenuStartsNoNetworkFileFromUnreadableSettings) {
  ConfigDocs docs = load_config_documents(dir);
  docs.main_doc().document = te::Document::parse("bbs = 1\n");
  UiRig rig(join({to_row(19), {enter, "Y", enter},  // yes: the refusal, then back at the menu
                  {end, esc}, {down}, {enter}}));   // quit chooser: Quit without saving
  rig.run([&](UiScreen& s) -> awaitable<void> {
    ConfeditCtx c = ctx();
    co_await confedit_menu(s, docs, c);
  });
  EXPECT_TRUE(rig.ever_showed("ftn.toml is not started: kestrove.toml does not read"));
  EXPECT_FALSE(rig.ever_showed("Networks and our addresses"));
  // A half-filled document would count as changed and go out with the next save, so it must stay
  // empty.
  EXPECT_TRUE(docs.ftn_doc().document.root().empty());
  EXPECT_FALSE(docs.ftn_doc().changed());
}

// Twenty backspaces are more than enough to empty a name field holding "Old Board", nine
// characters long. In the quit chooser the first choice saves, so enter takes it and a second
// enter closes the message.
TEST_F(ConfigEditor, MenuSavesFromTheQuitChooserAndUndoReloads) {
  ConfigDocs docs = load_config_documents(dir);
  // BBS settings: name to "X"; Undo (Yes); name to "Y"; Esc, Save changes.
  UiRig rig(join({{enter, enter}, std::vector<std::string>(20, backspace), typed("X"), {enter, esc},
                  to_row(22), {enter, "Y"},
                  {home, enter, enter}, std::vector<std::string>(20, backspace), typed("Y"), {enter, esc},
                  {esc, enter, enter}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    ConfeditCtx c = ctx();
    co_await confedit_menu(s, docs, c);
  });
  EXPECT_TRUE(rig.ever_showed("Forget all changes since the last save?"));
  // "X" must leave no trace: the undo dropped it, and the single log line below belongs to the
  // save of "Y".
  EXPECT_EQ(read_file(dir / "kestrove.toml"),
            "# The board\n[bbs]\nname = \"Y\"   # shown everywhere\nnodes = 3\nsysop = \"Keeper\"\n");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Configuration: saved kestrove.toml"}));
}

TEST_F(ConfigEditor, UndoWhenTheFilesNoLongerReadKeepsTheChangesAndSaysWhy) {
  // Loaded while the file still reads; it is broken only afterwards, so the undo is the first to
  // meet the bad text.
  ConfigDocs docs = load_config_documents(dir);
  // Someone breaks the file by hand while the editor is open.
  write_file(dir / "kestrove.toml", "[bbs\n");
  // BBS settings: name to "X"; Undo (Yes); the message; then the caller hangs up.
  UiRig rig(join({{enter, enter}, std::vector<std::string>(20, backspace), typed("X"), {enter, esc},
                  to_row(22), {enter, "Y"}, {enter}}),
            80, 24, ScriptedStream::AtEnd::Close);
  // The script ends with the line closed, which leaves the menu by an exception instead of through
  // the quit chooser.
  EXPECT_ANY_THROW(rig.run([&](UiScreen& s) -> awaitable<void> {
    ConfeditCtx c = ctx();
    co_await confedit_menu(s, docs, c);
  }));
  EXPECT_TRUE(rig.ever_showed("Can't read the settings again, so the changes stay:"));
  EXPECT_TRUE(docs.main_doc().changed());
  // The hand-broken file is left as found: neither the failed undo nor the hang-up writes over it.
  EXPECT_EQ(read_file(dir / "kestrove.toml"), "[bbs\n");
}

TEST_F(ConfigEditor, AHangUpWritesNothing) {
  ConfigDocs docs = load_config_documents(dir);
  const auto before = files();
  // The name is changed and accepted, but the caller is gone before any save, so the edit is lost
  // with the session.
  UiRig rig(join({{enter, enter}, typed("Z"), {enter}}), 80, 24, ScriptedStream::AtEnd::Close);
  EXPECT_ANY_THROW(rig.run([&](UiScreen& s) -> awaitable<void> {
    ConfeditCtx c = ctx();
    co_await confedit_menu(s, docs, c);
  }));
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace kestrove
