// Posting and mail are one use case whichever way a caller writes: typed at
// the terminal, sent from the member site, or uploaded as an offline reply.
// Each way must leave the same row, the same activity-log lines and the same
// notices; a post the area's moderation holds is never live, not for one
// statement.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "qwk/packet.hpp"
#include "qwknet/qwknet.hpp"
#include "tests/support/msgs_support.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/sql.hpp"

namespace kestrove::testing {
namespace {

enum class Face { Terminal, Web, Qwk };
enum class Kind { Post, Mail };

const char* face_name(Face f) {
  switch (f) {
    case Face::Terminal: return "terminal";
    case Face::Web: return "web";
    case Face::Qwk: return "offline reply";
  }
  return "?";
}

// A board with the sysop (user 1) and the reader Bob on line, and the writer
// Ann; every state a message row takes is written down by a trigger, so a
// row that was live for one statement shows.
struct FaceBoard {
  explicit FaceBoard(int64_t credits_per_post = 0) {
    b.config.main.credits.enabled = credits_per_post > 0;
    b.config.main.credits.per_post = credits_per_post;
    b.config.groups[0].area[1].moderated = "LEVEL 10";  // CHAT holds Ann's posts
    sysop = b.add_user("Sysop", "secret1", 99);
    ann = b.add_user("Ann", "secret1", 50);
    bob = b.add_user("Bob", "secret1", 50);
    db_exec(db_lock(b.db).conn(),
            "CREATE TABLE row_states (id INTEGER, deleted INTEGER);"
            "CREATE TRIGGER row_born AFTER INSERT ON msgs BEGIN "
            "INSERT INTO row_states VALUES (NEW.id, NEW.deleted); END;"
            "CREATE TRIGGER row_changed AFTER UPDATE OF deleted ON msgs BEGIN "
            "INSERT INTO row_states VALUES (NEW.id, NEW.deleted); END;");
    boss.emplace(b, sysop);
    reader.emplace(b, bob);
  }
  ~FaceBoard() {
    site = {};
    member_sessions().with([](auto& t) { t.clear(); });
  }

  // Ann writes to Bob through the face: a post in the area (0 GENERAL, 1
  // CHAT) or a mail, of the subject and the lines given. What the face
  // showed comes back: the terminal's screen, the web's page, or the
  // offline upload's count ("posted 1" or "refused 1").
  std::string write(Face face, Kind kind, size_t area, const std::string& subject = "hello",
                    const std::vector<std::string>& lines = {"line one"}) {
    switch (face) {
      case Face::Terminal: {
        std::string typed;
        for (const std::string& l : lines) typed += l + "\r";
        std::vector<DialogStream::Step> steps;
        if (kind == Kind::Post) steps.push_back({"To: All", "\x08\x08\x08" "Bob\r"});
        steps.push_back({"Subject: ", subject + "\r"});
        steps.push_back({"help", typed + "/S\r"});
        Caller k(b, ann, std::move(steps));
        k.s().term.ansi = false;
        msg_state(k.s()).group = 0;
        msg_state(k.s()).area = area;
        try {
          if (kind == Kind::Post) {
            k.run(post_in_area(k.s()));
          } else {
            const std::optional<std::string> to = std::string("Bob");
            k.run(send_email(k.s(), to));
          }
        } catch (const std::exception& e) {
          // A failed store ends the dialogue with the database's error.
          return k.seen() + "\nfailed: " + e.what();
        }
        return k.seen();
      }
      case Face::Web: {
        site = web_router(b.server);
        const std::string cookie = web_login();
        const std::string code = b.config.groups[0].area[area].code;
        std::string body;
        for (const std::string& l : lines) body += (body.empty() ? "" : "%0D%0A") + url_encode(l);
        const std::string fields = "to=Bob&subject=" + url_encode(subject) + "&body=" + body;
        HttpResponse r = kind == Kind::Post ? web_send("/bbs/post", cookie, "a=" + code + "&" + fields)
                                            : web_send("/bbs/mail/send", cookie, fields);
        EXPECT_TRUE(r.status == 303u || r.status == 200u || r.status == 503u) << r.status << r.body;
        web_status = r.status;
        return r.body;
      }
      case Face::Qwk: {
        qwk::QwkMessage m;
        m.conference = kind == Kind::Mail ? 0 : uint16_t(area + 1);
        m.to = "Bob";
        m.from = "Ann";
        m.subject = subject;
        for (const std::string& l : lines) m.body += l + "\n";
        m.written.seconds = 1765000000;
        const std::string rep = qwk::rep_write("MYBBS", {m}, true, false, true);
        const RepImportReport r = import_offline_rep(b.state(), 4, b.config, "MYBBS", "Ann", rep);
        return fmt::format("posted {} refused {} warnings {}", r.posted, r.refused, r.warnings.size());
      }
    }
    return {};
  }

