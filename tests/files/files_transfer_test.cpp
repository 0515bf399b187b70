// Downloads and the batch, uploads and changing one's own uploads: refusals
// and cancels over scripted connections on fake time, whole transfers with
// lrzsz over a loopback socket on real time.
#include <gtest/gtest.h>

#include "tests/support/files_support.hpp"
#include "db/stats.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using namespace std::chrono_literals;
using AtEnd = ScriptedStream::AtEnd;

namespace {

// Ten Ctrl-X bytes, the CAN character that the X, Y and Zmodem protocols take as a cancel when it
// comes several times in a row.
constexpr std::string_view kCancel = "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18";

// Wraps texts for the rigs that pass AtEnd::Silent. The line then goes quiet after the last text
// instead of hanging up, so a transfer meets a time-out or a cancel and not a lost caller.
std::vector<ScriptedStream::Chunk> chunks(std::vector<std::string> texts) { return paced_keys(std::move(texts)); }

// Brings the area's rows in line with its folder. Tests that look at a file's row need this after
// putting the file there.
void list(FilesRig& rig, size_t area = 0) { load_area_listing(*rig.config, rig.s->db, rig.area(area)); }

// For the peer's bash: `ask` reads what the session sends until the next
// description question, so an answer is typed only once it is asked for.
const std::string kAsk =
    "ask() { local b= c; until [[ $b == *'Description for'* ]]; do "
    "IFS= read -r -n1 -d '' c || exit 1; b+=$c; (( ${#b} > 30 )) && b=${b:1}; done; }; ";

}  // namespace

// ---- Downloads over scripted connections --------------------------------------

TEST(Download, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::function<void(FilesRig&)> setup;
    std::string shown;
  };
  // The 100-byte file costs 100 credits at 1 a byte against a balance of 10. For the ratio, 100
  // bytes of downloads need 50 bytes of uploads at 50%, and there are none. Both of these come
  // after the batch line, while the restriction and the empty batch are reported before it.
  const std::vector<Case> cases = {
      {"restriction d", [](FilesRig& r) { r.s->user.restrict = "d"; },
       "Downloads are switched off for your account.\n"},
      {"empty batch", [](FilesRig& r) { file_state(*r.s).batch.clear(); }, "Your download batch is empty.\n"},
      {"credits", [](FilesRig& r) {
         Config& c = r.settings();
         c.main.credits.enabled = true;
         c.main.credits.per_download_byte = 1;
         r.s->user.credits = 10;
       },
       "Batch: 1 files, 100B.\nThat needs 100 credits and you have 10. Uploading and posting earn credits.\n"},
      {"ratio", [](FilesRig& r) {
         Config& c = r.settings();
         c.main.credits.min_ratio_percent = 50;
         c.main.credits.ratio_free_bytes = 0;
       },
       "Batch: 1 files, 100B.\nYour upload/download ratio would drop below 50%. Upload about 50B more first.\n"},
  };
  for (const Case& c : cases) {
    FilesRig rig;
    file_state(*rig.s).batch = {{"MAIN", rig.put("a.bin", std::string(100, 'a'))}};
    // The setup runs after the batch is filled, which lets one case clear it again.
    c.setup(rig);
    rig.run(download_files(*rig.s));
    // The whole output is compared, so no invitation to start a transfer can have followed the
    // refusal.
    EXPECT_EQ(rig.seen(), c.shown) << c.name;
  }
}

TEST(Download, ProtocolFromTheCallersSetting) {
  struct Case {
    std::string setting;
    size_t files;
    std::string name;
  };
  // Xmodem carries a single file and no name, so two files under that setting go by Ymodem
  // instead. The setting is read in either letter case, and an empty one means Zmodem.
  for (const Case& c : std::vector<Case>{{"X", 1, "Xmodem"}, {"X", 2, "Ymodem"}, {"Y", 1, "Ymodem"},
                                         {"z", 1, "Zmodem"}, {"", 2, "Zmodem"}}) {
    // Nobody answers on this connection. On fake time the wait for the other side ends in a
    // time-out at once, after the invitation has named the protocol.
    FilesRig rig(chunks({}), AtEnd::Silent);
    rig.s->user.protocol = c.setting;
    for (size_t i = 0; i < c.files; ++i) file_state(*rig.s).batch.push_back({"MAIN", rig.put(std::to_string(i), "x")});
    rig.run(download_files(*rig.s));
    const std::string out = rig.seen();
    EXPECT_NE(out.find("Start your " + c.name + " download now. (Ctrl-X several times to stop)\n"), std::string::npos)
        << c.setting << c.files << out;
    EXPECT_NE(out.find("The download stopped: timed out.\n"), std::string::npos) << out;
    // No prices are set in this rig, so the cost line must stay away altogether instead of showing
    // 0 credits.
    EXPECT_EQ(out.find("This costs"), std::string::npos);
  }
}

