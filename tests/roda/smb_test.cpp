// The SMB reader: opening bases, index sizes, dates and zones, data and
// header fields, texts and addresses, and damaged input.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "roda/smb.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/roda_writer.hpp"

namespace kestrove {
namespace {

using namespace kestrove::testing;
namespace fs = std::filesystem;

// Gives each test its own folder, a way to write a base there and open it, and a short way to read
// one message by its position.
class Smb : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Each call writes to the same name "b", replacing the files of the call before. The returned
  // base keeps the file contents in strings, so tests can damage sid, shd or sdt in memory without
  // touching the disk.
  SmbBase base_of(const std::vector<SmbMsgSpec>& msgs, bool file_base = false, bool sdt = true) {
    write_smb(dir / "b", msgs, file_base, sdt);
    return open_smb_base(dir / "b");
  }
  SmbHeader header(const SmbBase& b, size_t i) {
    // The record size goes along because it differs between the two kinds of base: 20 bytes for
    // messages, 128 for files.
    return read_smb_header(b, smb_index_record(b, i), smb_index_size(b));
  }
  fs::path dir;
};

TEST_F(Smb, OpensAndChecksTheBaseFiles) {
  EXPECT_FALSE(smb_base_exists(dir / "b"));
  fs::create_directories(dir / "d.shd");
  write_bytes(dir / "d.sid", "");
  EXPECT_FALSE(smb_base_exists(dir / "d")) << "a folder is no header file";

  // A missing .sdt still opens; a body that would end past byte 0 is damaged,
  // a header without data fields reads with no body.
  SmbMsgSpec with_body{.number = 1};
  with_body.body("hi");
  SmbMsgSpec plain{.number = 2};
  SmbBase b = base_of({with_body, plain}, false, false);
  EXPECT_TRUE(b.sdt.empty());
  // The inner catch checks the wording and then throws again. Without the rethrow EXPECT_THROW
  // would see no exception and fail.
  EXPECT_THROW(
      {
        try {
          header(b, 0);
        } catch (const Error& e) {
          EXPECT_EQ(e.joined(), "message 1: text is past the end of " + (dir / "b").string() + ".sdt");
          throw;
        }
      },
      Error);
  EXPECT_FALSE(header(b, 1).body.has_value());

  // Three bytes start like a base but are too short to be one, so opening must refuse them.
  write_bytes(dir / "x.shd", "SMB");
  write_bytes(dir / "x.sid", "");
  try {
    open_smb_base(dir / "x");
    // Reached only when the open did not throw, which would otherwise let the test pass without
    // checking the message.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), (dir / "x").string() + ".shd is not a Synchronet message base");
  }
  try {
    open_smb_base(dir / "none");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), (dir / "none").string() + ".shd: No such file or directory");
  }
}

TEST_F(Smb, IndexRecordSizesAndPartialRecords) {
  SmbBase msg = base_of({SmbMsgSpec{.number = 1}, SmbMsgSpec{.number = 2}});
  // 45 bytes are two records of 20 and 5 left over; the partial record is not counted.
  msg.sid.resize(45, '\0');
  EXPECT_EQ(smb_index_count(msg), 2u);
  SmbBase files = base_of({SmbMsgSpec{.number = 1, .file_name = "a.zip"}}, true);
  EXPECT_TRUE(files.file_base);
  EXPECT_EQ(smb_index_size(files), 128u);
  // 200 bytes hold one whole record of 128, and the remaining 72 do not make a second.
  files.sid.resize(200, '\0');
  EXPECT_EQ(smb_index_count(files), 1u);
}

TEST_F(Smb, ZoneWords) {
  // In a coded word the low 12 bits are minutes, 0x12C being 300, and the high bits give the
  // direction: 0x4000 and 0x1000 west, 0x2000 east. 0x8000 adds an hour, so 0xC12C is -300 + 60 =
  // -240. A small negative number such as -60 has the high bits set as well, yet must be read as
  // plain signed minutes.
  const std::pair<uint16_t, int32_t> cases[] = {
      {0x412C, -300}, {0xC12C, -240}, {300, 300}, {0x112C, -300}, {0x212C, 300}, {uint16_t(-60), -60}};
  for (auto [w, m] : cases) EXPECT_EQ(smb_zone_minutes(w), m) << std::hex << w;
}