  std::string web_login() {
    HttpResponse r = web_send("/bbs/login", "", "alias=Ann&password=secret1");
    EXPECT_EQ(r.status, 303u);
    auto c = r.headers.get("Set-Cookie");
    std::string v = c ? std::string(*c) : "";
    log_mark = b.log_lines().size();  // the log-in's own lines are not the post's
    return v.substr(0, v.find(';'));
  }
  HttpResponse web_send(std::string path, const std::string& cookie, std::string body) {
    HttpRequest req;
    req.method = "POST";
    req.path = std::move(path);
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    req.body = std::move(body);
    req.peer = {"203.0.113.5", 40000};
    HttpResponse r = run_fake(b.time, b.io, site.router.dispatch(site.state, testing::from_site(req)));
    b.io.restart();
    return r;
  }

  // The stored rows as the readers see them; the packet brings its own
  // date and Message-ID, and each face ends a body its own way.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    DbGuard g(b.db);
    Stmt st(g,
            "SELECT area, from_name, from_user, to_name, to_user, to_net, subject, rtrim(body, char(13,10,32)), "
            "private, deleted, origin, (SELECT group_concat(deleted, ' ') FROM row_states WHERE row_states.id=msgs.id) "
            "FROM msgs ORDER BY id");
    while (st.step())
      out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|private {}|deleted {}|{}|states {}", st.text(0), st.text(1),
                                st.int64(2), st.text(3), st.int64(4), st.text(5), st.text(6), st.text(7),
                                st.int64(8), st.int64(9), st.text(10), st.text(11)));
    return out;
  }
  // The lines the post wrote; the web's own "web: " lines tell of the page.
  std::vector<std::string> log_lines() {
    std::vector<std::string> all = b.log_lines(), out;
    for (size_t i = log_mark; i < all.size(); ++i)
      if (!all[i].starts_with("web: ")) out.push_back(all[i]);
    return out;
  }

  MsgBoard b;
  User sysop, ann, bob;
  std::optional<Caller> boss, reader;
  WebSite site;
  size_t log_mark = 0;
  unsigned web_status = 0;
};

TEST(PostingFaces, EveryFaceLeavesTheSameRowLogAndNotices) {
  struct Case {
    const char* name;
    Kind kind;
    size_t area;
    std::string row;  // with Bob's id for {bob}
    std::vector<std::string> log;
    std::vector<std::string> to_bob;
    std::vector<std::string> to_sysop;
  };
  const std::vector<Case> cases = {
      {"a post to a reader", Kind::Post, 0,
       "GENERAL|Ann|2|Bob|3||hello|line one|private 0|deleted 0|local|states 0",
       {"Ann posted in GENERAL"},
       {"\x01n\x01h\x01yAnn left you a message in General chat."},
       {}},
      {"a moderated post", Kind::Post, 1,
       "CHAT|Ann|2|Bob|3||hello|line one|private 0|deleted 2|local|states 2",
       {"Ann posted in CHAT (held for approval)"},
       {},
       {"\x01h\x01yAnn posted in Chit chat; it waits for your approval (sysop menu V)."}},
      {"a mail", Kind::Mail, 0,
       "MAIL|Ann|2|Bob|3||hello|line one|private 1|deleted 0|local|states 0",
       {},
       {"\x01n\x01h\x01yAnn sent you mail."},
       {}},
  };
  for (const Case& c : cases) {
    for (Face face : {Face::Terminal, Face::Web, Face::Qwk}) {
      SCOPED_TRACE(std::string(c.name) + " from the " + face_name(face));
      FaceBoard fb;
      ASSERT_EQ(fb.sysop.id, 1);
      ASSERT_EQ(fb.ann.id, 2);
      ASSERT_EQ(fb.bob.id, 3);
      fb.log_mark = fb.b.log_lines().size();
      const std::string shown = fb.write(face, c.kind, c.area);
      if (face == Face::Qwk) {
        EXPECT_EQ(shown, "posted 1 refused 0 warnings 0");
      }
      EXPECT_EQ(fb.rows(), std::vector<std::string>{c.row});
      EXPECT_EQ(fb.log_lines(), c.log);
      EXPECT_EQ(fb.reader->node_lines(), c.to_bob);
      EXPECT_EQ(fb.boss->node_lines(), c.to_sysop);
    }
  }
}