TEST(Download, ACancelKeepsTheBatchAndChargesNothing) {
  // The second text arrives after the cancel, like a caller who goes on typing while the transfer
  // winds up.
  FilesRig rig(chunks({std::string(kCancel), "typed after"}), AtEnd::Silent);
  Config& c = rig.settings();
  c.main.credits.enabled = true;
  c.main.credits.per_download_byte = 1;
  rig.s->user.credits = 500;
  rig.put("a.bin", std::string(100, 'a'));
  list(rig);
  file_state(*rig.s).batch = {{"MAIN", rig.folder() / "a.bin"}};
  rig.run(download_files(*rig.s));
  const std::string out = rig.seen();
  // The price is announced before the transfer starts, but the checks below show that it is taken
  // only for what was sent.
  EXPECT_NE(out.find("This costs 100 credits; you have 500.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nThe download stopped: cancelled by the other side.\n"), std::string::npos) << out;
  // The batch stays filled, so the caller can try again without picking the files once more.
  EXPECT_EQ(file_state(*rig.s).batch.size(), 1u);
  EXPECT_EQ(rig.s->user.credits, 500);
  EXPECT_EQ(rig.s->user.downloads, 0);
  EXPECT_EQ(rows_of(rig.s->db, "MAIN")[0].downloads, 0);
  // What came during and after the transfer is not taken as keys.
  EXPECT_TRUE(rig.s->term.input.empty());
}

TEST(Download, AFileGoneFromTheDiskStopsTheDownload) {
  FilesRig rig(chunks({}), AtEnd::Silent);
  // The path was valid when it was added, or so the session believes. The batch line counts the
  // missing file as 0 bytes, and the download then fails when the file can't be opened.
  file_state(*rig.s).batch = {{"MAIN", rig.folder() / "gone.bin"}};
  rig.run(download_files(*rig.s));
  const std::string out = rig.seen();
  EXPECT_NE(out.find("Batch: 1 files, 0B.\n"), std::string::npos);
  EXPECT_NE(out.find("The download stopped: I/O error: No such file or directory.\n"), std::string::npos) << out;
}

TEST(Download, ByNameAddsTheMatchesThenSends) {
  FilesRig rig(chunks({"*.ZIP\r"}), AtEnd::Silent);
  // No listing is run in this test, so the names are matched without the test preparing any rows.
  // The capital A also shows that the order ignores case: A, b, d.
  for (const char* n : {"b.zip", "A.zip", "c.txt", "d.zip"}) rig.put(n, "x");
  rig.run(download_by_name(*rig.s, rig.area()));
  const std::string out = rig.seen();
  // The messages run straight into the batch line: the matches are added first, and the whole
  // batch is then offered for sending.
  EXPECT_NE(out.find("A.zip added to your batch (1 files).\nb.zip added to your batch (2 files).\n"
                     "d.zip added to your batch (3 files).\nBatch: 3 files, 3B.\n"),
            std::string::npos)
      << out;

  FilesRig none(chunks({"*.exe\r"}), AtEnd::Silent);
  none.run(download_by_name(*none.s, none.area()));
  EXPECT_NE(none.seen().find("No files match.\n"), std::string::npos);
  // An empty answer leaves at the prompt, without a message about missing matches.
  FilesRig empty(chunks({"\r"}), AtEnd::Silent);
  empty.run(download_by_name(*empty.s, empty.area()));
  EXPECT_TRUE(empty.seen().ends_with("wildcards * and ? work): \n"));
}

// ---- Uploads over scripted connections -------------------------------------

