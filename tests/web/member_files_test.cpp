// The member's file section through the site's router on fake time: the
// area list, one area, the search, and downloads with their gate, costs,
// refusals, headers and the charge made once, only for a whole body; a
// resumed download's stretch and when it counts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "rules/files/fileareas.hpp"

#include "server/server.hpp"
#include "rules/msgs/msgbase.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/member_site.hpp"
#include "tests/support/term_support.hpp"
#include "web/member/helpers.hpp"
#include "web/member/mailpages.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "web/web.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

using testing::make_msg;
using testing::make_temp_dir;
using testing::query_int;
using testing::raw_exec;
using testing::run_fake;
namespace asio = boost::asio;

class MemberFilesTest : public testing::MemberSiteTest {
 protected:
  // The order counts: the settings file must be there before it is loaded, and the areas'
  // directories before the site starts with them.
  void SetUp() override {
    std::ofstream(dir / "kestrove.toml") << "[credits]\nenabled = true\nper_post = 5\n";
    Config c = load_config(dir);
    FileArea files;
    files.code = "FILES";
    // The angle brackets are there to show up unescaped if a page ever writes the name as it
    // stands.
    files.name = "Files <all>";
    files.description = "Everything";
    files.path = (dir / "files").string();
    // The other areas start as copies of the first, so a field not set again below keeps its
    // value, such as the description of HIGH.
    FileArea free_area = files;
    free_area.code = "FREE";
    free_area.name = "Free";
    free_area.description = "";
    free_area.path = (dir / "free").string();
    free_area.free = true;
    FileArea high = files;
    high.code = "HIGH";
    high.name = "High";
    high.path = (dir / "high").string();
    // Above the level 50 at which Bob asks for this area, so to him it must look as if it didn't
    // exist.
    high.download_level = 80;
    c.file_areas = {files, free_area, high};
    // The cost is rounded down: 2,500 bytes come to 2.5 and cost 2, and a file of 3 or 5 bytes
    // costs nothing.
    c.main.credits.per_download_byte = 0.001;
    // 2^40 bytes, far more than these tests send, so a refusal here comes from the letters, the
    // level or the credits and not from a ratio.
    c.main.credits.ratio_free_bytes = int64_t(1) << 40;
    std::filesystem::create_directories(dir / "files");
    std::filesystem::create_directories(dir / "free");
    std::filesystem::create_directories(dir / "high");
    start(std::move(c));
  }

  // Writes straight to the table, so the fixture's own copies of the users keep their old values.
  // Credits left out are set to 0, not kept. The letters are pasted into the SQL and must hold no
  // quote.
  void set_user(const User& u, const std::string& restrict, int level, int64_t credits = 0) {
    raw_exec(db.path(), "UPDATE users SET restrict_='" + restrict + "', level=" + std::to_string(level) +
                            ", credits=" + std::to_string(credits) + " WHERE id=" + std::to_string(u.id));
  }
  // The area is given as its directory's name, in small letters, not as its code.
  void put(const std::string& area, const std::string& name, size_t bytes, char fill = 'x') {
    std::ofstream(dir / area / name, std::ios::binary) << std::string(bytes, fill);
  }
  // The whole body of a streamed answer, then the end reported.
  static std::string drain(HttpResponse& r, bool finish = true) {
    std::string out;
    // A refusal or a plain page has no source, and its text is the answer.
    if (!r.source) return r.body;
    // An empty file skips the loop, and a source that ends early breaks out of it, so a short body
    // can't hang the test.
    while (out.size() < r.source->length()) {
      auto piece = r.source->next();
      if (!piece) break;
      EXPECT_LE(piece->size(), kFileChunk);
      out += *piece;
    }
    // The end is reported only if every promised byte came out. With finish false the body is read
    // but never reported, which leaves the download uncounted.
    if (finish && out.size() == r.source->length()) r.source->complete();
    return out;
  }
  int64_t downloads_of(const std::string& name) {
    return query_int(db, "SELECT downloads FROM files WHERE name='" + name + "'");
  }
};