TEST(PostingFaces, EveryFaceRefusesAlike) {
  // The post's and the mail's own checks refuse for every face: nothing is
  // stored, logged or told, and the writer sees why (the offline upload
  // counts the reply refused). An offline reply's subject meets the
  // subject can-list too.
  std::vector<std::string> too_long(850, std::string(76, 'x'));  // 66,298 bytes stored
  struct Case {
    const char* name;
    Kind kind;
    std::string restrict;  // Ann's restriction letters
    std::string subject;
    std::vector<std::string> lines;
    std::string want;      // shown at the terminal and on the page
  };
  const std::vector<Case> cases = {
      {"a post with a filtered subject", Kind::Post, "", "Cheap: BUY NOW", {"line one"},
       "That subject isn't allowed here."},
      {"a mail with a filtered subject", Kind::Mail, "", "buy now!", {"line one"}, "That subject isn't allowed here."},
      {"a post past the length limit", Kind::Post, "", "hello", too_long, "That message is too long."},
      {"a mail past the length limit", Kind::Mail, "", "hello", too_long, "That mail is too long."},
      {"a post without the right", Kind::Post, "P", "hello", {"line one"}, "Posting is switched off for your account."},
      {"a mail without the right", Kind::Mail, "E", "hello", {"line one"}, "You can't send mail to them."},
      {"a guest's mail", Kind::Mail, "G", "hello", {"line one"}, "Mail is not available to guests."},
  };
  for (const Case& c : cases) {
    for (Face face : {Face::Terminal, Face::Web, Face::Qwk}) {
      SCOPED_TRACE(std::string(c.name) + " from the " + face_name(face));
      FaceBoard fb;
      std::filesystem::create_directories(text_dir(fb.b.config));
      std::ofstream(text_dir(fb.b.config) / "subject.can") << "*buy now*\n";
      const std::string letters = "UPDATE users SET restrict_='" + c.restrict + "' WHERE id=2";
      db_exec(db_lock(fb.b.db).conn(), letters.c_str());
      fb.ann = *user_by_id(fb.b.db, fb.ann.id);
      fb.log_mark = fb.b.log_lines().size();
      const std::string shown = fb.write(face, c.kind, 0, c.subject, c.lines);
      if (face == Face::Qwk) {
        EXPECT_EQ(shown, "posted 0 refused 1 warnings 0");
      } else {
        EXPECT_NE(shown.find(c.want), std::string::npos) << shown.substr(shown.size() > 2000 ? shown.size() - 2000 : 0);
      }
      EXPECT_TRUE(fb.rows().empty());
      EXPECT_TRUE(fb.log_lines().empty()) << fb.log_lines().front();
      EXPECT_TRUE(fb.reader->node_lines().empty());
    }
  }
}