TEST(Upload, RefusedWithoutTheRight) {
  {
    FilesRig rig;
    rig.settings().file_areas[0].upload_level = 30;
    rig.s->user.level = 20;
    rig.run(upload_files(*rig.s, rig.area()));
    // The number is the area's place in the list, the same one the area chooser takes, so the
    // caller can go there directly.
    EXPECT_EQ(rig.seen(), "You can't upload to this area. Try another one.\nUploads go to: 2 Games\n");
    // The refusal comes before any folder for received files is made.
    EXPECT_FALSE(fs::exists(rig.dir / "temp"));
  }
  {
    FilesRig rig;
    rig.settings().file_areas[0].upload_access = "SYSOP";
    rig.run(upload_files(*rig.s, rig.area()));
    EXPECT_EQ(rig.seen(), "You can't upload to this area. Try another one.\nUploads go to: 2 Games\n");
  }
  {
    // Only the areas the caller can see and upload to are named.
    std::vector<FileArea> areas = {file_area("MAIN", "Main files"), file_area("HIDDEN", "Hidden"),
                                   file_area("UP", "Uploads"), file_area("SYS", "Sysop drop"),
                                   file_area("ART", "Art")};
    // At level 20, area 1 is closed by its upload level, 2 can't even be seen because of its
    // download level, and 4 takes uploads only with the SYSOP access. That leaves 3 and 5, named
    // by their own numbers and not renumbered.
    areas[0].upload_level = 90;
    areas[1].download_level = 99;
    areas[3].upload_access = "SYSOP";
    FilesRig rig({}, areas);
    rig.s->user.level = 20;
    rig.run(upload_files(*rig.s, rig.area()));
    EXPECT_EQ(rig.seen(), "You can't upload to this area. Try another one.\nUploads go to: 3 Uploads, 5 Art\n");
    // Closing the last two areas as well leaves none to name, which changes the second line of the
    // message.
    areas[2].upload_level = 90;
    areas[4].upload_level = 90;
    FilesRig none({}, areas);
    none.s->user.level = 20;
    none.run(upload_files(*none.s, none.area()));
    EXPECT_EQ(none.seen(), "You can't upload to this area. Try another one.\nNo file area takes uploads from you.\n");
  }
  {
    FilesRig rig;
    rig.s->user.restrict = "u";
    rig.run(upload_files(*rig.s, rig.area()));
    EXPECT_EQ(rig.seen(), "Uploads are switched off for your account.\n");
  }
}

TEST(Upload, XmodemAsksForAName) {
  // An empty name ends the upload before it begins, so the output stops at the question and no
  // transfer is announced.
  FilesRig rig(chunks({"\r"}), AtEnd::Silent);
  rig.s->user.protocol = "X";
  rig.run(upload_files(*rig.s, rig.area()));
  EXPECT_EQ(rig.seen(), "Xmodem sends no file name. Name for the file: \n");
}

TEST(Upload, ACancelStoresNothing) {
  FilesRig rig(chunks({std::string(kCancel)}), AtEnd::Silent);
  rig.run(upload_files(*rig.s, rig.area()));
  const std::string out = rig.seen();
  EXPECT_NE(out.find("Start your upload now. (Ctrl-X several times to stop)\n"), std::string::npos);
  EXPECT_NE(out.find("\nThe upload stopped: cancelled by the other side.\n"), std::string::npos) << out;
  // Neither a row nor an upload count may remain from a transfer that was cancelled before a file
  // arrived.
  EXPECT_TRUE(rows_of(rig.s->db, "MAIN").empty());
  EXPECT_EQ(rig.s->user.uploads, 0);
}

// ---- Changing one's own uploads ------------------------------------------------

TEST(EditUpload, WhoMayChangeAFile) {
  struct Case {
    std::string name;
    std::string uploader, restrict, exempt;
    uint8_t level;
    bool allowed;
  };
  // The uploader's name is compared without regard to case. Restriction r takes the right away
  // even for one's own file, exemption R gives it for anyone's, and level 90 has it despite the
  // restriction.
  const std::vector<Case> cases = {
      {"own file, other case", "alice", "", "", 50, true},
      {"own file, restriction r", "Alice", "r", "", 50, false},
      {"someone else's", "Bob", "", "", 50, false},
      {"exemption r", "Bob", "", "R", 50, true},
      {"sysop", "Bob", "R", "", 90, true},
  };
  for (const Case& c : cases) {
    // "q" leaves the menu of an allowed case. A refused case ends before it would read that key.
    FilesRig rig({"GAME.ZIP\r", "q"});
    rig.put("game.zip", "x");
    list(rig);
    {
      DbGuard g(rig.s->db);
      Stmt(g, "UPDATE files SET uploader=?1").binds(c.uploader).run();
    }
    rig.s->user.restrict = c.restrict;
    rig.s->user.exempt = c.exempt;
    rig.s->user.level = c.level;
    rig.run(edit_own_upload(*rig.s, rig.area()));
    const std::string out = rig.seen();
    // This and the next check are opposites, so each case must show exactly one of the menu and
    // the refusal.
    EXPECT_EQ(out.find("game.zip: Edit description, Remove the file, Quit: Q\n") != std::string::npos, c.allowed)
        << c.name << "\n" << out;
    EXPECT_EQ(out.find("You can only change files you uploaded.\n") != std::string::npos, !c.allowed) << c.name;
  }
  FilesRig rig({"missing.txt\r"});
  rig.run(edit_own_upload(*rig.s, rig.area()));
  EXPECT_TRUE(rig.seen().ends_with("No such file here.\n"));
}