TEST_F(MemberFilesTest, ListsAreasAndSearch) {
  put("files", "Archive.zip", 10);
  put("files", "notes.txt", 10);
  put("free", "only.bin", 3);
  // The description holds the word ZIP while the name notes.txt doesn't, so the search below can
  // find that file only by its description. FILES.BBS itself is not listed: the area still counts
  // 2 files.
  std::ofstream(dir / "files" / "FILES.BBS") << "notes.txt   About a ZIP tool\r\n";
  const std::string me = login("Mia", "pw-mia1");
  std::string page = get("/bbs/files", me);
  EXPECT_TRUE(has(page, "<tr><td><a href=\"/bbs/files/area?a=FILES\">Files &lt;all&gt;</a><br><span "
                        "class=\"muted\">Everything</span></td><td class=\"num\">2</td></tr>"))
      << page;
  EXPECT_TRUE(has(page, "<a href=\"/bbs/files/area?a=FREE\">Free</a> <span class=\"muted\">(free)</span><br><span "
                        "class=\"muted\"></span></td><td class=\"num\">1</td>"));
  EXPECT_FALSE(has(page, "HIGH"));
  // The code is taken in any letter case, while the links on the page carry it as configured,
  // FREE.
  page = get("/bbs/files/area?a=free", me);
  EXPECT_TRUE(has(page, "<h2>Free <span class=\"muted\">(1 files)</span></h2>"));
  EXPECT_TRUE(has(page, "/bbs/files/get?a=FREE&amp;f=only.bin"));
  // An area closed to the member and one that doesn't exist get the same words, so the answer
  // doesn't give away that HIGH is there.
  EXPECT_TRUE(has(get("/bbs/files/area?a=HIGH", me), "There is no such file area, or you can't use it."));
  EXPECT_TRUE(has(get("/bbs/files/area?a=NONE", me), "There is no such file area, or you can't use it."));
  EXPECT_EQ(send("GET", "/bbs/files/area", me).status, 400u);

  struct Search {
    const char* q;
    std::vector<const char*> found;
    const char* count;  // nullptr: no count line
  };
  // A plus in a query stands for a space, so "+++" is a blank search: it shows the form again
  // without a count, unlike a real search that finds nothing.
  const Search searches[] = {
      {"ZIP", {"Archive.zip", "notes.txt"}, "<p class=\"muted\">2 found.</p>"},
      {"nothing-like-it", {}, "<p class=\"muted\">0 found.</p>"},
      {"+++", {}, nullptr},
  };
  for (const Search& s : searches) {
    page = get(std::string("/bbs/files/search?q=") + s.q, me);
    for (const char* f : s.found) EXPECT_TRUE(has(page, std::string("f=") + f)) << s.q << f;
    if (s.count) EXPECT_TRUE(has(page, s.count)) << s.q;
    else EXPECT_FALSE(has(page, " found.</p>")) << s.q;
  }
  EXPECT_TRUE(has(get("/bbs/files/search?q=+++", me), "<input name=\"q\" value=\"\" required>"));
  // Full lower-casing: a capital with an accent finds its small letter.
  put("files", "\xc3\xa9t\xc3\xa9.txt", 1);
  // The query is ÉTÉ in percent-encoded UTF-8. The file was added after the earlier searches, so
  // the directory has to be looked at again.
  EXPECT_TRUE(has(get("/bbs/files/search?q=%C3%89T%C3%89", me), "1 found."));
}