TEST(PostingFaces, APostAndItsCountsAreStoredTogetherOrNotAtAll) {
  // Every road that stores a post or mail, with the writer's row refusing
  // its update (as a full disk refuses the second write) and without: the
  // message and the counts it raises are both kept or neither. A post
  // earns the 5 credits the settings give; a held post and an offline
  // reply count without credits; mail written here counts nothing, and
  // an offline reply's mail counts as a post.
  struct Case {
    const char* name;
    Kind kind;
    size_t area;
    int64_t posts, credits;  // what the write adds when the row takes it
  };
  const Case cases[] = {
      {"a post", Kind::Post, 0, 1, 5},
      {"a held post", Kind::Post, 1, 1, 0},
      {"a mail", Kind::Mail, 0, 0, 0},
  };
  for (const Case& c : cases) {
    for (Face face : {Face::Terminal, Face::Web, Face::Qwk}) {
      for (bool refused : {false, true}) {
        SCOPED_TRACE(fmt::format("{} from the {}{}", c.name, face_name(face), refused ? ", the count refused" : ""));
        FaceBoard fb(5);
        if (refused)
          db_exec(db_lock(fb.b.db).conn(),
                  "CREATE TRIGGER count_refused BEFORE UPDATE OF posts ON users BEGIN "
                  "SELECT RAISE(ABORT, 'disk full'); END;");
        const std::string shown = fb.write(face, c.kind, c.area, "kept subject", {"kept line"});
        const int64_t posts = face == Face::Qwk ? 1 : c.posts;
        const int64_t credits = face == Face::Qwk ? 0 : c.credits;
        const bool counts = posts > 0;
        const bool kept = !(refused && counts);
        EXPECT_EQ(fb.rows().size(), kept ? 1u : 0u);
        const User ann = *user_by_id(fb.b.db, fb.ann.id);
        EXPECT_EQ(ann.posts, kept ? posts : 0);
        EXPECT_EQ(ann.credits, kept ? credits : 0);
        if (face == Face::Web) {
          // A failed store says so by its status, with the form as typed.
          // (a held post is answered with the note that it waits)
          EXPECT_EQ(fb.web_status, !kept ? 503u : c.area == 1 ? 200u : 303u);
          if (!kept) {
            EXPECT_NE(shown.find("could not be saved"), std::string::npos) << shown;
            EXPECT_NE(shown.find("kept subject"), std::string::npos);
            EXPECT_NE(shown.find("kept line"), std::string::npos);
          }
        }
        if (face == Face::Terminal && !kept) {
          EXPECT_NE(shown.find("failed: "), std::string::npos);
          EXPECT_EQ(shown.find("Posted in"), std::string::npos);
          EXPECT_EQ(shown.find("Mail sent"), std::string::npos);
        }
        if (face == Face::Qwk) {
          EXPECT_EQ(shown, kept ? "posted 1 refused 0 warnings 0" : "posted 0 refused 0 warnings 1");
        }
        // Nobody is told of a message that is not there.
        EXPECT_EQ(fb.reader->node_lines().empty(), !kept || c.area == 1);
      }
    }
  }
}

TEST(PostingFaces, TheChecksOfADraftComeInOrderAndItsFieldsAreFitted) {
  FaceBoard fb;
  std::filesystem::create_directories(text_dir(fb.b.config));
  std::ofstream(text_dir(fb.b.config) / "subject.can") << "*buy now*\n";
  Area open = fb.b.config.groups[0].area[0];
  Area closed = open;
  closed.post_level = 60;
  const std::string big(65536, 'x');
  struct Case {
    const char* what;
    const Area* area;
    std::string to, subject, body;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"rights first, whatever else is wrong", &closed, "", "", std::string(65537, 'x'),
       "You can't post in this area."},
      {"too long before the subject", &open, "", "", big + "x", "That message is too long."},
      {"65,536 bytes pass", &open, "", "s", big, std::nullopt},
      {"blank subject before an empty body", &open, "Bo", "  \x01 ", "   ", "Give the message a subject."},
      {"listed subject", &open, "", "Cheap: BUY NOW", "hi", "That subject isn't allowed here."},
      {"empty body", &open, "", "s", "\r\n  \r\n", "The message is empty."},
      {"only lines for programs", &open, "", "s", "\x01MSGID: 1:2/3 ab\r\nSEEN-BY: 1/2", "The message is empty."},
  };
  const AccessCtx ctx = access_ctx_outside(fb.ann, "local");
  for (const Case& k : cases) {
    const Posted p = post_local_message(fb.b.state(), 1, ctx, *k.area, Draft{k.to, k.subject, k.body, {}, {}, std::nullopt});
    EXPECT_EQ(p.refusal, k.refusal) << k.what;
  }
  // The mail's texts name a mail.
  const MailRecipient bob{"Bob", "", fb.bob.id};
  EXPECT_EQ(send_mail(fb.b.state(), fb.ann, bob, Draft{"", "s", big + "x", {}, {}, std::nullopt}).refusal, "That mail is too long.");
  EXPECT_EQ(send_mail(fb.b.state(), fb.ann, bob, Draft{"", "s", " \r\n", {}, {}, std::nullopt}).refusal, "The mail is empty.");
  EXPECT_EQ(send_mail(fb.b.state(), fb.ann, bob, Draft{"", "BUY NOW", "hi", {}, {}, std::nullopt}).refusal,
            "That subject isn't allowed here.");

  // Fitted: the ends' white space and control characters off, at most 36
  // and 70 characters; no addressee is All.
  const Posted all = post_local_message(fb.b.state(), 1, ctx, open, Draft{" \x01 ", std::string(80, 's'), "hi", {}, {}, std::nullopt});
  ASSERT_FALSE(all.refusal);
  EXPECT_EQ(all.stored.to_name, "All");
  EXPECT_EQ(all.stored.subject, std::string(70, 's'));
  const Posted cut = post_local_message(fb.b.state(), 1, ctx, open, Draft{std::string(40, 't'), " s ", "hi", {}, {}, std::nullopt});
  EXPECT_EQ(cut.stored.to_name, std::string(36, 't'));
  EXPECT_EQ(cut.stored.subject, "s");
}