TEST(EditUpload, NewDescriptionStartsFromTheFirstLine) {
  // The question comes with the old text already typed in, and Ctrl-X clears it. The literal is
  // split in two because a B right after \x18 would be read as another hex digit.
  FilesRig rig({"game.zip\r", "e", "\x18" "Brand new\r"});
  // The listing takes the description from the archive's FILE_ID.DIZ, which gives three lines.
  // Only the first is offered for editing, and the answer replaces all three.
  make_zip(rig.folder() / "game.zip", {{"FILE_ID.DIZ", "Line one\r\nLine two\r\nLine three"}});
  list(rig);
  {
    DbGuard g(rig.s->db);
    // These values are set so the checks below can show that the edit writes the description
    // alone. In particular, a file still waiting for validation must not become visible through an
    // edit.
    Stmt(g, "UPDATE files SET uploader='Alice', unvalidated=1, downloads=2").run();
  }
  rig.run(edit_own_upload(*rig.s, rig.area()));
  EXPECT_NE(rig.seen().find("New description: Line one"), std::string::npos) << rig.seen();
  const FileRec r = rows_of(rig.s->db, "MAIN")[0];
  EXPECT_EQ(r.description, "Brand new");
  EXPECT_EQ(r.uploader, "Alice");
  EXPECT_TRUE(r.unvalidated);
  EXPECT_EQ(r.downloads, 2);
  EXPECT_EQ(log_count(rig.s->db, "Alice changed the description of game.zip in MAIN"), 1);
}

TEST(EditUpload, RemoveMovesTheFileToTheQuarantine) {
  // The keys cover two visits: the first declines the removal with "n", the second confirms it.
  // "r" and "R" are the same key to the menu.
  FilesRig rig({"game.zip\r", "r", "n", "game.zip\r", "R", "y"});
  rig.put("game.zip", "the game");
  list(rig);
  {
    DbGuard g(rig.s->db);
    Stmt(g, "UPDATE files SET uploader='Alice'").run();
  }
  rig.run(edit_own_upload(*rig.s, rig.area()));
  EXPECT_NE(rig.seen().find("Remove game.zip from Main files? "), std::string::npos);
  EXPECT_TRUE(fs::exists(rig.folder() / "game.zip"));
  // The quarantine name begins with the Unix time of the removal. The rig runs on fake time, so
  // the second read here still matches the one in the name.
  const std::string stamp = std::to_string(now_unix());
  rig.run(edit_own_upload(*rig.s, rig.area()));
  EXPECT_FALSE(fs::exists(rig.folder() / "game.zip"));
  // The file is moved and not deleted, so its content can still be read after the row is gone.
  EXPECT_EQ(read_bytes(rig.dir / "data" / "quarantine" / (stamp + "-removed-game.zip")), "the game");
  EXPECT_TRUE(rows_of(rig.s->db, "MAIN").empty());
  EXPECT_TRUE(rig.seen().ends_with("Removed.\n"));
  EXPECT_EQ(log_count(rig.s->db, "Alice removed game.zip from MAIN"), 1);
}

// ---- Whole transfers with lrzsz ----------------------------------------------------

