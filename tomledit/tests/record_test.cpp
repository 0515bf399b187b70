#include "tomledit/record.hpp"

#include <gtest/gtest.h>

namespace te = tomledit;

namespace {

enum class Kind { Dos, Native, Rlogin };

struct Inner {
  std::string title = "none";
  uint16_t port = 23;
};

struct Item {
  std::string code;
  std::string name;
  uint8_t level = 0;
  bool on = true;
  Kind kind = Kind::Dos;
  std::vector<std::string> tags;
  std::optional<uint32_t> limit;
  double rate = 1.0;
  std::map<std::string, std::string> cmds;
  std::string dir = "x";
  int64_t credits = 0;
};

struct Root {
  std::vector<Item> item;
  Inner inner;
};

const te::Record<Inner>& inner_record() {
  static const te::Record<Inner> r = te::Record<Inner>("Inner")
                                         .field("title", &Inner::title, te::text)
                                         .field("port", &Inner::port, te::u16);
  return r;
}

const te::Record<Item>& item_record() {
  static const te::Enumeration<Kind> kinds{
      {"dos", Kind::Dos}, {"native", Kind::Native}, {"rlogin", Kind::Rlogin}};
  static const te::Record<Item> r = te::Record<Item>("Item")
                                        .required("code", &Item::code, te::text)
                                        .required("name", &Item::name, te::text)
                                        .field("level", &Item::level, te::u8)
                                        .field("on", &Item::on, te::boolean)
                                        .field("kind", &Item::kind, kinds)
                                        .field("tags", &Item::tags, te::text_list)
                                        .field("limit", &Item::limit, te::optional_of(te::u32))
                                        .alias("max")
                                        .field("rate", &Item::rate, te::f64)
                                        .field("cmds", &Item::cmds, te::text_table)
                                        .field("dir", &Item::dir, te::path)
                                        .field("credits", &Item::credits, te::i64);
  return r;
}

const te::Record<Root>& root_record() {
  static const te::Record<Root> r = te::Record<Root>("Root")
                                        .field("item", &Root::item, te::record_list(item_record()))
                                        .field("inner", &Root::inner, te::ref(inner_record()));
  return r;
}

std::string read_error(const std::string& text) {
  try {
    te::read_document(text, root_record());
  } catch (const te::DocumentError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(RecordReader, ReportsTheFirstProblemWithItsPlace) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"wrong kind", "[[item]]\ncode = \"A\"\nname = \"B\"\nlevel = \"10\"\n",
       "TOML parse error at line 4, column 9\n"
       "  |\n"
       "4 | level = \"10\"\n"
       "  |         ^^^^\n"
       "invalid type: string \"10\", expected u8"},
      {"above the range", "[[item]]\ncode = \"A\"\nname = \"B\"\nlevel = 256\n",
       "TOML parse error at line 4, column 9\n  |\n4 | level = 256\n  |         ^^^\n"
       "invalid value: integer `256`, expected u8"},
      {"negative for unsigned", "inner = { port = -1 }\n",
       "TOML parse error at line 1, column 18\n  |\n1 | inner = { port = -1 }\n"
       "  |                  ^^\ninvalid value: integer `-1`, expected u16"},
      {"float for integer", "[[item]]\ncode = \"A\"\nname = \"B\"\nlevel = 10.0\n",
       "TOML parse error at line 4, column 9\n  |\n4 | level = 10.0\n  |         ^^^^\n"
       "invalid type: floating point `10.0`, expected u8"},
      {"float without a point", "[[item]]\ncode = \"A\"\nname = \"B\"\ncode2 = 1\non = 1e3\n",
       "TOML parse error at line 5, column 6\n  |\n5 | on = 1e3\n  |      ^^^\n"
       "invalid type: floating point `1000.0`, expected a boolean"},
      {"missing field marks the table", "[[item]]\ncode = \"A\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [[item]]\n  | ^^^^^^^^\n"
       "missing field `name`"},
      {"first required key is looked at first", "[[item]]\nlevel = 1\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [[item]]\n  | ^^^^^^^^\n"
       "missing field `code`"},
      {"first bad key in byte order wins", "[[item]]\non = 5\nlevel = \"x\"\ncode = \"A\"\nname = \"B\"\n",
       "TOML parse error at line 3, column 9\n  |\n3 | level = \"x\"\n  |         ^^^\n"
       "invalid type: string \"x\", expected u8"},
      {"two names for one field", "[[item]]\ncode = \"A\"\nname = \"B\"\nmax = 2\nlimit = 3\n",
       "TOML parse error at line 4, column 7\n  |\n4 | max = 2\n  |       ^\n"
       "duplicate field `limit`"},
      {"positional form too short", "item = [[\"A\"]]\n",
       "TOML parse error at line 1, column 9\n  |\n1 | item = [[\"A\"]]\n  |         ^^^^^\n"
       "invalid length 1, expected struct Item with 11 elements"},
      {"empty positional form", "item = [[]]\n",
       "TOML parse error at line 1, column 9\n  |\n1 | item = [[]]\n  |         ^^\n"
       "invalid length 0, expected struct Item with 11 elements"},
      {"unknown variant", "[[item]]\ncode = \"A\"\nname = \"B\"\nkind = \"DOS\"\n",
       "TOML parse error at line 4, column 8\n  |\n4 | kind = \"DOS\"\n  |        ^^^^^\n"
       "unknown variant `DOS`, expected one of `dos`, `native`, `rlogin`"},
      {"variant as a number", "[[item]]\ncode = \"A\"\nname = \"B\"\nkind = 1\n",
       "TOML parse error at line 4, column 8\n  |\n4 | kind = 1\n  |        ^\nwanted string or table"},
      {"variant as an empty table", "[[item]]\ncode = \"A\"\nname = \"B\"\nkind = {}\n",
       "TOML parse error at line 4, column 8\n  |\n4 | kind = {}\n  |        ^^\n"
       "expected table with exactly 1 entry, found empty table"},
      {"table where a list is wanted", "[item]\ncode = \"A\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [item]\n  | ^^^^^^\n"
       "invalid type: map, expected a sequence"},
      {"record given as a number", "inner = 5\n",
       "TOML parse error at line 1, column 9\n  |\n1 | inner = 5\n  |         ^\n"
       "invalid type: integer `5`, expected struct Inner"},
      {"number inside a list of texts", "[[item]]\ncode = \"A\"\nname = \"B\"\ntags = [\"a\", 7]\n",
       "TOML parse error at line 4, column 14\n  |\n4 | tags = [\"a\", 7]\n  |              ^\n"
       "invalid type: integer `7`, expected a string"},
      {"single text for a list", "[[item]]\ncode = \"A\"\nname = \"B\"\ntags = \"a\"\n",
       "TOML parse error at line 4, column 8\n  |\n4 | tags = \"a\"\n  |        ^^^\n"
       "invalid type: string \"a\", expected a sequence"},
      {"date-time where a text is wanted", "inner = { title = 1979-05-27 }\n",
       "TOML parse error at line 1, column 19\n  |\n1 | inner = { title = 1979-05-27 }\n"
       "  |                   ^^^^^^^^^^\ninvalid type: map, expected a string"},
      {"date-time where a record is wanted has none of its keys", "item = [1979-05-27T07:32:00Z]\n",
       "TOML parse error at line 1, column 9\n  |\n1 | item = [1979-05-27T07:32:00Z]\n"
       "  |         ^^^^^^^^^^^^^^^^^^^^\nmissing field `code`"},
      {"value of a text table", "[[item]]\ncode = \"A\"\nname = \"B\"\ncmds = { zip = \"t %f\", arj = 5 }\n",
       "TOML parse error at line 4, column 30\n  |\n4 | cmds = { zip = \"t %f\", arj = 5 }\n"
       "  |                              ^\ninvalid type: integer `5`, expected a string"},
      {"path as a boolean", "[[item]]\ncode = \"A\"\nname = \"B\"\ndir = true\n",
       "TOML parse error at line 4, column 7\n  |\n4 | dir = true\n  |       ^^^^\n"
       "invalid type: boolean `true`, expected path string"},
      {"quotes and controls in a found string", "inner = { port = \"a\\\"b\\n\\u0001\" }\n",
       "TOML parse error at line 1, column 18\n  |\n1 | inner = { port = \"a\\\"b\\n\\u0001\" }\n"
       "  |                  ^^^^^^^^^^^^^^\ninvalid type: string \"a\\\"b\\n\\u{1}\", expected u16"},
      {"a value over several lines is marked to the line end",
       "[[item]]\ncode = \"A\"\nname = [\n  \"x\"]\n",
       "TOML parse error at line 3, column 8\n  |\n3 | name = [\n  |        ^\n"
       "invalid type: sequence, expected a string"},
      {"wide gutter for long line numbers", "\n\n\n\n\n\n\n\n\ninner = { port = 70000 }\n",
       "TOML parse error at line 10, column 18\n   |\n10 | inner = { port = 70000 }\n"
       "   |                  ^^^^^\ninvalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.what;
}

TEST(RecordReader, SyntaxErrorsAreLocatedToo) {
  std::string msg = read_error("a = 1\na = 2\n");
  EXPECT_EQ(msg.rfind("TOML parse error at line 2, column ", 0), 0u) << msg;
  EXPECT_NE(msg.find("\n2 | a = 2\n"), std::string::npos) << msg;
  msg = read_error("[inner]\nport = \n");
  EXPECT_EQ(msg.rfind("TOML parse error at line 2", 0), 0u) << msg;
}

TEST(RecordReader, FillsDefaultsSkipsUnknownKeysAndReadsEveryForm) {
  const std::string text =
      "stray = 1\n"
      "[inner]\nport = 2000\nPort = 1\n"
      "[[item]]\ncode = \"A\"\nname = \"First\"\nLevel = 3\nbogus = { deep = [1, 2] }\n"
      "[[item]]\ncode = \"B\"\nname = \"Second\"\nkind = { native = {} }\ntags = []\n"
      "max = 9\nrate = 2\ncmds = { zip = \"unzip -t %f\", arj = \"arj t %f\" }\n"
      "credits = -100\n"
      "[[item.unknown]]\nx = 1\n";
  Root r = te::read_document(text, root_record());
  EXPECT_EQ(r.inner.title, "none");
  EXPECT_EQ(r.inner.port, 2000);
  ASSERT_EQ(r.item.size(), 2u);
  EXPECT_EQ(r.item[0].code, "A");
  EXPECT_EQ(r.item[0].level, 0);
  EXPECT_TRUE(r.item[0].on);
  EXPECT_EQ(r.item[0].kind, Kind::Dos);
  EXPECT_FALSE(r.item[0].limit.has_value());
  EXPECT_EQ(r.item[1].kind, Kind::Native);
  EXPECT_EQ(r.item[1].limit, 9u);
  EXPECT_DOUBLE_EQ(r.item[1].rate, 2.0);
  EXPECT_EQ(r.item[1].credits, -100);
  ASSERT_EQ(r.item[1].cmds.size(), 2u);
  EXPECT_EQ(r.item[1].cmds.begin()->first, "arj");  // held in key order

  // The positional form: elements in declared order, the rest at defaults,
  // elements past the last key ignored.
  Root p = te::read_document(
      "inner = [\"T\"]\nitem = [[\"A\", \"N\", 7, false, \"rlogin\", [\"t\"], 5, 0.5, {}, \"d\", 1, \"x\"]]\n",
      root_record());
  EXPECT_EQ(p.inner.title, "T");
  EXPECT_EQ(p.inner.port, 23);
  ASSERT_EQ(p.item.size(), 1u);
  EXPECT_EQ(p.item[0].level, 7);
  EXPECT_FALSE(p.item[0].on);
  EXPECT_EQ(p.item[0].kind, Kind::Rlogin);
  EXPECT_EQ(p.item[0].tags, std::vector<std::string>{"t"});
  EXPECT_EQ(p.item[0].dir, "d");

  Root empty = te::read_document("# only a comment\n", root_record());
  EXPECT_TRUE(empty.item.empty());
  EXPECT_EQ(empty.inner.port, 23);
}

// A skipped key is noted with the keys leading to it and its line, in the
// order the reader meets them (keys in byte order), a skipped table once
// with nothing under it; only the innermost notes take them.
TEST(RecordReader, NotesTheKeysItSkipsWhileAsked) {
  const std::string text =
      "stray = 1\n"
      "[inner]\nport = 2000\nPort = 1\n"
      "[[item]]\ncode = \"A\"\nname = \"First\"\nLevel = 3\nbogus = { deep = [1, 2] }\n"
      "[[item]]\ncode = \"B\"\nname = \"Second\"\nmax = 9\n"
      "[[item.unknown]]\nx = 1\n";
  te::SkippedKeyNotes outer;
  {
    te::SkippedKeyNotes inner;
    (void)te::read_document(text, root_record());
    EXPECT_EQ(inner.keys(), (std::vector<te::SkippedKey>{
                                {"inner.Port", 4}, {"item.0.Level", 8}, {"item.0.bogus", 9}, {"item.1.unknown", 14},
                                {"stray", 1}}));
  }
  EXPECT_EQ(outer.keys(), std::vector<te::SkippedKey>{});
  (void)te::read_document("[inner]\ntitle = \"t\"\n\ntitel = \"u\"\n", root_record());
  EXPECT_EQ(outer.keys(), (std::vector<te::SkippedKey>{{"inner.titel", 4}}));
}

TEST(RecordReader, ProblemWithoutAPlaceNamesItsKeys) {
  const te::Record<Item>& items = item_record();
  // The top-level table of a document has no place of its own.
  toml::table root = te::parse_text("level = 1\n");
  try {
    items.read_root(root);
    FAIL();
  } catch (const te::RecordError& e) {
    EXPECT_FALSE(e.located());
    EXPECT_EQ(te::located_message(e, "level = 1\n"), "missing field `code`");
  }
  toml::source_region none{};
  EXPECT_EQ(te::located_message("invalid type: map, expected a string", none, "item.0.name", ""),
            "invalid type: map, expected a string\nin `item.0.name`");
  // Nodes made in memory carry no place either; the keys lead to the value.
  toml::table built{{"item", toml::array{toml::table{{"code", "A"}, {"name", 5}}}}};
  try {
    root_record().read_root(built);
    FAIL();
  } catch (const te::RecordError& e) {
    EXPECT_EQ(te::located_message(e, ""), "invalid type: integer `5`, expected a string\nin `item.0.name`");
  }
}

TEST(RecordReader, Utf8Check) {
  EXPECT_TRUE(te::is_utf8("plain \xE2\x96\xA0 text \xF0\x9F\x98\x80"));
  EXPECT_FALSE(te::is_utf8("\xFF"));
  EXPECT_FALSE(te::is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(te::is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(te::is_utf8("\xE2\x96"));          // cut short
  EXPECT_FALSE(te::is_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(RecordWriter, WritesWhatReadsBackTheSame) {
  Item in;
  in.code = "A\"b\\c";
  in.name = "tab\there \x01 ctl";
  in.level = 200;
  in.on = false;
  in.kind = Kind::Rlogin;
  in.tags = {"x", ""};
  in.limit = 7;
  in.rate = 0.1;
  in.cmds = {{"zip", "unzip -t %f"}, {"odd key", "v"}};
  in.dir = "C:\\doors";
  in.credits = -5;
  std::string text = "item = [" + item_record().write(in) + "]\n";
  Root back = te::read_document(text, root_record());
  ASSERT_EQ(back.item.size(), 1u) << text;
  const Item& out = back.item[0];
  EXPECT_EQ(out.code, in.code);
  EXPECT_EQ(out.name, in.name);
  EXPECT_EQ(out.level, in.level);
  EXPECT_EQ(out.on, in.on);
  EXPECT_EQ(out.kind, in.kind);
  EXPECT_EQ(out.tags, in.tags);
  EXPECT_EQ(out.limit, in.limit);
  EXPECT_EQ(out.rate, in.rate);
  EXPECT_EQ(out.cmds, in.cmds);
  EXPECT_EQ(out.dir, in.dir);
  EXPECT_EQ(out.credits, in.credits);
  // A value that is not set leaves its key out; whole floats keep a point.
  in.limit.reset();
  in.rate = 2;
  std::string body = item_record().write_body(in);
  EXPECT_EQ(body.find("limit"), std::string::npos) << body;
  EXPECT_NE(body.find("rate = 2.0\n"), std::string::npos) << body;
}
