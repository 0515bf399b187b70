/*
 * Covers the stored BBS list: rows are saved and found by name, then loaded as a list from which
 * repeated systems have been removed. Two kinds of key decide what counts as the same system, one
 * from the name and one from the first service's host and port. The table tests go through the
 * database, while the key and duplicate tests work on rows built in memory.
 */
#include <gtest/gtest.h>

#include "rules/bbslist/bbslist_list.hpp"
#include "tests/support/db_fixture.hpp"
#include "db/sql.hpp"

namespace kestrove {
namespace {

using testing::DbTest;
using testing::query_int;
using testing::query_text;

StoredEntry row(std::string name, std::string by = "", int64_t updated = 0, bool local = false,
                std::vector<Service> services = {}) {
  StoredEntry s;
  s.entry.name = std::move(name);
  s.entry.services = std::move(services);
  s.created_by = std::move(by);
  s.updated_on = updated;
  s.local = local;
  return s;
}

std::vector<std::string> names(const std::vector<StoredEntry>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.entry.name);
  return out;
}

class BbsListTable : public DbTest {};

TEST_F(BbsListTable, EmptyTableLoadsEmpty) {
  EXPECT_TRUE(load_bbs_list(db).empty());
  // Loading creates the table when it is not there yet, so a caller needs no separate setup step.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='bbslist'"), 1);
}

TEST_F(BbsListTable, StoreMatchesNameIgnoringAsciiCase) {
  store_bbslist_entry(db, row("Acme", "al", 10));
  StoredEntry upd = row("ACME", "bo", 20, true);
  upd.entry.location = "there";
  store_bbslist_entry(db, upd);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM bbslist"), 1);
  // The row keeps its first spelling in the name column, while entry, poster, date and local flag
  // are all replaced.
  EXPECT_EQ(query_text(db, "SELECT name FROM bbslist"), "Acme");
  auto found = find_bbslist_entry(db, "acme");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry.location, "there");
  EXPECT_EQ(found->created_by, "bo");
  EXPECT_EQ(found->updated_on, 20);
  EXPECT_TRUE(found->local);
}

TEST_F(BbsListTable, UnreadableRowIsFoundEmptyButNotListed) {
  ensure_bbslist_table(db);
  {
    // The inner block ends the guard's lifetime before the lookups below use the same database.
    DbGuard g(db);
    db_exec(g.conn(),
            "INSERT INTO bbslist VALUES ('Broken','not json','a','b',1,1,0);"
            "INSERT INTO bbslist VALUES ('Five','{\"name\":\"Five\"}','a','b',1,1,5);");
  }
  auto found = find_bbslist_entry(db, "Broken");
  ASSERT_TRUE(found);
  // The row must still be found by name even though its JSON cannot be read; it comes back with an
  // empty entry, and only the list leaves it out.
  EXPECT_EQ(found->entry, Entry{});
  auto list = load_bbs_list(db);
  EXPECT_EQ(names(list), std::vector<std::string>{"Five"});
  // The column holds 5 here, not 1, and still reads as local.
  EXPECT_TRUE(list[0].local);
}

TEST(BbsListKeys, NameKeyTable) {
  // A trailing " bbs" goes before a leading "the ". That is why "The BBS" ends as "the": once the
  // end is cut, no blank follows "the" any more.
  const std::pair<const char*, const char*> cases[] = {
      {"The Cave BBS", "cave"}, {"cave", "cave"},    {"The BBS", "the"},
      {"Thebbs", "thebbs"},     {"bbs", "bbs"},      {"  ÅRE bbs ", "åre"},
      {"THE  Cave", "cave"},  // trimmed again after "the " goes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bbslist_name_key(in), out) << in;
}

TEST(BbsListKeys, HostKeyTable) {
  // The protocol is not part of the key; it only supplies the port when that is 0. Telnet without
  // a port and TELNET on 23 therefore give the same key.
  EXPECT_EQ(bbslist_host_key({"telnet", "10.0.0.5", 0, ""}), "10.0.0.5:23");
  EXPECT_EQ(bbslist_host_key({"TELNET", "10.0.0.5", 23, ""}), "10.0.0.5:23");
  EXPECT_EQ(bbslist_host_key({"ssh", "10.0.0.5", 0, ""}), "10.0.0.5:22");
  EXPECT_EQ(bbslist_host_key({"raw", "10.0.0.5", 0, ""}), "10.0.0.5:0");
  EXPECT_EQ(bbslist_host_key({"ssh", "Host.EXAMPLE", 0, ""}), "host.example:22");
}

TEST(BbsListDedup, LocalThenNewestWinsThenSortedByLowerName) {
  // Same name key, posters differing only in case: the local row wins.
  auto out = sort_and_dedup_bbs_list({row("The Cave BBS", "Al", 5), row("cave", "al", 1, true)});
  EXPECT_EQ(names(out), std::vector<std::string>{"cave"});
  // Neither local: the newer one wins.
  out = sort_and_dedup_bbs_list({row("The Cave BBS", "Al", 5), row("cave", "al", 1)});
  EXPECT_EQ(names(out), std::vector<std::string>{"The Cave BBS"});
  // Different posters both stay.
  out = sort_and_dedup_bbs_list({row("cave", "Al", 5), row("cave", "Bo", 1)});
  EXPECT_EQ(out.size(), 2u);
  // The same first host drops the older; only the first service counts.
  Service a{"telnet", "10.0.0.5", 0, ""}, b{"TELNET", "10.0.0.5", 23, ""};
  Service other{"ssh", "x", 0, ""};
  out = sort_and_dedup_bbs_list({row("One", "", 5, false, {a}), row("Two", "", 9, false, {b})});
  EXPECT_EQ(names(out), std::vector<std::string>{"Two"});
  out = sort_and_dedup_bbs_list(
      {row("One", "", 5, false, {other, a}), row("Two", "", 9, false, {Service{"ssh", "y", 0, ""}, b})});
  EXPECT_EQ(out.size(), 2u);
  // Rows without services do not count as sharing a host, so three remain although their poster is
  // the same. The row with no name is left out.
  out = sort_and_dedup_bbs_list({row("beta"), row("Alpha"), row("gamma"), row("")});
  EXPECT_EQ(names(out), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

}  // namespace
}  // namespace kestrove