// A file list that can't be read says so on every page that shows one,
// never "no files" or "0 found".
TEST_F(MemberFilesTest, AFileListThatCannotBeReadIsNotShownAsEmpty) {
  put("files", "Archive.zip", 10);
  const std::string me = login("Mia", "pw-mia1");
  // Shows that the list can be read before the table goes, so what follows is due to the missing
  // table alone.
  ASSERT_TRUE(has(get("/bbs/files/area?a=FILES", me), "(1 files)"));
  raw_exec(db.path(), "ALTER TABLE files RENAME TO files_gone");
  for (const char* path : {"/bbs/files", "/bbs/files/area?a=FILES", "/bbs/files/search?q=zip"}) {
    const std::string page = get(path, me);
    EXPECT_TRUE(has(page, "The file list could not be read just now")) << path << page;
    EXPECT_FALSE(has(page, "No files here yet.") || has(page, " found.</p>") || has(page, "class=\"num\">0<"))
        << path << page;
  }
}

TEST_F(MemberFilesTest, TheGateOverTheLetters) {
  put("files", "a.txt", 5);
  const std::string me = login("Mia", "pw-mia1");
  struct Case {
    const char* restrict;
    int level;
    bool section;   // the file section opens
    bool download;  // downloads allowed
  };
  // T closes the whole section and D only the downloads, and at level 95 neither has any effect.
  // The last row holds other letters, which must not touch the files at all.
  const Case cases[] = {
      {"", 50, true, true},       {"T", 50, false, false}, {"t", 95, true, true},   {"D", 50, true, false},
      {"d", 95, true, true},      {"TD", 95, true, true},  {"GKMESJ", 50, true, true},
  };
  for (const Case& c : cases) {
    // Plenty of credits, so a download that fails in this table was stopped by a letter and not by
    // its cost.
    set_user(mia, c.restrict, c.level, 1000);
    const std::string what = std::string(c.restrict) + "@" + std::to_string(c.level);
    for (const char* path : {"/bbs/files", "/bbs/files/area?a=FILES", "/bbs/files/search?q=a"})
      EXPECT_EQ(has(get(path, me), "The file section is switched off for your account."), !c.section) << what << path;
    HttpResponse r = send("GET", "/bbs/files/get?a=FILES&f=a.txt", me);
    // Only a real download carries a source; a refusal comes as a page.
    EXPECT_EQ(r.source != nullptr, c.download) << what;
    if (!c.section) EXPECT_TRUE(has(r.body, "The file section is switched off for your account.")) << what;
    else if (!c.download) {
      EXPECT_TRUE(has(r.body, "Downloads are switched off for your account.")) << what;
      const std::string area = get("/bbs/files/area?a=FILES", me);
      EXPECT_TRUE(has(area, "Downloads are switched off for your account.")) << what;
      // The list stays readable under D, but it must not offer links that would only be refused.
      EXPECT_FALSE(has(area, "/bbs/files/get?")) << what;
    }
    // Reads the body without reporting its end, so no row leaves a count or a charge for the next.
    drain(r, false);
  }
}