TEST(PeerTransfer, ZmodemDownloadChargesAndCountsWhatWasSent) {
  PeerRig rig;
  // The settings are shared, so the test changes a copy. Both the rig and the session must then
  // point to it; with only one replaced, the test and the code would work with different prices.
  auto c = std::make_shared<Config>(*rig.config);
  c->main.credits.enabled = true;
  c->main.credits.per_download_byte = 0.01;
  rig.config = c;
  rig.s->settings = c;
  const std::string one = random_text(300000, 1), two = random_text(5000, 2);
  write_bytes(rig.folder() / "one.bin", one);
  write_bytes(rig.folder() / "two.bin", two);
  // This file is listed but isn't in the batch, so it must not go along with the two that are.
  write_bytes(rig.folder() / "other.bin", "not picked");
  load_area_listing(*rig.config, rig.s->db, rig.config->file_areas[0]);
  // The caller's program has two.bin already and skips it.
  write_bytes(rig.peer_dir / "two.bin", "older copy");
  // The session's copy is the row as read at log-on; the sysop then changes
  // the level and credits, and another node of the caller posts.
  db_exec(db_lock(rig.s->db).conn(), "UPDATE users SET credits=9000 WHERE id=1");
  // The session now holds 9000 credits, and the next statement raises the row to 10000. The gap
  // between the two shows which one the charge is taken from.
  rig.s->user = *user_by_id(rig.s->db, rig.s->user.id);
  db_exec(db_lock(rig.s->db).conn(), "UPDATE users SET level=70, credits=10000, posts=4 WHERE id=1");
  file_state(*rig.s).batch = {{"MAIN", rig.folder() / "one.bin"}, {"MAIN", rig.folder() / "two.bin"}};
  rig.start({"rz", "-q"});
  rig.run(download_files(*rig.s));
  EXPECT_EQ(rig.wait_peer(), 0) << rig.peer_log();
  EXPECT_TRUE(read_bytes(rig.peer_dir / "one.bin") == one);
  EXPECT_EQ(read_bytes(rig.peer_dir / "two.bin"), "older copy");
  // Only the file really sent counts. The skipped one still leaves the batch, since the transfer
  // as a whole ended well.
  EXPECT_NE(rig.said().find("Downloaded 1 file(s)."), std::string::npos);
  EXPECT_TRUE(file_state(*rig.s).batch.empty());
  EXPECT_EQ(rig.s->user.downloads, 1);
  EXPECT_EQ(rig.s->user.download_bytes, 300000);
  // 300000 bytes at 0.01 cost 3000, taken from the row's 10000. Working from the session's 9000
  // would give 6000 and lose the sysop's change. The 5000 bytes of the skipped file aren't
  // charged.
  EXPECT_EQ(rig.s->user.credits, 10000 - 3000);
  // The session had no knowledge of these posts, so its copy must have been refreshed from the row
  // after the transfer.
  EXPECT_EQ(rig.s->user.posts, 4);
  const User stored = *user_by_id(rig.s->db, rig.s->user.id);
  EXPECT_EQ(stored.credits, 7000);
  EXPECT_EQ(stored.download_bytes, 300000);
  EXPECT_EQ(stored.downloads, 1);
  EXPECT_EQ(stored.level, 70);
  EXPECT_EQ(stored.posts, 4);
  auto rows = rows_of(rig.s->db, "MAIN");
  EXPECT_EQ(row_named(rows, "one.bin")->downloads, 1);
  EXPECT_EQ(row_named(rows, "two.bin")->downloads, 0);
  EXPECT_EQ(stats_day_row(rig.s->db).downloads, 1);
  // Logged as the web and FTP log theirs: a line for each file sent.
  EXPECT_EQ(log_count(rig.s->db, "Alice downloaded one.bin from MAIN"), 1);
  EXPECT_EQ(log_count(rig.s->db, "Alice downloaded two.bin from MAIN"), 0);
}

TEST(PeerTransfer, ADroppedDownloadChargesNothing) {
  // The caller's program goes away part-way.
  PeerRig rig;
  // Large enough to be in flight when the program goes (sparse: made at once).
  write_bytes(rig.folder() / "big.bin", "");
  // 256 << 20 is 256 MiB, far more than should get through in the third of a second before the
  // program is killed.
  fs::resize_file(rig.folder() / "big.bin", 256 << 20);
  file_state(*rig.s).batch = {{"MAIN", rig.folder() / "big.bin"}};
  // KILL gives rz no chance to send a cancel, so the session sees the transfer break off. The
  // final exit 0 hides the killed program's status.
  rig.start({"sh", "-c", "timeout -s KILL 0.3 rz -q; exit 0"});
  rig.run(download_files(*rig.s));
  EXPECT_NE(rig.said().find("The download stopped: "), std::string::npos);
  // As with a cancel, the file stays in the batch and nothing is counted for the part that went
  // out.
  EXPECT_EQ(file_state(*rig.s).batch.size(), 1u);
  EXPECT_EQ(rig.s->user.downloads, 0);
  EXPECT_EQ(rig.s->user.download_bytes, 0);
}

