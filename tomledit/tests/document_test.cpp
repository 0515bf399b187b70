#include "tomledit/document.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "canonical.hpp"

namespace te = tomledit;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> corpus(const char* folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(TOMLEDIT_TEST_DATA) / folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RoundTrip, EveryCorpusFileRendersByteForByteAndReadsLikeTomlPlusPlus) {
  auto files = corpus("roundtrip");
  ASSERT_GE(files.size(), 15u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::string text = canonical::read_file(f);
    te::Document doc = te::Document::parse(text);
    EXPECT_EQ(doc.render(), text);
    // The values we read are the values toml++ reads.
    toml::table ref = toml::parse(text);
    EXPECT_EQ(canonical::of(doc.root()), canonical::of(ref));
    // A copy renders the same (the model copies deeply).
    te::Document copy = doc;
    EXPECT_EQ(copy.render(), text);
  }
}

TEST(RoundTrip, NewLinesFollowTheDocumentsLineEnd) {
  te::Document crlf = te::Document::parse("[a]\r\nx = 1\r\n");
  crlf.root().get_table("a")->insert("y", 2);
  crlf.root().insert("b", te::Table());
  EXPECT_EQ(crlf.render(), "[a]\r\nx = 1\r\ny = 2\r\n\r\n[b]\r\n");

  te::Document lf = te::Document::parse("x = 1");
  lf.root().insert("y", 2);
  EXPECT_EQ(lf.render(), "x = 1\ny = 2\n");
}

TEST(Invalid, EveryCorpusFileIsRefusedWithItsLineAndColumn) {
  auto files = corpus("invalid");
  ASSERT_GE(files.size(), 40u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::string text = canonical::read_file(f);
    const size_t expected_line = std::stoul(text.substr(std::string("# error at line ").size()));
    EXPECT_THROW(toml::parse(text), toml::parse_error) << "toml++ accepts it: the fixture is wrong";
    try {
      te::Document::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const te::ParseError& e) {
      EXPECT_EQ(e.line(), expected_line) << e.what();
      EXPECT_GE(e.column(), 1u);
      std::string head = "TOML parse error at line " + std::to_string(e.line()) + ", column " + std::to_string(e.column());
      EXPECT_EQ(std::string(e.what()).substr(0, head.size()), head);
      EXPECT_NE(std::string(e.what()).find(e.problem()), std::string::npos);
    }
  }
}

TEST(Invalid, MessageShowsTheLineAndACaretUnderTheProblem) {
  try {
    te::Document::parse("a = 1\nb = \"x\\q\"\n");
    FAIL();
  } catch (const te::ParseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "TOML parse error at line 2, column 7\n"
              "  |\n"
              "2 | b = \"x\\q\"\n"
              "  |       ^\n"
              "invalid escape sequence");
  }
}

TEST(Invalid, DeepNestingIsRefusedNotACrash) {
  std::string deep = "a = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  EXPECT_THROW(te::Document::parse(deep), te::ParseError);
  std::string ok = "a = " + std::string(100, '[') + std::string(100, ']') + "\n";
  EXPECT_EQ(te::Document::parse(ok).render(), ok);
}

// ---- Edits -----------------------------------------------------------------------

struct EditCase {
  const char* name;
  std::string input;
  std::function<void(te::Document&)> edit;
  std::string expected;
  // What toml++ must read back from the edited text.
  std::function<void(const toml::table&)> check;
};

