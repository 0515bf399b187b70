#include "tomledit/helpers.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace te = tomledit;

namespace {

TEST(SetKeepDecor, KeepsTheSpacesAndCommentOfTheLine) {
  te::Document doc = te::Document::parse("# above\nname = \"Old\"   # the board's name\nport = 21\n");
  te::toml_set_keep_decor(doc.root(), "name", "New");
  EXPECT_EQ(doc.render(), "# above\nname = \"New\"   # the board's name\nport = 21\n");
}

TEST(SetKeepDecor, MissingKeyIsAddedLastInTheDefaultForm) {
  te::Document doc = te::Document::parse("a = 1   # one\n\n[t]\n");
  te::toml_set_keep_decor(doc.root(), "b", "x");
  te::toml_set_keep_decor(*doc.root().get_table("t"), "list", te::Array{1, 2});
  EXPECT_EQ(doc.render(), "a = 1   # one\nb = \"x\"\n\n[t]\nlist = [1, 2]\n");
}

TEST(SetKeepDecor, KeyHoldingNothingIsAddedAtTheEnd) {
  te::Document doc = te::Document::parse("a = 1 # a\nb = 2\n");
  doc.root()["a"] = te::Item();
  te::toml_set_keep_decor(doc.root(), "a", 5);
  EXPECT_EQ(doc.render(), "b = 2\na = 5\n");
}

TEST(SetKeepDecor, TableOrArrayOfTablesIsReplacedInPlace) {
  te::Document doc = te::Document::parse("a = 1\n[t]\nx = 1\n[[u]]\ny = 1\n");
  te::toml_set_keep_decor(doc.root(), "t", "flat");
  te::toml_set_keep_decor(doc.root(), "u", te::InlineTable());
  EXPECT_EQ(doc.render(), "a = 1\nt = \"flat\"\nu = {}\n");
  toml::table t = toml::parse(doc.render());
  EXPECT_EQ(t["t"].value<std::string>(), "flat");
}

TEST(SetKeepDecor, ValuesOfEveryKindReadBack) {
  te::Document doc = te::Document::parse("[bbs]\nname = \"x\" # n\nlogon = [] # steps\n");
  te::Table& bbs = *doc.root().get_table("bbs");
  te::toml_set_keep_decor(bbs, "name", "Say \"hi\"\\");
  te::toml_set_keep_decor(bbs, "logon", te::Array{"a", "b"});
  te::toml_set_keep_decor(bbs, "nodes", 8);
  EXPECT_EQ(doc.render(), "[bbs]\nname = \"Say \\\"hi\\\"\\\\\" # n\nlogon = [\"a\", \"b\"] # steps\nnodes = 8\n");
  toml::table t = toml::parse(doc.render());
  EXPECT_EQ(t["bbs"]["name"].value<std::string>(), "Say \"hi\"\\");
  EXPECT_EQ(t["bbs"]["logon"][1].value<std::string>(), "b");
}

TEST(ValueText, TextAndWholeNumbersOnly) {
  te::Document doc = te::Document::parse(
      "port = 21\nhost = \"example\"\nenabled = true\nneg = -5\nhex = 0x10\nf = 1.5\n[t]\n[[a]]\n");
  const te::Table& r = doc.root();
  EXPECT_EQ(te::toml_value_text(r, "port"), "21");
  EXPECT_EQ(te::toml_value_text(r, "host"), "example");
  EXPECT_EQ(te::toml_value_text(r, "enabled"), "");
  EXPECT_EQ(te::toml_value_text(r, "neg"), "-5");
  EXPECT_EQ(te::toml_value_text(r, "hex"), "16");
  EXPECT_EQ(te::toml_value_text(r, "f"), "");
  EXPECT_EQ(te::toml_value_text(r, "t"), "");
  EXPECT_EQ(te::toml_value_text(r, "a"), "");
  EXPECT_EQ(te::toml_value_text(r, "missing"), "");
}

TEST(TableAtPath, CreateAddsAnEmptyHeaderTableAtTheEnd) {
  const std::string text = "[bbs]\nname = \"x\"\n\n[servers]\ntelnet = \"\"\n";
  te::Document doc = te::Document::parse(text);
  EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().key("gazette"), false), nullptr);
  EXPECT_EQ(doc.render(), text);
  te::Table* g = te::toml_table_at_path(doc.root(), te::KeyPath().key("gazette"), true);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->empty());
  EXPECT_EQ(doc.root().entries().back().key.name(), "gazette");
  EXPECT_EQ(doc.render(), text + "\n[gazette]\n");
  // Asking again finds the same table and makes nothing.
  EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().key("gazette"), true), g);
  EXPECT_EQ(doc.render(), text + "\n[gazette]\n");
}

TEST(TableAtPath, WalksArraysOfTablesButNeverMakesElements) {
  te::Document doc = te::Document::parse(
      "[[group]]\nname = \"a\"\n[[group]]\nname = \"b\"\n[[group]]\nname = \"c\"\n[[group.area]]\ncode = \"X\"\n");
  auto area = te::toml_table_at_path(doc.root(), te::KeyPath().key("group").index(2).key("area").index(0), false);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(te::toml_value_text(*area, "code"), "X");
  const std::string before = doc.render();
  for (bool create : {false, true}) {
    EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().key("group").index(5), create), nullptr);
    EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().key("nothing").index(0), create), nullptr);
    EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().index(0), create), nullptr);
    EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().key("group").index(0).index(0), create), nullptr);
  }
  EXPECT_EQ(doc.render(), before);
  EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath(), false), &doc.root());
}

