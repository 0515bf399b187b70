// What a killed run leaves in the node upload folders, swept at the next
// start: finished files stored as uploads, the rest removed and logged; and
// the notes a real upload keeps there for it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "files/files.hpp"
#include "files/internal.hpp"
#include "tests/support/files_support.hpp"
#include "tests/support/log_capture.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

using namespace testing;

bool logged(const LogCapture& log, const std::string& message) {
  const auto m = log.messages();
  return std::find(m.begin(), m.end(), message) != m.end();
}

TEST(UploadSweep, AfterAKillFinishedFilesAreStoredAndTheRestRemoved) {
  PeerRig rig({file_area("MAIN", "Main files")});
  auto c = std::make_shared<Config>(*rig.config);
  c->main.credits.enabled = true;
  c->main.credits.per_upload_byte = 0.5;
  c->main.uploads.scan_command = "sh -c 'case \"$1\" in *bad*) exit 1;; esac' scan %f";
  rig.config = c;
  const fs::path temp = temp_dir(*c);

  // Node 3 was killed in the middle of a batch: one file whole, one half
  // there, one whose size was never announced (XMODEM sends none), one the
  // scanner refuses.
  const fs::path node3 = temp / "upload-node3";
  fs::create_directories(node3);
  note_upload_owner(node3, c->file_areas[0], rig.s->user.id, "Alice");
  make_zip(node3 / "game.zip", {{"FILE_ID.DIZ", "A great game"}, {"game.exe", random_text(3000, 1)}});
  const uint64_t game_size = fs::file_size(node3 / "game.zip");
  note_announced_size(node3 / "game.zip", game_size);
  write_bytes(node3 / "half.bin", random_text(1000, 2));
  note_announced_size(node3 / "half.bin", 5000);
  write_bytes(node3 / "noname.bin", random_text(700, 3));
  write_bytes(node3 / "bad.txt", "infected");
  note_announced_size(node3 / "bad.txt", 8);
  // Node 4 finished a file for an area the sysop has removed since; node 5
  // has no owner note (a folder from before the notes).
  const fs::path node4 = temp / "upload-node4", node5 = temp / "upload-node5";
  fs::create_directories(node4);
  FileArea gone = file_area("GONE", "Gone");
  note_upload_owner(node4, gone, rig.s->user.id, "Alice");
  write_bytes(node4 / "x.bin", "12345");
  note_announced_size(node4 / "x.bin", 5);
  fs::create_directories(node5);
  write_bytes(node5 / "y.bin", "123");
  note_announced_size(node5 / "y.bin", 3);
  // Not an upload folder: left alone.
  write_bytes(temp / "upload-nodes" / "keep.txt", "mine");

  LogCapture log;
  sweep_upload_folders(*c, rig.s->db);

  for (const auto& f : {node3, node4, node5}) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(read_bytes(temp / "upload-nodes" / "keep.txt"), "mine");
  const auto rows = rows_of(rig.s->db, "MAIN");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "game.zip");
  EXPECT_EQ(rows[0].description, "A great game");
  EXPECT_EQ(rows[0].uploader, "Alice");
  EXPECT_EQ(uint64_t(rows[0].size), game_size);
  EXPECT_EQ(fs::file_size(rig.folder() / "game.zip"), game_size);
  const User alice = *user_by_id(rig.s->db, rig.s->user.id);
  EXPECT_EQ(alice.uploads, 1);
  EXPECT_EQ(alice.upload_bytes, int64_t(game_size));
  EXPECT_EQ(alice.credits, int64_t(game_size) / 2);
  EXPECT_EQ(log_count(rig.s->db, "Alice uploaded game.zip to MAIN"), 1);
  EXPECT_EQ(log_count(rig.s->db, "Alice upload bad.txt refused: the virus scanner refused it"), 1);

  for (const std::string& line :
       {"removed " + (node3 / "half.bin").string() + ": a partial upload (1000 of 5000 bytes)",
        "removed " + (node3 / "noname.bin").string() + ": a partial upload (700 bytes, its size never announced)",
        "removed " + (node4 / "x.bin").string() + ": a finished upload to GONE, an area there is no more",
        "removed " + (node5 / "y.bin").string() + ": a finished upload with no record of its uploader",
        (node3 / "bad.txt").string() + ": a finished upload, refused: the virus scanner refused it",
        (node3 / "game.zip").string() + ": a finished upload, stored as game.zip in MAIN for Alice"})
    EXPECT_TRUE(logged(log, line)) << line;
  EXPECT_EQ(log.messages().size(), 6u);
}

TEST(UploadSweep, AFinishedFileThatCannotBeStoredStaysForTheNextStart) {
  PeerRig rig;
  const fs::path node1 = temp_dir(*rig.config) / "upload-node1";
  fs::create_directories(node1);
  note_upload_owner(node1, rig.config->file_areas[0], rig.s->user.id, "Alice");
  write_bytes(node1 / "a.txt", "whole");
  note_announced_size(node1 / "a.txt", 5);
  write_bytes(rig.folder(), "a file where the area's folder belongs");

  LogCapture log;
  sweep_upload_folders(*rig.config, rig.s->db);
  EXPECT_EQ(read_bytes(node1 / "a.txt"), "whole");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with((node1 / "a.txt").string() +
                                            ": a finished upload that could not be stored, kept: "))
      << log.messages()[0];

  fs::remove(rig.folder());
  sweep_upload_folders(*rig.config, rig.s->db);
  EXPECT_FALSE(fs::exists(node1));
  EXPECT_EQ(rows_of(rig.s->db, "MAIN").size(), 1u);
}

TEST(UploadSweep, AnUploadNotesItsOwnerAndEachFilesSizeWhileItRuns) {
  // The scanner runs while the upload is in the folder and copies the notes
  // out; the sizes are the ones sz announced.
  PeerRig rig;
  auto c = std::make_shared<Config>(*rig.config);
  const fs::path seen = rig.dir / "notes-seen";
  c->main.uploads.scan_command =
      "sh -c 'cat \"${1%/*}/.upload\" \"${1%/*}/.${1##*/}.part\" >> \"$0\"' " + seen.string() + " %f";
  rig.config = c;
  rig.s->settings = c;
  write_bytes(rig.peer_dir / "one.txt", random_text(3000, 6));
  write_bytes(rig.peer_dir / "two.txt", random_text(70000, 7));
  rig.start_after_sent(kUploadPrompt, {"sz", "-q", "one.txt", "two.txt"});
  try {
    rig.run(upload_files(*rig.s, rig.config->file_areas[0]));
    ADD_FAILURE() << "the hang-up was not reported";
  } catch (const Error& e) {
    EXPECT_TRUE(e.ends_call()) << error_report(e);
  }
  const std::string owner = fmt::format("area=MAIN\nuser={}\nalias=Alice\n", rig.s->user.id);
  EXPECT_EQ(read_bytes(seen), owner + "3000\n" + owner + "70000\n");
  EXPECT_EQ(rows_of(rig.s->db, "MAIN").size(), 2u);
  EXPECT_FALSE(fs::exists(rig.dir / "temp" / "upload-node2"));
}

}  // namespace
}  // namespace kestrove