TEST(PeerTransfer, ZmodemUploadChecksStoresAndCounts) {
  // sz sends three files and then answers the one description question.
  PeerRig rig;
  auto c = std::make_shared<Config>(*rig.config);
  c->main.credits.enabled = true;
  c->main.credits.per_upload_byte = 0.01;
  // The file's path takes the place of %f. In sh -c the word "scan" becomes $0 and the path $1, so
  // a path containing "bad" makes the command exit with 1, which is a refusal. For other paths no
  // pattern matches and the case ends with status 0.
  c->main.uploads.scan_command = "sh -c 'case \"$1\" in *bad*) exit 1;; esac' scan %f";
  // With this on, stored files wait for the sysop: their rows are marked unvalidated, and both the
  // log line and the message to the caller say so.
  c->main.uploads.validate = true;
  rig.config = c;
  rig.s->settings = c;
  // The FILE_ID.DIZ inside supplies this file's description, so the caller isn't asked for one.
  make_zip(rig.peer_dir / "game.zip", {{"FILE_ID.DIZ", "A great game"}, {"game.exe", random_text(2000, 4)}});
  write_bytes(rig.peer_dir / "bad.txt", "infected");
  write_bytes(rig.peer_dir / "notes.txt", random_text(1000, 5));
  write_bytes(rig.folder() / "game.zip", "an older game of the same name");
  // A sysop's edit after the session read the row.
  db_exec(db_lock(rig.s->db).conn(), "UPDATE users SET level=70, downloads=6 WHERE id=1");
  // The peer starts only once the upload prompt has been sent, so sz doesn't talk to a session
  // that isn't listening yet. It answers one question, since game.zip describes itself and bad.txt
  // is refused. The sleep keeps the line open while the session finishes its work.
  rig.start_after_sent(kUploadPrompt, {"bash", "-c",
                                       kAsk + "sz -q game.zip bad.txt notes.txt && ask && "
                                              "printf 'Notes for all\\r' && sleep 30"});
  rig.run(upload_files(*rig.s, rig.config->file_areas[0]));
  const std::string out = rig.said();
  EXPECT_NE(out.find("refused: the virus scanner refused it."), std::string::npos) << out;
  // All three files are checked; the refusal of the second doesn't stop the third.
  EXPECT_EQ(count_of(out, "Checking "), 3u) << rig.peer_log();

  // The older game stays; the new one is stored beside it.
  EXPECT_EQ(read_bytes(rig.folder() / "game.zip"), "an older game of the same name");
  // A name already taken gets a number in front, so neither file overwrites the other.
  EXPECT_TRUE(read_bytes(rig.folder() / "1-game.zip") == read_bytes(rig.peer_dir / "game.zip"));
  EXPECT_TRUE(read_bytes(rig.folder() / "notes.txt") == read_bytes(rig.peer_dir / "notes.txt"));
  EXPECT_FALSE(fs::exists(rig.folder() / "bad.txt"));
  // The quarantine name starts with a part the test doesn't fix, so the folder is searched for the
  // ending.
  bool quarantined = false;
  for (auto& e : fs::directory_iterator(rig.dir / "data" / "quarantine"))
    quarantined |= e.path().filename().native().ends_with("-bad.txt");
  EXPECT_TRUE(quarantined);
  EXPECT_FALSE(fs::exists(rig.dir / "temp" / "upload-node2"));

  auto rows = rows_of(rig.s->db, "MAIN");
  ASSERT_NE(row_named(rows, "1-game.zip"), nullptr);
  EXPECT_EQ(row_named(rows, "1-game.zip")->description, "A great game");
  EXPECT_EQ(row_named(rows, "1-game.zip")->uploader, "Alice");
  EXPECT_TRUE(row_named(rows, "1-game.zip")->unvalidated);
  ASSERT_NE(row_named(rows, "notes.txt"), nullptr);
  EXPECT_EQ(row_named(rows, "notes.txt")->description, "Notes for all");
  EXPECT_EQ(row_named(rows, "bad.txt"), nullptr);
  // The archive's size depends on how it was packed, so it is read from the disk. The 1000 bytes
  // are notes.txt; the refused file adds nothing.
  const int64_t bytes = int64_t(fs::file_size(rig.folder() / "1-game.zip")) + 1000;
  const User stored = *user_by_id(rig.s->db, rig.s->user.id);
  EXPECT_EQ(rig.s->user.uploads, 2);
  EXPECT_EQ(stored.upload_bytes, bytes);
  // Credit is worked out for each file and cut before adding: an archive of 2345 bytes would earn
  // 23 and the notes 10, making 33. The division by 100 is the rate of 0.01.
  EXPECT_EQ(stored.credits, int64_t(fs::file_size(rig.folder() / "1-game.zip")) / 100 + 10);
  EXPECT_EQ(rig.s->user.credits, stored.credits);
  EXPECT_EQ(stored.uploads, 2);
  // The new totals are added to the row as it is now, so the level and downloads changed after the
  // session read it are kept.
  EXPECT_EQ(stored.level, 70);
  EXPECT_EQ(stored.downloads, 6);
  EXPECT_EQ(stats_day_row(rig.s->db).uploads, 2);
  EXPECT_EQ(stats_day_row(rig.s->db).upload_bytes, bytes);
  EXPECT_EQ(log_count(rig.s->db, "Alice upload bad.txt refused: the virus scanner refused it"), 1);
  EXPECT_EQ(log_count(rig.s->db, "Alice uploaded notes.txt to MAIN (waiting for validation)"), 1);
  EXPECT_NE(out.find("Other callers will see it once the sysop has checked it."), std::string::npos);
}