TEST(PostingFaces, APostIsNotNewToItsPoster) {
  for (Face face : {Face::Terminal, Face::Web, Face::Qwk}) {
    SCOPED_TRACE(face_name(face));
    FaceBoard fb;
    fb.write(face, Kind::Post, 0);
    const int64_t num = query_int(fb.b.db, "SELECT MAX(num) FROM msgs WHERE area='GENERAL'");
    EXPECT_EQ(get_lastread(fb.b.db, fb.ann.id, "GENERAL"), num);
    EXPECT_EQ(count_new_msgs(fb.b.db, "GENERAL", get_lastread(fb.b.db, fb.ann.id, "GENERAL")), 0);
    // Everyone else still finds it new.
    EXPECT_EQ(get_lastread(fb.b.db, fb.bob.id, "GENERAL"), 0);
  }
  {
    // With an older post left unread the poster's pointer stays, so that
    // one is still new to them (and so is their own, after it).
    FaceBoard fb;
    fb.write(Face::Terminal, Kind::Post, 0);
    set_lastread(fb.b.db, fb.ann.id, "GENERAL", 0);
    fb.write(Face::Web, Kind::Post, 0);
    EXPECT_EQ(get_lastread(fb.b.db, fb.ann.id, "GENERAL"), 0);
  }
}

TEST(PostingFaces, AHeldPostIsInsertedHeld) {
  // Whatever stops the process, at no point is there a live row of a post
  // the area holds: the insert itself carries the hold.
  FaceBoard fb;
  const Area chat = fb.b.config.groups[0].area[1];
  const Posted p = post_local_message(fb.b.state(), 1, access_ctx_outside(fb.ann, "local"), chat,
                                      Draft{"All", "held", "body", {}, {}, std::nullopt});
  ASSERT_FALSE(p.refusal);
  EXPECT_TRUE(p.stored.deleted);
  EXPECT_EQ(query_text(fb.b.db, "SELECT group_concat(deleted, ' ') FROM row_states"), "2");
  // A sysop's post there is live from its insert on.
  const Posted live = post_local_message(fb.b.state(), 1, access_ctx_outside(fb.sysop, "local"), chat,
                                         Draft{"All", "mine", "body", {}, {}, std::nullopt});
  EXPECT_FALSE(live.stored.deleted);
  EXPECT_EQ(query_text(fb.b.db, "SELECT group_concat(deleted, ' ') FROM row_states"), "2 0");
}

TEST(PostingFaces, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    std::string letters;
    Kind kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"posting switched off", "P", Kind::Post, "Posting is switched off for your account."},
      {"mail to users switched off", "E", Kind::Mail, "You can't send mail to them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaceBoard fb;
    User ann = fb.ann;
    ann.restrict = c.letters;
    const Area general = fb.b.config.groups[0].area[0];
    const Draft d{"Bob", "hello", "body", {}, {}, {}};
    const std::optional<std::string> refusal =
        c.kind == Kind::Post
            ? post_local_message(fb.b.state(), 1, access_ctx_outside(ann, "local"), general, d).refusal
            : send_mail(fb.b.state(), ann, MailRecipient{"Bob", "", fb.bob.id}, d).refusal;
    EXPECT_EQ(refusal, c.want);
    EXPECT_TRUE(fb.rows().empty());
    EXPECT_TRUE(fb.reader->node_lines().empty());
  }
}

}  // namespace
}  // namespace kestrove::testing
