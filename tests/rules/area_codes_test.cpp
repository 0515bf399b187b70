// An area's code in any case: each way a message comes in spells the area
// as its source does (a packet's AREA line, a QWK conference, the
// settings), each way one is read spells it another way, and all of them
// meet the same rows, stored under the one upper-case code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "db/msgpages.hpp"
#include "db/msgs.hpp"
#include "db/qwk.hpp"
#include "ftn/message.hpp"
#include "ftn/packet.hpp"
#include "ftn/scan.hpp"
#include "rules/access.hpp"
#include "rules/ftn/ftnglue.hpp"
#include "rules/msgs/msgbase.hpp"
#include "rules/qwk/qwkstore.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/msgs_support.hpp"

namespace kestrove::testing {
namespace {

// One board whose first area carries an echo tag and a QWK hub at once, so a single area can be
// fed by packets, QWK and local posts and then scanned for both exports. The helpers share serial,
// which only rises within a test, and stored_ids reads the rows by plain SQL, apart from the
// functions being checked.
struct AreaCodes : ::testing::Test {
  MsgBoard b;
  ftn::FtnConfig ftn;
  User ann;
  int serial = 0;

  void SetUp() override {
    Area& general = b.config.groups[0].area[0];
    general.code = "General";  // as a sysop may write it in areas.toml
    general.ftn_network = "fidonet";
    general.ftn_tag = "GENERAL";
    general.qwk_hub = "hub1";
    ftn.inbound = b.dir / "in";
    ftn.secure_inbound = b.dir / "secure";
    ftn.outbound = b.dir / "out";
    ftn.temp = b.dir / "temp";
    ftn::NetworkConfig n;
    n.name = "fidonet";
    n.address = ftn::parse_ftn_address("2:250/100");
    ftn.network.push_back(n);
    ftn::LinkConfig l;
    l.network = "fidonet";
    l.address = ftn::parse_ftn_address("2:250/1");
    ftn.link.push_back(l);
    std::filesystem::create_directories(ftn.inbound);
    ann = b.add_user("Ann", "secret99");
  }

  // Sends one echomail the whole way in: a packet from the link is written to the inbound folder
  // and the folder is tossed. The area line goes in as the caller spelled it, and the exact report
  // text shows that it was neither a dupe nor a bad area.
  void toss(const std::string& area_line) {
    ftn::FtnPacket p;
    p.header = ftn::new_packet_header(ftn.link[0].address, ftn.network[0].address, "");
    ftn::FtnMessage m;
    m.area = area_line;
    m.from = "Joe";
    m.to = "All";
    m.subject = "tossed";
    m.text = "from afar\r";
    m.orig = ftn.link[0].address;
    // A new serial gives each message its own MSGID, so a second toss isn't counted as a dupe; the
    // same number then names the packet file, as in 1.pkt.
    m.kludges = {"MSGID: 2:250/1 " + std::to_string(++serial)};
    // The current time keeps the expected "0 too old" true whenever the test runs.
    m.date = ftn::ftn_format_date(ftn::local_date_time_now());
    p.messages = {m};
    ftn::ftn_write_packet_file(ftn.inbound / (std::to_string(serial) + ".pkt"), p);
    EXPECT_EQ(netglue_ftn_toss(b.config, b.db, ftn).text,
              "tossed 1 echomail, 0 netmail, 0 dupes, 0 too old, bad areas []");
  }

  qwk::QwkMessage qwk_msg(const std::string& subject) {
    qwk::QwkMessage m;
    m.from = "Ann";
    m.to = "All";
    m.subject = subject + " " + std::to_string(++serial);
    m.body = "by QWK\n";
    // The time rises with serial, so no two messages share one: serial 3 gives 1765000003.
    m.written.seconds = 1765000000 + serial;
    return m;
  }