TEST_F(MemberFilesTest, DownloadsCostHeadersAndTheChargeMadeOnce) {
  put("files", "big.bin", 2500);
  put("files", "empty.bin", 0);
  put("free", "gift.bin", 2500);
  put("files", "R\xc3\xa9sum\xc3\xa9 final.txt", 3);
  put("files", "say \"hi\".txt", 3);
  put("files", "back\\slash.txt", 3);
  const std::string me = login("Bob", "pw-bob1");
  set_user(bob, "", 50, 1);

  // 2,500 bytes at 0.001 a byte cost 2; one credit is refused, nothing charged.
  HttpResponse r = send("GET", "/bbs/files/get?a=FILES&f=big.bin", me);
  EXPECT_FALSE(r.source);
  EXPECT_TRUE(has(r.body, "That needs 2 credits and you have 1.")) << r.body;
  EXPECT_EQ(user_by_id(db, bob.id)->credits, 1);

  set_user(bob, "", 50, 5);
  // Code and name are given in the wrong case on purpose. The answer's header must name the file
  // as it is on disk, big.bin.
  r = send("GET", "/bbs/files/get?a=files&f=BIG.BIN", me);
  ASSERT_TRUE(r.source);
  EXPECT_EQ(r.headers.get("Content-Type"), std::optional<std::string_view>("application/octet-stream"));
  EXPECT_EQ(r.headers.get("Content-Length"), std::optional<std::string_view>("2500"));
  EXPECT_EQ(r.headers.get("Cache-Control"), std::optional<std::string_view>("no-store"));
  EXPECT_EQ(r.headers.get("Content-Disposition"),
            std::optional<std::string_view>("attachment; filename=\"big.bin\"; filename*=UTF-8''big.bin"));
  // Nothing is recorded until the whole body is out.
  auto first = r.source->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(downloads_of("big.bin"), 0);
  EXPECT_EQ(user_by_id(db, bob.id)->credits, 5);
  // The file fits in one piece, so every byte has been handed over by now, and still nothing was
  // charged: the charge hangs on complete(), not on the last piece.
  EXPECT_EQ(first->size(), 2500u);
  r.source->complete();
  User after = *user_by_id(db, bob.id);
  // 5 credits less the 2 that 2,500 bytes cost.
  EXPECT_EQ(after.credits, 3);
  EXPECT_EQ(after.downloads, bob.downloads + 1);
  EXPECT_EQ(after.download_bytes, bob.download_bytes + 2500);
  EXPECT_EQ(downloads_of("big.bin"), 1);
  r.source->complete();  // a second report changes nothing
  EXPECT_EQ(downloads_of("big.bin"), 1);
  const auto log = log_texts();
  EXPECT_EQ(std::count(log.begin(), log.end(), "web: Bob downloaded big.bin"), 1);

  // A browser that goes away half-way: nothing counted, nothing charged.
  r = send("GET", "/bbs/files/get?a=FILES&f=big.bin", me);
  ASSERT_TRUE(r.source);
  r.source->next();
  // Dropping the answer destroys its source without complete(), as when the connection is lost.
  // That must not count as an end.
  r = HttpResponse{};
  EXPECT_EQ(downloads_of("big.bin"), 1);
  EXPECT_EQ(user_by_id(db, bob.id)->credits, 3);

  // A free area costs nothing; a 0-byte file is counted.
  r = send("GET", "/bbs/files/get?a=FREE&f=gift.bin", me);
  EXPECT_EQ(drain(r).size(), 2500u);
  EXPECT_EQ(user_by_id(db, bob.id)->credits, 3);
  r = send("GET", "/bbs/files/get?a=FILES&f=empty.bin", me);
  EXPECT_EQ(r.headers.get("Content-Length"), std::optional<std::string_view>("0"));
  // The loop in drain() never runs here, yet 0 bytes of 0 is a whole body, so the end is reported
  // and the download counted.
  EXPECT_EQ(drain(r), "");
  EXPECT_EQ(downloads_of("empty.bin"), 1);

  struct Name {
    const char* file;
    const char* disposition;
    bool listed;  // a backslash is no name of a file in an area
  };
  // The plain name gets one underscore for each character it can't carry, so é, two bytes long,
  // becomes a single one. The starred name keeps everything, percent-encoded byte by byte, so é is
  // %C3%A9 there.
  const Name names[] = {
      {"R\xc3\xa9sum\xc3\xa9 final.txt",
       "attachment; filename=\"R_sum_ final.txt\"; filename*=UTF-8''R%C3%A9sum%C3%A9%20final.txt", true},
      {"say \"hi\".txt", "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt", true},
      {"back\\slash.txt", "attachment; filename=\"back_slash.txt\"; filename*=UTF-8''back%5Cslash.txt", false},
  };
  for (const Name& n : names) {
    EXPECT_EQ(download_disposition(n.file), n.disposition) << n.file;
    // The header is checked for every name, but a name with a backslash can't be asked for from an
    // area, so the request is left out.
    if (!n.listed) continue;
    r = send("GET", "/bbs/files/get?a=FILES&f=" + url_encode_component(n.file), me);
    ASSERT_TRUE(r.source) << n.file << r.body;
    EXPECT_EQ(r.headers.get("Content-Disposition"), std::optional<std::string_view>(n.disposition));
    drain(r, false);
  }
  // A control character never reaches the header.
  EXPECT_EQ(download_disposition("a\x01" "b"), "attachment; filename=\"a_b\"; filename*=UTF-8''a%01b");

  // Names that are no file of the area.
  for (const std::string& f : std::vector<std::string>{"../files/big.bin", (dir / "files" / "big.bin").string(), std::string(300, 'a'), "nope"}) {
    // Encoded, so slashes and dots arrive as part of the name. A path upwards, a full path to a
    // file that does exist, a name far too long and an unknown one all get the same answer.
    r = send("GET", "/bbs/files/get?a=FILES&f=" + url_encode_component(f), me);
    EXPECT_TRUE(has(r.body, "There is no such file here.")) << f;
  }
  EXPECT_TRUE(has(send("GET", "/bbs/files/get?a=HIGH&f=x", me).body, "There is no such file area"));
  EXPECT_EQ(send("GET", "/bbs/files/get?a=FILES", me).status, 400u);
}