TEST(PeerTransfer, AHangUpAfterTheTransferKeepsWhatWasReceived) {
  // The caller's program sends two files and the caller hangs up at once:
  // both are checked, stored and counted, without descriptions.
  PeerRig rig;
  write_bytes(rig.peer_dir / "one.txt", random_text(3000, 6));
  write_bytes(rig.peer_dir / "two.txt", random_text(2000, 7));
  // No sleep follows sz here, so the connection closes as soon as both files are across, before a
  // description can be asked for.
  rig.start_after_sent(kUploadPrompt, {"sz", "-q", "one.txt", "two.txt"});
  try {
    rig.run(upload_files(*rig.s, rig.config->file_areas[0]));
    // This records the failure but goes on, unlike FAIL, so the checks of the stored files still
    // run and show how far the upload came.
    ADD_FAILURE() << "the hang-up was not reported";
  } catch (const Error& e) {
    // The hang-up must still reach the caller of upload_files as an error that ends the call, but
    // only after the received files have been dealt with.
    EXPECT_TRUE(e.ends_call()) << error_report(e);
  }
  for (const char* name : {"one.txt", "two.txt"}) {
    EXPECT_TRUE(read_bytes(rig.folder() / name) == read_bytes(rig.peer_dir / name)) << name;
    const auto rows = rows_of(rig.s->db, "MAIN");
    const FileRec* row = row_named(rows, name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->uploader, "Alice");
    // The row exists with an empty description: a missing answer is no reason to drop the file.
    EXPECT_EQ(row->description, "");
  }
  const User stored = *user_by_id(rig.s->db, rig.s->user.id);
  // 3000 + 2000 bytes, counted in the stored row although the caller was gone by then.
  EXPECT_EQ(stored.upload_bytes, 5000);
  EXPECT_EQ(rig.s->user.uploads, 2);
  EXPECT_EQ(log_count(rig.s->db, "Alice uploaded two.txt to MAIN"), 1);
  EXPECT_FALSE(fs::exists(rig.dir / "temp" / "upload-node2"));
}