TEST_F(Smb, WrittenDates) {
  // A year of 0 makes wtime plain Unix seconds; with another year it is a packed day, month and
  // time of day in the given zone.
  struct Case {
    const char* name;
    uint16_t year;
    uint32_t wtime;
    uint16_t zone;
    int64_t want;
  };
  // A date that does not exist falls back to the imported time, 1,600,000,000, while a second of
  // 61 is merely lowered to 59: 12:26:59 is 19 seconds after 12:26:40. Zones are subtracted, so
  // 13:26:40 at +60 and 07:26:40 at -300 are both 12:26:40 UTC.
  const Case cases[] = {
      {"unix time", 0, 1'500'000'000, 0, 1'500'000'000},
      {"no time at all takes the imported time", 0, 0, 0, 1'600'000'000},
      {"packed, UTC", 2020, smb_pack_time(13, 9, 12, 26, 40), 0, 1'600'000'000},
      {"packed, second 61 counts as 59", 2020, smb_pack_time(13, 9, 12, 26, 61), 0, 1'600'000'019},
      {"packed, east of UTC", 2020, smb_pack_time(13, 9, 13, 26, 40), 60, 1'600'000'000},
      {"packed, coded west zone", 2020, smb_pack_time(13, 9, 7, 26, 40), 0x412C, 1'600'000'000},
      {"31 February", 2020, smb_pack_time(31, 2, 1, 0, 0), 0, 1'600'000'000},
      {"29 February in a leap year", 2020, smb_pack_time(29, 2, 0, 0, 0), 0, 1'582'934'400},
      {"29 February otherwise", 2021, smb_pack_time(29, 2, 0, 0, 0), 0, 1'600'000'000},
      {"month 13", 2020, smb_pack_time(1, 13, 0, 0, 0), 0, 1'600'000'000},
      {"hour 24", 2020, smb_pack_time(1, 1, 24, 0, 0), 0, 1'600'000'000},
  };
  std::vector<SmbMsgSpec> msgs;
  // The messages may share number 1, because they are read back by position in the index and not
  // by number.
  for (const auto& c : cases) msgs.push_back(SmbMsgSpec{.number = 1, .year = c.year, .wtime = c.wtime, .zone = c.zone});
  SmbBase b = base_of(msgs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SmbHeader h = header(b, i);
    EXPECT_EQ(h.written, cases[i].want) << cases[i].name;
    EXPECT_EQ(h.imported, 1'600'000'000);
  }
}

TEST_F(Smb, DataFieldsAndHeaderFields) {
  SmbMsgSpec two_bodies{.number = 5, .attr = 0x0011, .replies_to = 4, .index_to = 9};
  two_bodies.body("one").body("two").field(0x00, "Sender").field(0x60, "Subject");
  SmbMsgSpec only_tail{.number = 6};
  only_tail.tail("--- tear");
  SmbMsgSpec packed{.number = 7};
  // The third value marks this entry as packed. The header then reports compressed and leaves "xx"
  // out, but still gives the plain body after it.
  packed.data.push_back({0, "xx", 0x00FF});
  packed.body("kept");
  SmbBase b = base_of({two_bodies, only_tail, packed});
  SmbHeader h = header(b, 0);
  EXPECT_EQ(h.number, 5u);
  EXPECT_EQ(h.attr, 0x0011);
  EXPECT_EQ(h.replies_to, 4u);
  EXPECT_EQ(h.index_to, 9);
  // Several bodies are joined in order with nothing between them.
  EXPECT_EQ(h.body, "onetwo");
  EXPECT_FALSE(h.tail);
  ASSERT_EQ(h.fields.size(), 2u);
  EXPECT_EQ(smb_field_text(h, 0x60, 0x61), "Subject");
  SmbHeader t = header(b, 1);
  // A message with just a tail has no body at all, which is not the same as an empty one.
  EXPECT_FALSE(t.body);
  EXPECT_EQ(t.tail, "--- tear");
  SmbHeader p = header(b, 2);
  EXPECT_TRUE(p.compressed);
  EXPECT_EQ(p.body, "kept");
}

TEST_F(Smb, HeaderFieldsStopAtTheLastWholeFieldHeader) {
  SmbMsgSpec m{.number = 1};
  m.field(0x60, "Subj");
  SmbBase b = base_of({m});
  // Three spare bytes inside the total length: no fourth field header fits.
  const size_t hoff = 32;
  // The casts stop a byte of 0x80 or more from being sign-extended where char is signed, which
  // would spoil the 16-bit length.
  uint16_t total = static_cast<uint16_t>(uint8_t(b.shd[hoff + 8]) | (uint8_t(b.shd[hoff + 9]) << 8));
  // The length is given because the bytes include a zero, where a plain C string would end.
  b.shd.append("\x05\x00\x01", 3);
  set_le(b.shd, hoff + 8, total + 3, 2);
  SmbHeader h = header(b, 0);
  ASSERT_EQ(h.fields.size(), 1u);
  // A field whose length runs past the total is cut there.
  set_le(b.shd, hoff + 8, total - 2, 2);
  h = header(b, 0);
  ASSERT_EQ(h.fields.size(), 1u);
  // The total is now two bytes short of the original, so two of the four bytes of "Subj" remain.
  EXPECT_EQ(h.fields[0].data, "Su");
}

TEST_F(Smb, DataFieldCountPastTheEndReadsEmptyBodies) {
  SmbBase b = base_of({SmbMsgSpec{.number = 1}});
  // The count of data entries sits at offset 68 of the header, and the entries themselves begin at
  // 70.
  set_le(b.shd, 32 + 68, 3, 2);  // three listed entries, none in the file
  SmbHeader h = header(b, 0);
  // The body must be present and empty; an optional without a value would not equal "".
  EXPECT_EQ(h.body, "");
}

TEST_F(Smb, TextsCharsetsAndAddresses) {
  EXPECT_EQ(smb_text("caf\xc3\xa9\0rest", 10, false), "caf\xc3\xa9");
  // With the flag off, bytes that are not valid UTF-8 are read as CP437, where 0x82 is é and 0xE9
  // is Θ. The row above shows that valid UTF-8 is kept even so. With the flag on, as below, the
  // bad byte becomes U+FFFD.
  EXPECT_EQ(smb_text("\x82t\xe9", 3, false), "\xc3\xa9t\xce\x98");
  EXPECT_EQ(smb_text("\x82t", 2, true), "\xef\xbf\xbdt");
  EXPECT_EQ(smb_text("abcdef", 3, false), "abc");

  SmbMsgSpec fido{.number = 1};
  fido.field(0x02, u16_bytes(2)).field(0x03, fido_addr(2, 250, 1, 0)).field(0xA9, "utf-8 4");
  SmbMsgSpec point{.number = 2};
  point.field(0x02, u16_bytes(2)).field(0x03, fido_addr(2, 250, 1, 5));
  // No charset field here: the 0x2000 bit alone must make the message UTF-8.
  SmbMsgSpec inet{.number = 3, .auxattr = 0x2000};
  inet.field(0x02, u16_bytes(5)).field(0x03, "someone@example.org");
  SmbMsgSpec cp437{.number = 4};
  cp437.field(0xA9, "CP437 2").field(0x60, "\x82");
  SmbBase b = base_of({fido, point, inet, cp437});
  SmbHeader h1 = header(b, 0), h2 = header(b, 1), h3 = header(b, 2), h4 = header(b, 3);
  // Point 0 is left off the address, while point 5 is written after a dot.
  EXPECT_EQ(smb_net_address(h1, 0x02, 0x03), "2:250/1");
  EXPECT_EQ(smb_net_address(h2, 0x02, 0x03), "2:250/1.5");
  EXPECT_EQ(smb_net_address(h3, 0x02, 0x03), "someone@example.org");
  EXPECT_EQ(smb_net_address(h4, 0x02, 0x03), "");
  EXPECT_TRUE(smb_is_utf8(h1));
  EXPECT_FALSE(smb_is_utf8(h2));
  EXPECT_TRUE(smb_is_utf8(h3));
  EXPECT_FALSE(smb_is_utf8(h4));
  EXPECT_EQ(smb_field_text(h4, 0x60, 0x61), "\xc3\xa9");
}

TEST_F(Smb, FileBaseIndexGivesNameAndSize) {
  // The size needs more than 32 bits; a reader that kept just the low half would return 5.
  SmbMsgSpec f{.number = 3, .downloads = 12, .file_name = "GAME.ZIP", .file_size = 0x1'0000'0005ull};
  SmbBase b = base_of({f}, true);
  SmbHeader h = header(b, 0);
  EXPECT_EQ(h.file_name, "GAME.ZIP");
  EXPECT_EQ(h.file_size, 0x1'0000'0005ull);
  EXPECT_EQ(h.download_count, 12u);
}

TEST_F(Smb, HeadersPointingAnywhereAreDamagedNotOverRead) {
  SmbMsgSpec m{.number = 1};
  m.body("text");
  SmbBase good = base_of({m});
  struct Case {
    const char* name;
    uint64_t offset;
    std::string want;
  };
  // Ten bytes from the end there is no room for a whole header, and offset 0 holds the start of
  // the base file, not a message. The last offset is the largest that four bytes can hold.
  const Case cases[] = {
      {"past the end", 1'000'000, "message 1: no header at offset 1000000"},
      {"near the end", good.shd.size() - 10, fmt::format("message 1: no header at offset {}", good.shd.size() - 10)},
      {"not a header", 0, "message 1: no header at offset 0"},
      {"top of the range", 0xFFFFFFFFull, "message 1: no header at offset 4294967295"},
  };
  for (const auto& c : cases) {
    // Works on a copy of the record, so the good base stays whole for the next case. The header's
    // offset is the four bytes at position 8.
    std::string rec = std::string(smb_index_record(good, 0));
    set_le(rec, 8, c.offset, 4);
    try {
      read_smb_header(good, rec, rec.size());
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), c.want) << c.name;
    }
  }
  // A data offset and length that would wrap a 32-bit sum.
  SmbBase wrap = good;
  set_le(wrap.shd, 32 + 64, 0xFFFFFFF0u, 4);
  EXPECT_THROW(read_smb_header(wrap, smb_index_record(wrap, 0), 20), Error);
  set_le(wrap.shd, 32 + 64, 0, 4);
  set_le(wrap.shd, 32 + 70 + 2, 0x10, 4);
  // 0x10 plus 0xFFFFFFF8 is 0x100000008, which would shrink to 8 in 32 bits and look like a valid
  // end. The data offset was first put back to 0 so that this sum alone is at fault.
  set_le(wrap.shd, 32 + 70 + 6, 0xFFFFFFF8u, 4);
  EXPECT_THROW(read_smb_header(wrap, smb_index_record(wrap, 0), 20), Error);
  // A short index record reads its missing bytes as zeros.
  EXPECT_THROW(read_smb_header(good, std::string_view("\x01\x02", 2), 20), Error);
}

TEST_F(Smb, RandomBytesNeverCrash) {
  std::mt19937 rng(58);
  SmbMsgSpec m{.number = 1};
  m.body("body text").tail("tail").field(0x60, "subject").field(0x00, "from");
  const SmbBase good = base_of({m, m, m});
  for (int round = 0; round < 2000; ++round) {
    // Each round damages a new copy, so changes do not pile up and a failure belongs to one round.
    SmbBase b = good;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) {
      std::string& target = (rng() % 3 == 0) ? b.sid : b.shd;
      if (target.empty()) continue;
      target[rng() % target.size()] = static_cast<char>(rng());
    }
    // The added 1 lets the new size be anything from nothing to the full length.
    if (rng() % 4 == 0) b.shd.resize(rng() % (b.shd.size() + 1));
    if (rng() % 4 == 0) b.sdt.resize(rng() % (b.sdt.size() + 1));
    for (size_t i = 0; i < smb_index_count(b); ++i) {
      // Error is an accepted answer to damaged bytes; another kind of exception would escape and
      // fail the test.
      try {
        SmbHeader h = read_smb_header(b, smb_index_record(b, i), smb_index_size(b));
        (void)smb_field_text(h, 0x60, 0x61);
        (void)smb_net_address(h, 0x02, 0x03);
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace kestrove
