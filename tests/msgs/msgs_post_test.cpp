// The posting rules: rights, moderation, building and storing a post with
// its Message-ID, reply links, notices and export signal.
#include <gtest/gtest.h>

#include "tests/support/msgs_support.hpp"
#include "db/msgs.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Checks who may post, which posts are held, and what storing one sets off. A post goes through
// two calls: new_local_message fills in the sender, addressee, date, reply links and a provisional
// Message-ID, and post_message stores it, settles its number and final Message-ID, and sees to the
// notice, the log line and the export event. Other posts may be stored between the two calls,
// which is why the ID can still change in the second.
TEST(PostRights, RefusalsByLevelAccessAndLetters) {
  struct Case {
    const char* name;
    uint8_t level;
    std::string restrict;
    size_t area;  // 0 GENERAL, 1 FIDO (networked), 2 QNET (networked)
    std::optional<std::string> want;
  } cases[] = {
      {"an ordinary caller posts", 50, "", 0, std::nullopt},
      {"P switches posting off everywhere", 50, "pn", 0, "Posting is switched off for your account."},
      {"P before N in a networked area", 50, "NP", 1, "Posting is switched off for your account."},
      {"N refuses FidoNet areas", 50, "N", 1, "You can't post in networked areas."},
      {"N refuses QWK areas", 50, "n", 2, "You can't post in networked areas."},
      {"N allows local areas", 50, "N", 0, std::nullopt},
      {"below the post level beats P", 9, "P", 0, "You can't post in this area."},
      {"post access refuses", 50, "", 3, "You can't post in this area."},
      {"a sysop ignores the letters", 90, "PN", 1, std::nullopt},
  };
  std::vector<Area> areas = two_groups()[0].area;
  // Keeps GENERAL alone so that the pushes below give FIDO index 1, QNET index 2 and CLOSED index
  // 3, the numbers the cases use.
  areas.resize(1);
  areas.push_back(two_groups()[1].area[0]);
  areas.push_back(two_groups()[1].area[1]);
  // Puts the level-9 case just below the limit. That caller also has P but gets the area's
  // refusal, so the level is checked before the letters.
  areas[0].post_level = 10;
  Area closed = make_area("CLOSED", "Closed");
  closed.post_access = "FLAG W";
  areas.push_back(closed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User u = user_default();
    u.level = c.level;
    u.restrict = c.restrict;
    EXPECT_EQ(post_rights_error(access_ctx_outside(u, "local"), areas[c.area]), c.want);
  }
  // An area with a network but no echo tag is networked, and asks for no
  // export.
  Area half = make_area("HALF", "Half");
  // Only the network name is set. That is enough for the N letter to apply, but the export signal
  // needs more.
  half.ftn_network = "fidonet";
  EXPECT_TRUE(area_is_networked(half));
  EXPECT_FALSE(area_signals_export(half));
  EXPECT_TRUE(area_signals_export(areas[1]));
  EXPECT_TRUE(area_signals_export(areas[2]));
  EXPECT_FALSE(area_signals_export(areas[0]));
}