// A Range header's numbers at 0, the file's end, one past it, 2^63, 2^64 - 1
// and 2^64 never wrap into a stretch outside the file.
TEST(DownloadRanges, EveryEdgeStaysWithinTheFile) {
  using K = DownloadRange::Kind;
  // Part is a stretch to send, Unsatisfiable one that starts beyond the file or is empty, and
  // Whole means the header is ignored. An end past the file is cut back: from 5 to the end of 1000
  // bytes is 995. A suffix longer than the file gives all of it, still as a Part.
  const struct {
    const char* header;
    K kind;
    uint64_t first, length;
  } cases[] = {
      {"bytes=0-", K::Part, 0, 1000},
      {"bytes=999-", K::Part, 999, 1},
      {"bytes=1000-", K::Unsatisfiable, 0, 0},
      {"bytes=1001-", K::Unsatisfiable, 0, 0},
      {"bytes=9223372036854775808-", K::Unsatisfiable, 0, 0},
      {"bytes=18446744073709551615-", K::Whole, 0, 1000},  // past what a number here may be: not taken
      {"bytes=18446744073709551616-", K::Whole, 0, 1000},
      {"bytes=0-0", K::Part, 0, 1},
      {"bytes=0-999", K::Part, 0, 1000},
      {"bytes=0-1000", K::Part, 0, 1000},
      {"bytes=5-9223372036854775808", K::Part, 5, 995},
      {"bytes=5-9999999999999999999", K::Part, 5, 995},
      {"bytes=5-18446744073709551615", K::Whole, 0, 1000},
      {"bytes=9223372036854775808-9223372036854775809", K::Unsatisfiable, 0, 0},
      {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"bytes=-1000", K::Part, 0, 1000},
      {"bytes=-1001", K::Part, 0, 1000},
      {"bytes=-9223372036854775808", K::Part, 0, 1000},
      {"bytes=-18446744073709551616", K::Whole, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const DownloadRange r = download_range(c.header, 1000);
    // The numbers are checked for every kind: an unsatisfiable range must come back as 0 and 0,
    // and an ignored header as the full 1000 bytes from 0.
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.length, c.length);
  }
  // An empty file has no stretch at all.
  EXPECT_EQ(download_range("bytes=0-", 0).kind, K::Unsatisfiable);
  // The number is too large to be taken, so the header is ignored before the size of the file
  // comes into it.
  EXPECT_EQ(download_range("bytes=-18446744073709551615", 0).kind, K::Whole);
}