// A file whose row cannot be stored ends the upload with the error; the
// file stored before it stays, and it stays in the upload folder for the
// sweep at the next start.
TEST(PeerTransfer, AFileThatCannotBeStoredKeepsTheOthers) {
  PeerRig rig;
  write_bytes(rig.peer_dir / "one.txt", random_text(3000, 8));
  write_bytes(rig.peer_dir / "two.txt", random_text(2000, 9));
  // The trigger lets one.txt through and makes the insert for two.txt fail inside the database,
  // with a message the test can look for later.
  db_exec(db_lock(rig.s->db).conn(),
          "CREATE TRIGGER no_two BEFORE INSERT ON files WHEN NEW.name='two.txt' "
          "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  rig.start_after_sent(kUploadPrompt, {"sz", "-q", "one.txt", "two.txt"});
  try {
    rig.run(upload_files(*rig.s, rig.config->file_areas[0]));
    ADD_FAILURE() << "the failed record was not reported";
  } catch (const Error& e) {
    // A database error isn't a lost connection, so it must not be taken for one. The report has to
    // carry the database's own message along.
    EXPECT_FALSE(e.ends_call()) << error_report(e);
    EXPECT_NE(error_report(e).find("disk full"), std::string::npos) << error_report(e);
  }
  EXPECT_TRUE(read_bytes(rig.folder() / "one.txt") == read_bytes(rig.peer_dir / "one.txt"));
  const auto rows = rows_of(rig.s->db, "MAIN");
  ASSERT_NE(row_named(rows, "one.txt"), nullptr);
  EXPECT_EQ(row_named(rows, "two.txt"), nullptr);
  EXPECT_FALSE(fs::exists(rig.folder() / "two.txt"));  // not left for a listing to take as the sysop's
  // The file remains where it was received, so the caller's data isn't lost with the failed row.
  // Here the upload folder is expected to stay, while a normal end removes it.
  const fs::path kept = rig.dir / "temp" / "upload-node2" / "two.txt";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_TRUE(read_bytes(kept) == read_bytes(rig.peer_dir / "two.txt"));
}

TEST(PeerTransfer, ADroppedUploadLeavesNoPartialFile) {
  PeerRig rig;
  write_bytes(rig.peer_dir / "big.bin", "");
  // Large enough that sz is killed part-way, with some bytes already received but no complete
  // file.
  fs::resize_file(rig.peer_dir / "big.bin", 256 << 20);
  rig.start_after_sent(kUploadPrompt, {"sh", "-c", "timeout -s KILL 0.3 sz -q big.bin; exit 0"});
  // There is no try block here: a transfer that breaks off is reported to the caller, and
  // upload_files returns normally.
  rig.run(upload_files(*rig.s, rig.config->file_areas[0]));
  EXPECT_NE(rig.said().find("The upload stopped: "), std::string::npos);
  EXPECT_TRUE(rows_of(rig.s->db, "MAIN").empty());
  // The area's folder may never have been made, so a missing one is as good as an empty one.
  EXPECT_TRUE(!fs::exists(rig.folder()) || fs::is_empty(rig.folder()));
  // The node's upload folder goes with the stopped upload, not at the
  // node's next upload.
  EXPECT_FALSE(fs::exists(rig.dir / "temp" / "upload-node2"));
  EXPECT_EQ(rig.s->user.uploads, 0);
}

TEST(PeerTransfer, HostileNamesAreCleanedBeforeTheyReachTheArea) {
  PeerRig rig;
  // The name carries an escape sequence and a Ctrl-A code, which would act on the terminal of any
  // caller who lists the area if they were stored as they are.
  const std::string ctrl = "sub/\x1b[2J\x01hctl.txt";
  // The parts add up to 4 + 101 + 101 + 124 = 330 bytes. The last part alone, 120 letters and
  // ".txt", is still longer than the name that is stored.
  const std::string deep = "sub/" + std::string(100, 'd') + "/" + std::string(100, 'e') + "/" +
                           std::string(120, 'f') + ".txt";
  write_bytes(rig.peer_dir / ctrl, "control characters");
  write_bytes(rig.peer_dir / deep, "a name of more than 300 bytes");
  write_bytes(rig.peer_dir / "sub" / "dots.txt", "up and down again");
  write_bytes(rig.peer_dir / "abs.txt", "from the root");
  ASSERT_GT(deep.size(), 300u);
  // sz -f sends the names as given, folders and all.
  rig.start_after_sent(kUploadPrompt,
                       {"bash", "-c",
                        kAsk + "sz -q -f ../peer/sub/dots.txt \"$1\" \"$2\" \"$3\" && "
                               "for a in a b c d; do ask && printf '%s\\r' $a; done && sleep 30",
                        "sz", ctrl, deep, (rig.peer_dir / "abs.txt").string()});
  rig.run(upload_files(*rig.s, rig.config->file_areas[0]));
  std::vector<std::string> stored;
  // Folders come in no fixed order, so the names are sorted for the checks by index. "_" sorts
  // before the small letters, which puts the control-character name first.
  for (auto& e : fs::directory_iterator(rig.folder())) stored.push_back(e.path().filename().native());
  std::sort(stored.begin(), stored.end());
  // This has to stop the test on a wrong count, because the checks below read all four places.
  ASSERT_EQ(stored.size(), 4u) << rig.said();
  // The folder part is dropped, and the escape and Ctrl-A bytes each become "_". The printable
  // rest stays as sent.
  EXPECT_EQ(stored[0], "_[2J_hctl.txt");
  EXPECT_EQ(stored[1], "abs.txt");
  EXPECT_EQ(stored[2], "dots.txt");
  // The 120 letters are cut to 60 while the extension is kept, so the file's type is still known.
  EXPECT_EQ(stored[3], std::string(60, 'f') + ".txt");
  // The content shows that the path going up and down again ended as a plain file in the area,
  // under its last part alone.
  EXPECT_EQ(read_bytes(rig.folder() / "dots.txt"), "up and down again");
  EXPECT_EQ(read_bytes(rig.folder() / "abs.txt"), "from the root");
  // Each stored file has its row. The count after this one walks the whole tree: the area's folder
  // and its four files make 5, so neither "sub" nor a second folder was created.
  EXPECT_EQ(rows_of(rig.s->db, "MAIN").size(), 4u);
  // Only the area folder received anything.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(rig.dir / "files"), {}), 5);
}