TEST(TableAtPath, PlainValueOrArrayWhereATableIsExpectedGivesNothing) {
  const std::string text = "bbs = \"flat\"\n[[hub]]\n";
  te::Document doc = te::Document::parse(text);
  for (bool create : {false, true}) {
    EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().key("bbs"), create), nullptr);
    EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().key("bbs").key("x"), create), nullptr);
    EXPECT_EQ(te::toml_table_at_path(doc.root(), te::KeyPath().key("hub"), create), nullptr);
    EXPECT_EQ(te::toml_array_at_path(doc.root(), te::KeyPath().key("bbs"), create), nullptr);
  }
  EXPECT_EQ(doc.render(), text);
}

TEST(TableAtPath, MakesEveryMissingTableOnTheWay) {
  te::Document doc = te::Document::parse("a = 1\n");
  te::Table* t = te::toml_table_at_path(doc.root(), te::KeyPath().key("x").key("y"), true);
  ASSERT_NE(t, nullptr);
  t->insert("k", "v");
  EXPECT_EQ(doc.render(), "a = 1\n\n[x]\n\n[x.y]\nk = \"v\"\n");
  EXPECT_EQ(toml::parse(doc.render())["x"]["y"]["k"].value<std::string>(), "v");
}

TEST(ArrayAtPath, EmptyArrayWritesNothingUntilATableIsAdded) {
  te::Document doc = te::Document::parse("");
  EXPECT_EQ(te::toml_array_at_path(doc.root(), te::KeyPath().key("hub"), false), nullptr);
  te::ArrayOfTables* hubs = te::toml_array_at_path(doc.root(), te::KeyPath().key("hub"), true);
  ASSERT_NE(hubs, nullptr);
  EXPECT_TRUE(hubs->empty());
  EXPECT_EQ(doc.render(), "");
  hubs->push_back(te::Table()).insert("name", "VERT");
  EXPECT_EQ(doc.render(), "[[hub]]\nname = \"VERT\"\n");
  EXPECT_EQ(te::toml_array_at_path(doc.root(), te::KeyPath(), true), nullptr);
  EXPECT_EQ(te::toml_array_at_path(doc.root(), te::KeyPath().key("hub").index(0), true), nullptr);
}

TEST(ArrayAtPath, FindsNestedArraysAndMakesTheirTables) {
  te::Document doc = te::Document::parse("[[group]]\nname = \"g\"\n");
  auto areas = te::toml_array_at_path(doc.root(), te::KeyPath().key("group").index(0).key("area"), true);
  ASSERT_NE(areas, nullptr);
  areas->push_back(te::Table()).insert("code", "GENERAL");
  auto links = te::toml_array_at_path(doc.root(), te::KeyPath().key("network").key("link"), true);
  ASSERT_NE(links, nullptr);
  EXPECT_EQ(doc.render(), "[[group]]\nname = \"g\"\n\n[[group.area]]\ncode = \"GENERAL\"\n\n[network]\n");
}

TEST(NumberTables, MovedHubIsWrittenFirstWithItsOwnConferences) {
  te::Document doc = te::Document::parse(
      "# hubs\n[node]\nid = \"ME\"\n\n"
      "[[hub]]\nname = \"one\"\n[[hub.conference]]\nnumber = 1\n\n"
      "[[hub]]\nname = \"two\"\n[[hub.conference]]\nnumber = 2\n[[hub.conference]]\nnumber = 3\n\n"
      "[[hub]]\nname = \"three\"\n");
  te::ArrayOfTables* hubs = te::toml_array_at_path(doc.root(), te::KeyPath().key("hub"), false);
  ASSERT_NE(hubs, nullptr);
  hubs->move(1, 0);
  te::toml_number_tables(doc);
  EXPECT_EQ(doc.render(),
            "# hubs\n[node]\nid = \"ME\"\n\n"
            "[[hub]]\nname = \"two\"\n[[hub.conference]]\nnumber = 2\n[[hub.conference]]\nnumber = 3\n\n"
            "[[hub]]\nname = \"one\"\n[[hub.conference]]\nnumber = 1\n\n"
            "[[hub]]\nname = \"three\"\n");
  toml::table t = toml::parse(doc.render());
  EXPECT_EQ(t["hub"][0]["name"].value<std::string>(), "two");
  EXPECT_EQ(t["hub"][0]["conference"][1]["number"].value<int64_t>(), 3);
  EXPECT_EQ(t["hub"][1]["conference"][0]["number"].value<int64_t>(), 1);
}

TEST(NumberTables, ListsTablesDepthFirstAndSkipsDottedOnes) {
  te::Document doc = te::Document::parse("[b.x]\nq = 1\n[a]\np.r = 1\n[a.s]\n[b]\n");
  te::toml_number_tables(doc);
  EXPECT_EQ(doc.root().position(), 0u);
  EXPECT_EQ(doc.root().get_table("b")->position(), 1u);
  EXPECT_EQ(doc.root().get_table("b")->get_table("x")->position(), 2u);
  EXPECT_EQ(doc.root().get_table("a")->position(), 3u);
  EXPECT_FALSE(doc.root().get_table("a")->get_table("p")->position());
  EXPECT_EQ(doc.root().get_table("a")->get_table("s")->position(), 4u);
  EXPECT_EQ(doc.render(), "[b]\n[b.x]\nq = 1\n[a]\np.r = 1\n[a.s]\n");
}

TEST(NumberTables, UntouchedFileInWrittenOrderStaysTheSame) {
  const std::string text = "a = 1\n\n[x]\ny = 2\n\n[[z]]\nw = 3\n[z.v]\n\n[[z]]\n";
  te::Document doc = te::Document::parse(text);
  te::toml_number_tables(doc);
  EXPECT_EQ(doc.render(), text);
}

}  // namespace