  // The live rows of the area, as the file holds them.
  std::vector<int64_t> stored_ids() {
    std::vector<int64_t> out;
    DbGuard g(b.db);
    Stmt st(g, "SELECT id FROM msgs WHERE area='GENERAL' AND deleted=0 ORDER BY num");
    while (st.step()) out.push_back(st.int64(0));
    return out;
  }
};

std::vector<int64_t> ids_of(const std::vector<Msg>& msgs) {
  std::vector<int64_t> out;
  for (const Msg& m : msgs) out.push_back(m.id);
  return out;
}

// The rows are not cleared between the ways in, so each round checks a longer list than the last:
// the readers must return the older rows and the new one alike, under four spellings. The export
// checks at the end rely on that whole set.
TEST_F(AreaCodes, EveryWayInAndEveryWayOutMeetTheSameMessages) {
  const Area& general = b.config.groups[0].area[0];
  struct Way {
    const char* name;
    std::function<void()> store;
  };
  const std::vector<Way> ways_in = {
      {"toss of AREA:general", [&] { toss("general"); }},
      {"toss of AREA:GENERAL", [&] { toss("GENERAL"); }},
      {"QWK hub message in conference area gEnErAl",
       [&] { EXPECT_EQ(store_network_msg(b.config, b.db, "gEnErAl", qwk_msg("hub"), Hub{"hub1"}),
                       qwk::StoreOutcome::Stored); }},
      {"QWK reply to conference area general",
       [&] { EXPECT_EQ(store_network_msg(b.config, b.db, "general", qwk_msg("reply"), OfflineReply{"Ann", &b.state(), 1}),
                       qwk::StoreOutcome::Stored); }},
      {"local post in the area coded General",
       [&] {
         Draft d;
         d.to_name = "All";
         d.subject = "posted";
         d.body = "written here\r\n";
         EXPECT_FALSE(post_local_message(b.state(), 1, access_ctx_outside(ann, "telnet"), general, d).refusal);
       }},
      {"import as general",
       [&] {
         Msg m = make_msg("general", "imported");
         // An origin other than "local" keeps this row out of the export scans checked below.
         m.origin = "ftn:fidonet";
         import_msgs(b.db, {m});
       }},
  };
  const char* spellings[] = {"general", "General", "GENERAL", "gENERAL"};
  for (const Way& in : ways_in) {
    SCOPED_TRACE(in.name);
    in.store();
    const std::vector<int64_t> want = stored_ids();
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM msgs WHERE area<>'GENERAL'"), 0);
    // The highest number in the whole table can serve as the area's own, because the check above
    // has shown that no row lies under another code.
    const int64_t top = query_int(b.db, "SELECT MAX(num) FROM msgs");
    const int64_t size = int64_t(want.size());
    for (const char* code : spellings) {
      SCOPED_TRACE(code);
      EXPECT_EQ(ids_of(msgs_after(b.db, code, 0, 1000)), want);
      // msgs_before returns the newest first, so its ids are turned round before they are compared
      // with want, which runs by ascending number.
      std::vector<int64_t> back = ids_of(msgs_before(b.db, code, INT64_MAX, 1000));
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, want);
      EXPECT_EQ(ids_of(live_msgs_page(b.db, code, 0, 1000)), want);
      EXPECT_EQ(ids_of(search_area_msgs(b.db, code, "", 1000)), want);
      std::vector<int64_t> window;
      for (const ThreadKey& k : area_thread_window(b.db, code, 1, 0, 1000).keys) window.push_back(k.id);
      EXPECT_EQ(window, want);
      EXPECT_EQ(area_thread_window(b.db, code, 1, 0, 1000).total, size);
      std::vector<int64_t> by_num;
      // A number that can't be found under this spelling is skipped, which leaves by_num shorter
      // than want and so fails the comparison.
      for (const Msg& m : msgs_after(b.db, "GENERAL", 0, 1000))
        if (auto one = msg_by_num(b.db, code, m.num)) by_num.push_back(one->id);
      EXPECT_EQ(by_num, want);
      EXPECT_EQ(area_counts(b.db, code), std::make_pair(size, top));
      EXPECT_EQ(count_new_msgs(b.db, code, 0), size);
      EXPECT_EQ(live_msgs_below(b.db, code, INT64_MAX), size);
      EXPECT_EQ(last_num_before(b.db, code, INT64_MAX), top);
      EXPECT_TRUE(msgid_exists(b.db, code, msg_by_id(b.db, want.back())->msgid));
    }
    for (const Msg& m : msgs_after(b.db, "general", 0, 1000)) EXPECT_EQ(m.area, "GENERAL");
  }
  // The export scans: the local ones (the post and the caller's reply), to
  // the area's echo tag and to the hub, whatever the spelling asked.
  const std::vector<int64_t> local = [&] {
    std::vector<int64_t> out;
    for (const Msg& m : msgs_after(b.db, "GENERAL", 0, 1000))
      if (m.origin == "local") out.push_back(m.id);
    return out;
  }();
  // Only the post and the offline reply count as local; the tosses, the hub message and the import
  // carry other origins. An empty list here would let the export comparisons below pass with
  // nothing to export.
  ASSERT_EQ(local.size(), 2u);
  MsgBaseStore store(b.config, b.db, ftn);
  std::vector<int64_t> to_echo;
  for (const ftn::OutboundMessage& o : store.collect_unexported()) {
    EXPECT_EQ(o.tag, "GENERAL");
    to_echo.push_back(o.id);
  }
  EXPECT_EQ(to_echo, local);
  for (const char* code : spellings) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ids_of(qwk_unsent_local(b.db, "hub1", code)), local);
    EXPECT_EQ(ids_of(unexported_msgs(b.db, code, "qwk")), local);
  }
  // The store takes a shared config, so it gets a copy; a change to b.config after this would not
  // reach it.
  MsgBaseQwkStore hub(std::make_shared<const Config>(b.config), b.db);
  EXPECT_EQ(hub.unexported_local("hub1", "general").size(), local.size());
  // Marked sent under one spelling, none is left under another.
  EXPECT_EQ(qwk_mark_sent_upto(b.db, "hub1", "gENERAL", INT64_MAX), 2);
  EXPECT_TRUE(qwk_unsent_local(b.db, "hub1", "General").empty());
}

}  // namespace
}  // namespace kestrove::testing