TEST(PostNeedsApproval, ModerationTable) {
  struct Case {
    const char* name;
    // An access string that picks out the callers to be held, not those let through: level 50
    // meets "LEVEL 50" and waits, but falls short of "LEVEL 60" and posts live.
    std::string moderated;
    uint8_t level;
    bool held;
  } cases[] = {
      {"no moderation", "", 50, false},
      {"blanks hold nobody", "   ", 50, false},
      {"a level-50 caller meeting the string is held", "LEVEL 50", 50, true},
      {"a caller below it is not", "LEVEL 60", 50, false},
      {"a sysop is never held", "LEVEL 50", 90, false},
      {"a string that does not parse holds nobody", "((", 50, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User u = user_default();
    u.level = c.level;
    Area a = make_area("MOD", "Moderated");
    a.moderated = c.moderated;
    EXPECT_EQ(post_needs_approval(u, a), c.held);
  }
}

TEST(PostMessage, HeldPostsWaitForTheSysop) {
  MsgBoard b;
  // Must be set before the area is copied out of the config below; the copy is what both calls are
  // given.
  b.config.groups[0].area[0].moderated = "LEVEL 50";
  User poster = b.add_user("Poster", "secret1", 50);
  User sysop = b.add_user("Boss", "secret1", 95);
  User reader = b.add_user("Reader", "secret1", 50);
  Caller boss(b, sysop);
  Caller other(b, reader);
  const Area area = b.config.groups[0].area[0];
  Msg m = new_local_message(b.state(), poster, area, "Reader", "hello", "body");
  Msg stored = post_message(b.state(), 3, area, m);
  // State 2 is held, 0 is live and 1 is deleted. A held post has a row already but is left out of
  // the area's count, which is still 0 below.
  EXPECT_EQ(msg_state(b.db, stored.id), 2);
  EXPECT_TRUE(b.logged("Poster posted in GENERAL (held for approval)"));
  EXPECT_EQ(boss.node_lines(),
            (std::vector<std::string>{
                "\x01h\x01yPoster posted in General chat; it waits for your approval (sysop menu V)."}));
  EXPECT_TRUE(other.node_lines().empty());  // not told, though addressed
  EXPECT_TRUE(b.queued_events().empty());
  EXPECT_EQ(area_counts(b.db, "GENERAL").first, 0);

  // The same post by a sysop is stored live.
  Msg s2 = post_message(b.state(), 3, area,
                        new_local_message(b.state(), sysop, area, "All", "hi", "body"));
  EXPECT_EQ(msg_state(b.db, s2.id), 0);
  EXPECT_TRUE(b.logged("Boss posted in GENERAL"));
}

TEST(PostMessage, LivePostsTellTheAddresseeAndAskForTheExport) {
  MsgBoard b;
  User poster = b.add_user("Poster", "secret1", 50);
  User reader = b.add_user("Reader", "secret1", 50);
  Caller p(b, poster);
  Caller r(b, reader);
  const Area general = b.config.groups[0].area[0];
  const Area fido = b.config.groups[1].area[0];

  // The addressee is matched in any case: "reader" finds the account Reader and fills in to_user,
  // which the notice goes by.
  Msg m = new_local_message(b.state(), poster, general, "reader", "hello", "body");
  EXPECT_EQ(m.to_user, reader.id);
  EXPECT_EQ(m.from_user, poster.id);
  EXPECT_EQ(m.origin, "local");
  EXPECT_EQ(m.date, now_unix());
  Msg stored = post_message(b.state(), 2, general, m);
  EXPECT_EQ(stored.num, 1);
  EXPECT_EQ(r.node_lines(),
            (std::vector<std::string>{"\x01n\x01h\x01yPoster left you a message in General chat."}));
  EXPECT_TRUE(b.queued_events().empty());
  EXPECT_TRUE(b.logged("Poster posted in GENERAL"));

  // To "All" (no such user) and to oneself: nobody is told.
  post_message(b.state(), 2, general, new_local_message(b.state(), poster, general, "All", "a", "b"));
  post_message(b.state(), 2, general,
               new_local_message(b.state(), poster, general, "Poster", "a", "b"));
  EXPECT_TRUE(p.node_lines().empty());
  // Empty although this caller was told of the first post: reading node_lines above took that line
  // away, so only new notices would show here.
  EXPECT_TRUE(r.node_lines().empty());

  post_message(b.state(), 2, fido, new_local_message(b.state(), poster, fido, "All", "a", "b"));
  EXPECT_EQ(b.queued_events(), (std::vector<std::string>{"export"}));
  const Msg row = *msg_by_num(b.db, "FIDO", 1);
  // The three flags are added up so that one query covers them; the sum is 0 while none is set,
  // and the post still counts as not yet exported.
  EXPECT_EQ(query_int(b.db, "SELECT ftn_exported + qwk_exported + imported FROM msgs WHERE id=" +
                                std::to_string(row.id)),
            0);
}

TEST(PostMessage, RepliesLinkAndMessageIdsStayUnique) {
  MsgBoard b;
  User poster = b.add_user("Poster", "secret1", 50);
  const Area general = b.config.groups[0].area[0];
  Server& srv = b.state();
  const std::string t = std::to_string(now_unix());

  const Msg first = post_message(srv, 1, general, new_local_message(srv, poster, general, "All", "a", "b"));
  // The leading 1 is the count of messages plus one, and the area code is written in lower case.
  EXPECT_EQ(first.msgid, "<1.general." + t + "@kestrove>");

  // Two posts built in the same second, before either is stored, get the
  // same number from the count; the store gives the second the next one.
  Msg x = new_local_message(srv, poster, general, "All", "x", "b", &first);
  Msg y = new_local_message(srv, poster, general, "All", "y", "b");
  EXPECT_EQ(x.msgid, y.msgid);
  EXPECT_EQ(x.reply_to, first.num);
  EXPECT_EQ(x.reply_msgid, first.msgid);
  const Msg sx = post_message(srv, 1, general, x);
  const Msg sy = post_message(srv, 1, general, y);
  EXPECT_EQ(sx.msgid, "<2.general." + t + "@kestrove>");
  // Both were built with number 2. x is stored as message 2 and keeps its ID; y becomes message 3,
  // and its ID moves along with it.
  EXPECT_EQ(sy.msgid, "<3.general." + t + "@kestrove>");

  // With the newest messages deleted the count is lower than the number
  // the store gives, and within the same second it would repeat an old
  // Message-ID: it is advanced past it.
  delete_msg(b.db, sy.id);
  delete_msg(b.db, sx.id);
  Msg z = new_local_message(srv, poster, general, "All", "z", "b");
  // One live message is left, so the count gives 2 again, the ID that the deleted x still holds.
  EXPECT_EQ(z.msgid, "<2.general." + t + "@kestrove>");
  const Msg sz = post_message(srv, 1, general, z);
  // Deleted rows keep their numbers: the highest is 3, so the store gives 4 and the ID follows.
  EXPECT_EQ(sz.num, 4);
  EXPECT_EQ(sz.msgid, "<4.general." + t + "@kestrove>");
  EXPECT_EQ(query_int(b.db, "SELECT COUNT(DISTINCT msgid) FROM msgs"), 4);
}

TEST(PostMessage, BadBodiesAreStoredWhole) {
  MsgBoard b;
  User poster = b.add_user("Poster", "secret1", 50);
  poster.restrict = "AB";
  const Area general = b.config.groups[0].area[0];
  // Lines are added until the unfiltered body has at least 65,536 bytes.
  std::string body;
  while (body.size() < 65536) body += "line with \x01r colour \x1b[2J and bell \x07\r\n";
  // Filtering comes before the message is built, and with A and B in the poster's letters it must
  // take out \x01, \x1b and \x07 alike.
  const std::string clean = filter_body_codes(poster, body);
  EXPECT_EQ(clean.find_first_of("\x01\x1b\x07"), std::string::npos);
  const Msg stored = post_message(b.state(), 1, general,
                                  new_local_message(b.state(), poster, general, "All", "big", clean));
  // Read back from the database instead of from the returned copy, so a body cut short on its way
  // into the table would show.
  EXPECT_EQ(msg_by_id(b.db, stored.id)->body, clean);
}

}  // namespace
