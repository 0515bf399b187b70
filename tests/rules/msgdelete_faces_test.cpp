// Deleting a message is one right whichever face asks: the terminal's
// reader, the admin site and the rule the others call. Each face that
// deletes leaves the same row state and the same log line; one that may not
// leaves both as they were.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/log.hpp"
#include "db/msgs.hpp"
#include "msgs/msgs.hpp"
#include "rules/msgs/msgdelete.hpp"
#include "tests/support/msgs_support.hpp"
#include "web/admin/msgadmin.hpp"

namespace kestrove::testing {
namespace {

// Checks that a deletion is allowed or refused alike whether it is asked of delete_message
// directly, typed in the terminal reader or sent to the admin page. A table pairs each kind of
// caller and message with the expected answer, and each pairing runs on its own board. The face's
// own report is checked first, then the stored row's state and the deletion lines in the log, so a
// face that says one thing and does another fails.
enum class DeleteFace { Rule, Reader, Admin };

const char* delete_face_name(DeleteFace f) {
  switch (f) {
    case DeleteFace::Rule: return "the rule";
    case DeleteFace::Reader: return "the terminal reader";
    case DeleteFace::Admin: return "the admin site";
  }
  return "?";
}

// Keeps only the entries containing " deleted " among those recent_log gives for a limit of 100,
// so posting or log-in lines do not disturb the comparison. The caller compares the whole list, so
// a doubled line fails as a missing one does.
std::vector<std::string> deletion_lines(const Db& db) {
  std::vector<std::string> out;
  for (const auto& e : recent_log(db, 100))
    if (e.text.find(" deleted ") != std::string::npos) out.push_back(e.text);
  return out;
}

TEST(MsgDeleteFaces, WhoMayDeleteWhatIsOneRuleAtEveryFace) {
  enum class Who { Author, Receiver, Other, Sysop };
  struct Case {
    const char* name;
    Who who;
    bool mail;
    // The expected answer, which also decides whether the reader's script holds a confirmation
    // step.
    bool deletes;
  };
  const std::vector<Case> cases = {
      {"the author of an area post", Who::Author, false, true},
      {"someone else, an area post", Who::Other, false, false},
      {"a sysop, an area post", Who::Sysop, false, true},
      {"the sender of a mail, which is in the receiver's box", Who::Author, true, false},
      {"the receiver of a mail", Who::Receiver, true, true},
      {"a third caller, a mail", Who::Other, true, false},
      {"a sysop, someone's mail", Who::Sysop, true, true},
  };
  for (const Case& c : cases) {
    // Three area cases at three faces and four mail cases at two make 17 runs.
    for (DeleteFace face : {DeleteFace::Rule, DeleteFace::Reader, DeleteFace::Admin}) {
      // The reader reads areas, not mail boxes.
      if (face == DeleteFace::Reader && c.mail) continue;
      SCOPED_TRACE(std::string(c.name) + " through " + delete_face_name(face));
      // A new board for each run keeps one face's deleted row and log line out of the next face's
      // checks.
      MsgBoard b;
      const User author = b.add_user("Ann", "secret1", 50);
      const User receiver = b.add_user("Bob", "secret1", 50);
      const User other = b.add_user("Cy", "secret1", 50);
      const User sysop = b.add_user("Opal", "secret1", 90);
      const User& by = c.who == Who::Author ? author
                       : c.who == Who::Receiver ? receiver
                       : c.who == Who::Other   ? other
                                               : sysop;
      Msg m = make_msg(c.mail ? "MAIL" : "GENERAL", "s1", author.id);
      m.from_name = "Ann";
      m.to_user = receiver.id;
      m.to_name = "Bob";
      m.msgid = "<s1>";
      // The returned message replaces the draft because the id and number used below belong to the
      // stored row.
      m = post_msg(b.db, m);
      bool said_deleted = false;
      switch (face) {
        case DeleteFace::Rule: said_deleted = delete_message(b.db, by, m, "terminal", 3); break;
        case DeleteFace::Reader: {
          std::vector<DialogStream::Step> steps = {{"=Menu) (", "d"}};
          // The confirmation is answered only where one is expected; a refused caller goes from
          // "d" straight back to the menu prompt.
          if (c.deletes) steps.push_back({"Delete this message", "y"});
          steps.push_back({"=Menu) (", "q"});
          Caller k = plain_caller(b, by, std::move(steps));
          k.run(read_messages(k.s(), "GENERAL", 0, false));
          said_deleted = k.seen().find("Deleted.") != std::string::npos;
          // One who may not delete is not asked.
          if (!c.deletes) {
            EXPECT_EQ(k.seen().find("Delete this message"), std::string::npos);
          }
          break;
        }
        case DeleteFace::Admin: {
          const MsgPage p = msg_delete_action(b.config, b.db, by, m.id);
          said_deleted = p.body.find(fmt::format("Message {} in {} deleted.", m.num, m.area)) != std::string::npos;
          if (!c.deletes) {
            EXPECT_NE(p.body.find("Not deleted: only a sysop deletes others"), std::string::npos);
          }
          break;
        }
      }
      EXPECT_EQ(said_deleted, c.deletes);
      EXPECT_EQ(msg_state(b.db, m.id), c.deletes ? 1 : 0);
      const std::string prefix = face == DeleteFace::Admin ? "web: " : "";
      // A refusal expects an empty list, so even a logged attempt containing " deleted " would
      // fail. The sysop deleting the mail through the admin site expects "web: Opal deleted Ann's
      // message", then its number and "in MAIL".
      const std::vector<std::string> want =
          c.deletes ? std::vector<std::string>{fmt::format("{}{} deleted Ann's message {} in {}", prefix, by.alias,
                                                           m.num, m.area)}
                    : std::vector<std::string>{};
      EXPECT_EQ(deletion_lines(b.db), want);
    }
  }
}

}  // namespace
}  // namespace kestrove::testing