TEST(Edits, ChangeOnlyWhatTheyTouchAndReadBackAsIntended) {
  const std::vector<EditCase> cases = {
      {"a key added to the top table goes before the first header",
       "a = 1\n\n[t]\nx = 1\n",
       [](te::Document& d) { d.root().insert("b", "two"); },
       "a = 1\nb = \"two\"\n\n[t]\nx = 1\n",
       [](const toml::table& t) { EXPECT_EQ(t["b"].value<std::string>(), "two"); }},
      {"a key added to a table goes before the next table's comment lines",
       "[a]\nx = 1\n\n# about b\n[b]\ny = 2\n",
       [](te::Document& d) { d.root().get_table("a")->insert("z", true); },
       "[a]\nx = 1\nz = true\n\n# about b\n[b]\ny = 2\n",
       [](const toml::table& t) { EXPECT_EQ(t["a"]["z"].value<bool>(), true); }},
      {"a key added to the last table goes before the file's closing comments",
       "[a]\nx = 1\n# the end\n",
       [](te::Document& d) { d.root().get_table("a")->insert("y", 2); },
       "[a]\nx = 1\ny = 2\n# the end\n",
       [](const toml::table& t) { EXPECT_EQ(t["a"]["y"].value<int64_t>(), 2); }},
      {"a key added after a last line without a line end",
       "[a]\nx = 1",
       [](te::Document& d) { d.root().get_table("a")->insert("y", 2); },
       "[a]\nx = 1\ny = 2\n",
       [](const toml::table& t) { EXPECT_EQ(t["a"]["y"].value<int64_t>(), 2); }},
      {"a removed key takes its comment lines with it",
       "# about a\na = 1\n# about b\nb = 2  # b's own\nc = 3\n",
       [](te::Document& d) { EXPECT_TRUE(d.root().remove("b")); },
       "# about a\na = 1\nc = 3\n",
       [](const toml::table& t) { EXPECT_FALSE(t.contains("b")); }},
      {"a removed table takes its header, its lines and its sub-tables",
       "[a]\nx = 1\n\n[b]\ny = 2\n\n[b.c]\nz = 3\n\n[d]\nw = 4\n",
       [](te::Document& d) { d.root().remove("b"); },
       "[a]\nx = 1\n\n[d]\nw = 4\n",
       [](const toml::table& t) { EXPECT_FALSE(t.contains("b")); }},
      {"a key removed as nothing writes nothing",
       "a = 1\nb = 2\n",
       [](te::Document& d) { d.root()["a"] = te::Item(); },
       "b = 2\n",
       [](const toml::table& t) { EXPECT_FALSE(t.contains("a")); }},
      {"a key added to a dotted table follows that table's last line",
       "fruit.name = \"apple\"\nother = 1\nfruit.colour = \"red\"\nlast = 2\n",
       [](te::Document& d) { d.root().get_table("fruit")->insert("size", 3); },
       "fruit.name = \"apple\"\nother = 1\nfruit.colour = \"red\"\nfruit.size = 3\nlast = 2\n",
       [](const toml::table& t) { EXPECT_EQ(t["fruit"]["size"].value<int64_t>(), 3); }},
      {"an implicit table that gets a key gets its header",
       "[a.b]\nx = 1\n",
       [](te::Document& d) { d.root().get_table("a")->insert("y", 2); },
       "[a]\ny = 2\n[a.b]\nx = 1\n",
       [](const toml::table& t) {
         EXPECT_EQ(t["a"]["y"].value<int64_t>(), 2);
         EXPECT_EQ(t["a"]["b"]["x"].value<int64_t>(), 1);
       }},
      {"a new table is written after the table before it",
       "[a]\nx = 1\n\n[a.sub]\ny = 2\n\n[c]\nz = 3\n",
       [](te::Document& d) { d.root().get_table("a")->insert("new", te::Table()); },
       "[a]\nx = 1\n\n[a.sub]\ny = 2\n\n[a.new]\n\n[c]\nz = 3\n",
       [](const toml::table& t) { EXPECT_TRUE(t["a"]["new"].is_table()); }},
      {"a new element of an array of tables follows the last one and its sub-tables",
       "[[hub]]\nname = \"a\"\n[[hub.conf]]\nn = 1\n\n[other]\nx = 1\n",
       [](te::Document& d) {
         te::Table t;
         t.insert("name", "b");
         d.root().get_array_of_tables("hub")->push_back(std::move(t));
       },
       "[[hub]]\nname = \"a\"\n[[hub.conf]]\nn = 1\n\n[[hub]]\nname = \"b\"\n\n[other]\nx = 1\n",
       [](const toml::table& t) {
         EXPECT_EQ(t["hub"][1]["name"].value<std::string>(), "b");
         EXPECT_EQ(t["hub"][0]["conf"][0]["n"].value<int64_t>(), 1);
       }},
      {"an element of an array of tables removed with its lines",
       "[[v]]\nname = \"a\"\n\n[[v]]\nname = \"b\"\n\n[[v]]\nname = \"c\"\n",
       [](te::Document& d) { d.root().get_array_of_tables("v")->erase(1); },
       "[[v]]\nname = \"a\"\n\n[[v]]\nname = \"c\"\n",
       [](const toml::table& t) { EXPECT_EQ(t["v"][1]["name"].value<std::string>(), "c"); }},
      {"a value pushed onto a multi-line array is laid out like the others",
       "steps = [\n    \"a\",   # first\n    \"b\",\n]\nlist = [\n  1,\n  2\n]\nflat = [1, 2]\n",
       [](te::Document& d) {
         d.root().get_value("steps")->as_array()->push_back("c");
         d.root().get_value("list")->as_array()->push_back(3);
         d.root().get_value("flat")->as_array()->push_back(3);
       },
       "steps = [\n    \"a\",   # first\n    \"b\",\n    \"c\",\n]\nlist = [\n  1,\n  2,\n  3\n]\nflat = [1, 2, 3]\n",
       [](const toml::table& t) {
         EXPECT_EQ(t["steps"][2].value<std::string>(), "c");
         EXPECT_EQ(t["list"].as_array()->size(), 3u);
       }},
      {"array elements removed from either end keep the layout",
       "a = [1, 2, 3]\nb = [\n  1,\n  2\n]\n",
       [](te::Document& d) {
         d.root().get_value("a")->as_array()->erase(0);
         d.root().get_value("b")->as_array()->erase(1);
       },
       "a = [2, 3]\nb = [\n  1\n]\n",
       [](const toml::table& t) { EXPECT_EQ(t["a"][0].value<int64_t>(), 2); }},
      {"keys added to and changed in inline tables",
       "p = { x = 1, y = 2 }\nq = {a=1}\n",
       [](te::Document& d) {
         d.root().get_value("p")->as_inline_table()->insert("z", 3);
         d.root().get_value("p")->as_inline_table()->insert("x", 10);
         d.root().get_value("q")->as_inline_table()->insert("b", 2);
       },
       "p = { x = 10, y = 2, z = 3 }\nq = {a=1, b = 2}\n",
       [](const toml::table& t) {
         EXPECT_EQ(t["p"]["x"].value<int64_t>(), 10);
         EXPECT_EQ(t["p"]["z"].value<int64_t>(), 3);
       }},
      {"new values of every kind in their default form",
       "",
       [](te::Document& d) {
         auto& r = d.root();
         r.insert("text", "say \"hi\" \\ C:\\dos\n\ttab\x01");
         r.insert("whole", -42);
         r.insert("decimal", 1.0);
         r.insert("tiny", 1.5e-10);
         r.insert("on", false);
         te::Datetime dt;
         dt.date = te::Date{2024, 3, 5};
         dt.time = te::Time{14, 22, 7, 500000000};
         dt.offset = te::Offset{false, -90};
         r.insert("when", dt);
         r.insert("list", te::Array{1, "two", 3.5});
         te::InlineTable it;
         it.insert("k", "v");
         it.insert("n", 1);
         r.insert("inline", it);
         r.insert("empty_inline", te::InlineTable());
         r.insert("needs quotes", 1);
         r.insert("", 2);
       },
       "text = \"say \\\"hi\\\" \\\\ C:\\\\dos\\n\\ttab\\u0001\"\nwhole = -42\ndecimal = 1.0\ntiny = 1.5e-10\n"
       "on = false\nwhen = 2024-03-05T14:22:07.5-01:30\nlist = [1, \"two\", 3.5]\n"
       "inline = { k = \"v\", n = 1 }\nempty_inline = {}\n\"needs quotes\" = 1\n\"\" = 2\n",
       [](const toml::table& t) {
         EXPECT_EQ(t["text"].value<std::string>(), "say \"hi\" \\ C:\\dos\n\ttab\x01");
         EXPECT_EQ(t["decimal"].value<double>(), 1.0);
         EXPECT_EQ(t["when"].as_date_time()->get().offset->minutes, -90);
         EXPECT_EQ(t["needs quotes"].value<int64_t>(), 1);
         EXPECT_EQ(t[""].value<int64_t>(), 2);
       }},
      {"a value replaced by insert keeps the key's comment lines but not the old comment",
       "# the name\nname = \"Old\"  # old\n",
       [](te::Document& d) { d.root().insert("name", "New"); },
       "# the name\nname = \"New\"\n",
       [](const toml::table& t) { EXPECT_EQ(t["name"].value<std::string>(), "New"); }},
      {"a header written with spaces keeps them; a renamed path gets the default form",
       "[ a . b ]\nx = 1\n[ c ]\ny = 2\n",
       [](te::Document& d) {
         auto c = d.root().take("c");
         d.root().insert("d", std::move(*c));
       },
       "[ a . b ]\nx = 1\n[d]\ny = 2\n",
       [](const toml::table& t) { EXPECT_EQ(t["d"]["y"].value<int64_t>(), 2); }},
      {"a document made from nothing",
       "",
       [](te::Document& d) {
         d.set_leading("# made here\n\n");
         d.root().insert("a", 1);
         te::Table node;
         node.insert("id", "X");
         d.root().insert("node", std::move(node));
         te::ArrayOfTables hubs;
         hubs.push_back(te::Table());
         hubs[0].insert("name", "h");
         d.root().insert("hub", std::move(hubs));
       },
       "# made here\n\na = 1\n\n[node]\nid = \"X\"\n\n[[hub]]\nname = \"h\"\n",
       [](const toml::table& t) { EXPECT_EQ(t["hub"][0]["name"].value<std::string>(), "h"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    te::Document doc = te::Document::parse(c.input);
    c.edit(doc);
    std::string out = doc.render();
    EXPECT_EQ(out, c.expected);
    toml::table reread;
    ASSERT_NO_THROW(reread = toml::parse(out)) << out;
    c.check(reread);
    // What we write, we read back the same way.
    EXPECT_EQ(te::Document::parse(out).render(), out);
    EXPECT_EQ(canonical::of(te::Document::parse(out).root()), canonical::of(reread));
  }
}

TEST(Edits, LookupsTreatNothingAsMissing) {
  te::Document doc = te::Document::parse("a = 1\n[t]\n");
  doc.root()["a"] = te::Item();
  EXPECT_EQ(doc.root().get("a"), nullptr);
  EXPECT_FALSE(doc.root().contains("a"));
  EXPECT_NE(doc.root().entry("a"), nullptr);
  EXPECT_EQ(doc.root().size(), 1u);
  EXPECT_EQ(doc.root().get_value("t"), nullptr);
  EXPECT_NE(doc.root().get_table("t"), nullptr);
  EXPECT_EQ(doc.root().get_array_of_tables("t"), nullptr);
  EXPECT_FALSE(doc.root().remove("missing"));
}

TEST(Values, KeepHowTheyWereWrittenAndKnowTheirValue) {
  te::Document doc = te::Document::parse(
      "h = 0xFF\nb = 0b101\nu = 1_000\nf = 6.5e+2\ns = 'lit\\n'\nm = \"\"\"\\\n  joined\"\"\"\n"
      "d = 1979-05-27 07:32:00.25Z\nt = 07:32:00\n");
  const auto& r = doc.root();
  EXPECT_EQ(r.get_value("h")->as_integer(), 255);
  EXPECT_EQ(r.get_value("h")->repr(), "0xFF");
  EXPECT_EQ(r.get_value("b")->as_integer(), 5);
  EXPECT_EQ(r.get_value("u")->as_integer(), 1000);
  EXPECT_EQ(r.get_value("f")->as_float(), 650.0);
  EXPECT_EQ(*r.get_value("s")->as_string(), "lit\\n");
  EXPECT_EQ(*r.get_value("m")->as_string(), "joined");
  const te::Datetime* d = r.get_value("d")->as_datetime();
  ASSERT_TRUE(d && d->date && d->time && d->offset);
  EXPECT_EQ(d->time->nanosecond, 250000000u);
  EXPECT_TRUE(d->offset->utc_z);
  EXPECT_EQ(d->to_string(), "1979-05-27T07:32:00.25Z");
  EXPECT_FALSE(r.get_value("t")->as_datetime()->date);
  EXPECT_EQ(r.get_value("t")->as_string(), nullptr);
}

}  // namespace