TEST_F(MemberFilesTest, RangesSendTheRestAndOnlyTheEndCounts) {
  std::string bytes;
  // Neighbouring bytes differ and every run of 26 starts one letter later: byte 0 is a, byte 1 is
  // h, byte 26 is b. A stretch sent from a slightly wrong place therefore doesn't compare equal.
  for (int i = 0; i < 2500; ++i) bytes += char('a' + (i * 7 + i / 26) % 26);
  std::ofstream(dir / "files" / "part.bin", std::ios::binary) << bytes;
  const std::string me = login("Bob", "pw-bob1");
  set_user(bob, "", 50, 100);  // 2 credits a download
  // Builds the request by hand because it needs a header of the caller's choice beside the login
  // cookie.
  auto ask = [&](const char* name, const char* value) {
    HttpRequest req;
    req.method = "GET";
    req.path = "/bbs/files/get";
    req.query = "a=FILES&f=part.bin";
    req.headers.add("Cookie", me);
    req.headers.add(name, value);
    // If-Range names a version these answers never give: the whole file.
    if (std::string_view(name) == "If-Range") req.headers.add("Range", "bytes=1000-");
    return testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  };
  // A stretch counts as a download exactly when it holds byte 2499, the last one, however short it
  // is. Several ranges at once, a reversed one and an unknown unit are ignored, and the whole file
  // goes out with status 200.
  const struct Case {
    const char* header;
    const char* value;
    unsigned status;
    const char* content_range;  // none: no such header
    size_t first, length;
    bool counts;  // the end of the file is sent
  } cases[] = {
      {"Range", "bytes=1000-", 206, "bytes 1000-2499/2500", 1000, 1500, true},
      {"Range", "bytes=0-99", 206, "bytes 0-99/2500", 0, 100, false},
      {"Range", "bytes=-300", 206, "bytes 2200-2499/2500", 2200, 300, true},
      {"Range", "bytes=2000-9999", 206, "bytes 2000-2499/2500", 2000, 500, true},
      {"Range", "bytes=2499-2499", 206, "bytes 2499-2499/2500", 2499, 1, true},
      {"Range", "bytes=2500-", 416, "bytes */2500", 0, 0, false},
      {"Range", "bytes=-0", 416, "bytes */2500", 0, 0, false},
      {"Range", "bytes=0-1,5-9", 200, nullptr, 0, 2500, true},
      {"Range", "bytes=9-5", 200, nullptr, 0, 2500, true},
      {"Range", "lines=0-1", 200, nullptr, 0, 2500, true},
      {"If-Range", "\"v1\"", 200, nullptr, 0, 2500, true},
  };
  // Running totals over the table, which uses one file and one user: eight rows count, so 100
  // credits go down to 84.
  int64_t counted = 0, credits = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HttpResponse r = ask(c.header, c.value);
    EXPECT_EQ(r.status, c.status);
    const auto range = r.headers.get("Content-Range");
    // A missing header compares as no value, so a 200 or any other row without an expected range
    // fails if it carries one.
    EXPECT_EQ(range, c.content_range ? std::optional<std::string_view>(c.content_range) : std::nullopt);
    if (c.status == 416) {
      EXPECT_FALSE(r.source);
    } else {
      EXPECT_EQ(r.headers.get("Content-Length"), std::optional<std::string_view>(std::to_string(c.length)));
      EXPECT_EQ(r.headers.get("Accept-Ranges"), std::optional<std::string_view>("bytes"));
      // drain() reports the end for every stretch sent in full, also for bytes 0 to 99. So it is
      // up to the source to tell the end of its stretch from the end of the file.
      EXPECT_EQ(drain(r), bytes.substr(c.first, c.length));
    }
    if (c.counts) {
      ++counted;
      credits -= 2;  // the whole file's cost, as for a download not resumed
    }
    // Checked after each row, so a row that must not count, such as a 416, is caught on the spot
    // and not hidden in the sum.
    EXPECT_EQ(downloads_of("part.bin"), counted);
    EXPECT_EQ(user_by_id(db, bob.id)->credits, credits);
  }
}

}  // namespace
}  // namespace kestrove
