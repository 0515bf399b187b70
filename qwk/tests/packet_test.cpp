/*
 * Tests packets and replies mainly by round trip: the writers turn messages into ZIP bytes,
 * zip_read_files opens those into a map from upper-case name to content, and the readers rebuild
 * messages from them. Archives whose headers must misstate their content are put together by hand
 * from one_entry_zip and zeros_deflated. The peer tests go through run and need unzip, zip and
 * python3 on the machine, with their files kept in a TempDir. Many expected numbers follow from
 * the 128-byte block: one for the file's opening text, then one header block and the body blocks
 * for each message.
 */
#include "qwk/packet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace qwk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace fs = std::filesystem;

// The result is dereferenced without a check, so the arguments must form a real date and time.
QwkTime local_time(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, int off) {
  return *fixed_offset_local(CivilTime{y, mo, d, h, mi, s}, off);
}

// The date is fixed rather than taken from the clock, which keeps the written bytes the same from
// run to run.
QwkMessage msg(uint16_t conference, std::string to, std::string body = "Hello") {
  QwkMessage m;
  m.conference = conference;
  m.to = std::move(to);
  m.from = "Sysop";
  m.subject = "Test";
  m.body = std::move(body);
  m.written = local_time(2024, 3, 5, 14, 7, 9, 0);
  return m;
}

QwkError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QwkError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return QwkError::io("none");
}

// Owns a folder that exists from construction to destruction. Use it in place and not as a copy,
// since each destructor removes the folder with all it holds.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    // The process id keeps parallel test runs apart, and the counter keeps several folders within
    // one process apart.
    path_ = fs::temp_directory_path() / ("qwk_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path is returned. Binary mode stops any line-end translation.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }
  std::string read(const std::string& name) const {
    // A file that cannot be opened reads as an empty string; no error is raised here.
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path path_;
};

// Runs a command and gives its standard output; the test fails on a non-zero
// exit.
std::string run(const std::string& command) {
  // popen passes the command to a shell, which is why callers can use && and 2>&1. Standard error
  // is captured only when the command redirects it.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns its status, so the check can come only after all
  // output has been read.
  EXPECT_EQ(::pclose(p), 0) << command << "\n" << out;
  return out;
}

// ---- Packet writer -----------------------------------------------------------------

TEST(QwkPacketWriter, EmptyPacket) {
  OfflinePacketInfo info("mybbs", "My BBS", "Joe User");
  auto files = zip_read_files(qwk_write_packet(info, {}, {}, QwkTime{}));
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  // The map is sorted by name, so this is alphabetical and not archive order. Checking the names
  // first matters: files[...] on an absent name would quietly add an empty entry.
  EXPECT_THAT(names, ElementsAre("CONTROL.DAT", "DOOR.ID", "HEADERS.DAT", "MESSAGES.DAT"));
  // The text takes 26 characters, and 102 spaces fill the block to 128.
  EXPECT_EQ(files["MESSAGES.DAT"], "Produced by Kestrove 0.3.7" + std::string(102, ' '));
  EXPECT_EQ(files["HEADERS.DAT"], "");
  info.qwke = false;
  EXPECT_EQ(zip_read_files(qwk_write_packet(info, {}, {}, QwkTime{})).count("HEADERS.DAT"), 0u);
}

TEST(QwkPacketWriter, ControlDatAndDoorId) {
  OfflinePacketInfo info("mybbs", "My BBS", "Joe User");
  EXPECT_EQ(info.bbs_id, "MYBBS");
  info.location = "Town";
  info.phone = "555";
  info.software = "KestroveSoftware";
  info.version = "1.2";
  info.news = QwkFile{"news.txt", "news!"};
  // Conference 0 is always listed as E-mail, so the name passed for it here must not show up. The
  // list is also out of order on purpose, and CONTROL.DAT must come out sorted.
  std::vector<QwkConference> confs = {
      {"GEN", "General", 1}, {"MAIL", "ignored", 0}, {"CHAT", "Chat about everything", 2}};
  QwkTime created = local_time(2024, 3, 5, 7, 8, 9, 3600);
  auto files = zip_read_files(qwk_write_packet(info, confs, {}, created));
  // The count line says 2 although three conferences follow: it is one less than the number
  // listed. With no sysop set, the fourth line is just ", Sysop", and the time is printed as local
  // time without applying the offset.
  EXPECT_EQ(files["CONTROL.DAT"],
            "My BBS\r\nTown\r\n555\r\n, Sysop\r\n0000,MYBBS\r\n03-05-2024,07:08:09\r\nJoe User\r\n"
            "\r\n0\r\n0\r\n2\r\n0\r\nE-mail\r\n1\r\nGeneral\r\n2\r\nChat about everything\r\n"
            "\r\nNEWS.TXT\r\n\r\n");
  // The DOOR line keeps ten characters of the software name, while SYSTEM carries it whole.
  EXPECT_EQ(files["DOOR.ID"],
            "DOOR = KestroveSo\r\nVERSION = 1.2\r\nSYSTEM = KestroveSoftware 1.2\r\nMIXEDCASE = YES\r\n");
  EXPECT_EQ(files["MESSAGES.DAT"].substr(0, 30), "Produced by KestroveSoftware 1");
  EXPECT_EQ(files["NEWS.TXT"], "news!");

  info.qwke = false;
  files = zip_read_files(qwk_write_packet(info, confs, {}, created));
  // Without qwke, conference names are cut to the short form, here "Chat about".
  EXPECT_THAT(files["CONTROL.DAT"], HasSubstr("\r\n2\r\nChat about\r\n"));
}

TEST(QwkPacketWriter, IndexFilesAndPersonalMail) {
  OfflinePacketInfo info("B", "B", "Joe User");
  std::vector<QwkMessage> msgs = {msg(3, "joe user", std::string(200, 'x')), msg(1, "Joe User "),
                                  msg(3, "All"), msg(1000, "JOE USER")};
  auto files = zip_read_files(qwk_write_packet(info, {}, msgs, QwkTime{}));
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("001.NDX", "003.NDX", "1000.NDX", "CONTROL.DAT", "DOOR.ID",
                                 "HEADERS.DAT", "MESSAGES.DAT", "PERSONAL.NDX"));
  // The first message (three blocks) starts at block 2, the next at 5.
  EXPECT_THAT(ndx_decode(files["003.NDX"]), ElementsAre(NdxEntry{3, 2}, NdxEntry{3, 7}));
  // The second message starts at block 5 and takes two blocks, which puts the third at 7 and the
  // fourth at 9.
  EXPECT_THAT(ndx_decode(files["001.NDX"]), ElementsAre(NdxEntry{1, 5}));
  // The user name is matched without regard to case but with its spaces, so "Joe User " is left
  // out. An index entry keeps only the low byte of the conference: 1000 becomes 232, although the
  // file name still says 1000.
  EXPECT_THAT(ndx_decode(files["PERSONAL.NDX"]), ElementsAre(NdxEntry{3, 2}, NdxEntry{1000 & 0xFF, 9}));
}

TEST(QwkPacketWriter, BuildMessagesNumbersBlocks) {
  // An opening text over 128 bytes is cut to one block. The first message needs a header and three
  // body blocks for 300 bytes, so it fills blocks 2 to 5 and the next starts at 6. One, four and
  // two blocks make the 7 checked below.
  BuiltMessages b = qwk_build_messages(std::string(200, 'P'), {msg(1, "a", std::string(300, 'y')), msg(2, "b")}, {});
  EXPECT_EQ(b.messages.substr(0, 128), std::string(128, 'P'));
  EXPECT_THAT(b.index, ElementsAre(NdxEntry{1, 2}, NdxEntry{2, 6}));
  EXPECT_EQ(b.messages.size(), 128u * 7);
  EXPECT_TRUE(b.headers.empty());
}

TEST(QwkPacketWriter, SameInputSameBytes) {
  OfflinePacketInfo info("B", "B", "U");
  std::vector<QwkMessage> msgs = {msg(1, "U"), msg(2, "V")};
  std::string a = qwk_write_packet(info, {{"G", "General", 1}}, msgs, QwkTime{});
  std::string b = qwk_write_packet(info, {{"G", "General", 1}}, msgs, QwkTime{});
  EXPECT_EQ(a, b);
  // An archive without entries is still a valid archive, and reading it gives an empty map rather
  // than an error.
  EXPECT_EQ(zip_write_files({}), zip_write_files({}));
  EXPECT_TRUE(zip_read_files(zip_write_files({})).empty());
}

TEST(RepWriter, MessageFileNamedAfterTheHub) {
  HubConfig hub;
  hub.id = "vert21";
  auto files = zip_read_files(rep_for_hub(hub, {msg(5, "All")}));
  ASSERT_EQ(files.size(), 2u);
  const std::string& m = files["VERT21.MSG"];
  // The hub id is given in lower case and written in upper case, in the file name as well as in
  // the first block.
  EXPECT_EQ(m.substr(0, 128), "VERT21" + std::string(122, ' '));
  // The header block starts at byte 128, and the seven-character number field begins one byte into
  // it.
  EXPECT_EQ(m.substr(128 + 1, 7), "5      ");  // the conference in the number field
  EXPECT_EQ(m[128 + 127], '*');
  // The section name is the byte offset of the message's header block in hex: the first message
  // starts at 128, which is 80.
  EXPECT_THAT(files["HEADERS.DAT"], HasSubstr("[80]\nUtf8 = false\n"));
  hub.headers_dat = false;
  files = zip_read_files(rep_for_hub(hub, {}));
  // Even with no messages the message file is written, holding just the block with the id.
  EXPECT_THAT(files, ElementsAre(Pair("VERT21.MSG", "VERT21" + std::string(122, ' '))));
}

// ---- Index files -------------------------------------------------------------------

TEST(NdxFiles, MicrosoftBinaryFormat) {
  // The four number bytes hold the mantissa, low byte first, and then the exponent, biased by 128.
  // A zero mantissa stands for 0.5, and 82 hex scales it by 4, giving block 2. The fifth byte is
  // the conference.
  EXPECT_EQ(ndx_encode({{7, 2}}), std::string("\0\0\0\x82\x07", 5));
  // Zero is stored as four zero bytes, and conference 300 is reduced to its low byte, 44 or 2c
  // hex.
  EXPECT_EQ(ndx_encode({{300, 0}}), std::string("\0\0\0\0\x2c", 5));
  EXPECT_THAT(ndx_decode(std::string("\0\0\0\x82\x07", 5)), ElementsAre(NdxEntry{7, 2}));
  // Records are five bytes long, so 12 bytes give two entries and the two left over are ignored.
  EXPECT_THAT(ndx_decode(std::string(12, '\0')), ElementsAre(NdxEntry{0, 0}, NdxEntry{0, 0}));
  // Exponent 0 means zero whatever the mantissa says; 1 and 2 give tiny fractions that round to 0.
  for (char exponent : {'\0', '\1', '\2'})
    EXPECT_EQ(ndx_decode(std::string("\xFF\xFF\x7F", 3) + exponent + '\1')[0].block, 0u);
  std::vector<NdxEntry> entries;
  for (uint32_t b = 1; b < 70000; b += 7) entries.push_back({static_cast<uint16_t>(b & 0xFF), b});
  // 16777215 is 2^24 - 1, a value that uses all 24 bits of the mantissa, so it must still come
  // back exact.
  entries.push_back({1, 16777215});
  EXPECT_EQ(ndx_decode(ndx_encode(entries)), entries);
  // A negative number reads as 0, a huge one as the largest block.
  EXPECT_EQ(ndx_decode(std::string("\0\0\x80\x82\0", 5))[0].block, 0u);
  // Exponent FF hex with an empty mantissa is 2^126, far beyond 32 bits, hence the clamp.
  EXPECT_EQ(ndx_decode(std::string("\0\0\0\xFF\0", 5))[0].block, UINT32_MAX);
  // 2.5 rounds away from zero.
  EXPECT_EQ(ndx_decode(std::string("\0\0\x20\x82\0", 5))[0].block, 3u);
}

// ---- CONTROL.DAT ---------------------------------------------------------------------

TEST(ControlDat, Lines) {
  std::string lf = "Name\nCity\nPhone\nBob, Sysop, Sysop\n0000,MYBBS\n01-02-2024,03:04:05\nJoe\n\n0\n0\n"
                   "1\n0\nE-mail\n7\nSeven\nWELCOME\n\nGOODBYE\n";
  std::string crlf;
  // The same text with CRLF line ends must parse to an equal result.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  QwkControl c = control_dat_parse(lf);
  EXPECT_EQ(control_dat_parse(crlf), c);
  EXPECT_EQ(c.bbs_name, "Name");
  EXPECT_EQ(c.city, "City");
  EXPECT_EQ(c.phone, "Phone");
  // The ", Sysop" ending is removed even when it is there twice.
  EXPECT_EQ(c.sysop, "Bob");
  EXPECT_EQ(c.bbs_id, "MYBBS");
  EXPECT_EQ(c.created, "01-02-2024,03:04:05");
  EXPECT_EQ(c.user_name, "Joe");
  // The count line says 1, and two conferences are read: it gives the last index, not the number
  // of entries.
  EXPECT_THAT(c.conferences, ElementsAre(Pair(0, "E-mail"), Pair(7, "Seven")));
  EXPECT_EQ(c.welcome, "WELCOME");
  // An empty line in the news position means no news file, not one with an empty name.
  EXPECT_EQ(c.news, std::nullopt);
  EXPECT_EQ(c.goodbye, "GOODBYE");
}

TEST(ControlDat, ShortAndOddFiles) {
  // The sysop line has no space before "Sysop" and the id line has no comma, so the tests below
  // show what is kept of each: "S " with its space, and an empty id.
  std::string head = "N\nC\nP\nS ,Sysop\nnoid\nT\nU\n\n0\n0\n";
  // A count of 2 announces three conferences, but the text ends after one. What was read is kept,
  // and the three file names stay unset.
  QwkControl c = control_dat_parse(head + "2\n0\nE-mail\n");
  EXPECT_EQ(c.sysop, "S ");
  EXPECT_EQ(c.bbs_id, "");
  EXPECT_THAT(c.conferences, ElementsAre(Pair(0, "E-mail")));
  EXPECT_EQ(c.welcome, std::nullopt);
  EXPECT_EQ(c.goodbye, std::nullopt);
  // A number line that is no number ends the list; bulletins start there.
  c = control_dat_parse(head + "+5\n0\nE-mail\nW.TXT\nN.TXT\nG.TXT\n");
  // "+5" is accepted as a count, so the list is read until W.TXT turns up where a number should
  // be. That line is not consumed, and it becomes the welcome file.
  EXPECT_THAT(c.conferences, ElementsAre(Pair(0, "E-mail")));
  EXPECT_EQ(c.welcome, "W.TXT");
  EXPECT_EQ(c.goodbye, "G.TXT");
  // A count that is no number gives an empty list, and the file names start on the very next line.
  c = control_dat_parse(head + "x\nW.TXT\n");
  EXPECT_TRUE(c.conferences.empty());
  EXPECT_EQ(c.welcome, "W.TXT");
  // A count too large to hold counts as no number.
  c = control_dat_parse(head + "99999999999999999999999\n0\nE\n");
  EXPECT_TRUE(c.conferences.empty());
  EXPECT_EQ(control_dat_parse(""), QwkControl{});
  // Conference numbers above 16 bits end the list.
  c = control_dat_parse(head + "1\n65536\nBig\n");
  EXPECT_TRUE(c.conferences.empty());
  // The refused number line is read again as the first of the file names.
  EXPECT_EQ(c.welcome, "65536");
}

// ---- ZIP reading ---------------------------------------------------------------------

// A ZIP archive of one deflated entry, made by hand so its header can claim
// anything.
std::string one_entry_zip(const std::string& name, const std::string& deflated, uint32_t crc,
                          uint32_t size) {
  // ZIP stores its numbers low byte first, so u32 writes the low half before the high half.
  auto u16 = [](std::string& s, uint16_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8); };
  auto u32 = [&](std::string& s, uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
  std::string local = "PK\x03\x04";
  // Version 20, no flags, method 8 for deflate, then time and date. Date 21 hex is 1 January 1980:
  // year 0, month 1 shifted by 5, plus day 1.
  u16(local, 20), u16(local, 0), u16(local, 8), u16(local, 0), u16(local, 0x21);
  // The packed size is the true one, while crc and size are whatever the caller claims. The
  // central record repeats the same claims, so the two headers agree with each other.
  u32(local, crc), u32(local, static_cast<uint32_t>(deflated.size())), u32(local, size);
  u16(local, static_cast<uint16_t>(name.size())), u16(local, 0);
  local += name;
  std::string central = "PK\x01\x02";
  u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 8), u16(central, 0), u16(central, 0x21);
  u32(central, crc), u32(central, static_cast<uint32_t>(deflated.size())), u32(central, size);
  // After the name length come zeros for the extra field, comment, disk number and attributes. The
  // last value is the offset of the local header, 0 because the only entry opens the archive.
  u16(central, static_cast<uint16_t>(name.size())), u16(central, 0), u16(central, 0), u16(central, 0),
      u16(central, 0), u32(central, 0), u32(central, 0);
  central += name;
  std::string out = local + deflated;
  // The offset must be taken before the central record is appended, since the end record has to
  // point at its start.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  std::string end = "PK\x05\x06";
  u16(end, 0), u16(end, 0), u16(end, 1), u16(end, 1);
  u32(end, static_cast<uint32_t>(central.size())), u32(end, cd_offset), u16(end, 0);
  return out + end;
}

// A deflate stream of `mib` MiB of zero bytes, made from one compressed MiB
// repeated (each copy flushed so it stands alone), and its CRC (0 unless
// asked for: a reader stopped by the limit never gets to check it).
std::pair<std::string, uint32_t> zeros_deflated(uint32_t mib, bool with_crc = true) {
  std::string zeros(1 << 20, '\0');
  z_stream z{};
  // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
  // the form ZIP entries hold.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound covers the compressed data, and the extra 64 bytes leave room for the flush
  // marker, so one deflate call takes all the input.
  std::string chunk(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(chunk.data());
  z.avail_out = static_cast<uInt>(chunk.size());
  // A full flush ends on a byte boundary and forgets the earlier data. Without both, copies of the
  // chunk could not be joined end to end and still decode.
  deflate(&z, Z_FULL_FLUSH);
  chunk.resize(chunk.size() - z.avail_out);
  deflateEnd(&z);
  std::string stream;
  uLong crc = crc32(0, nullptr, 0);
  for (uint32_t i = 0; i < mib; ++i) {
    stream += chunk;
    if (with_crc)
      crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  }
  stream += std::string("\x03\x00", 2);  // an empty final block
  return {stream, static_cast<uint32_t>(crc)};
}

TEST(ZipReading, CompressionBombStopsAtTheLimit) {
  auto [stream, crc] = zeros_deflated(257, false);
  // The packed form stays under 1 MiB, which shows that the refusal comes from the unpacked size.
  ASSERT_LT(stream.size(), 1u << 20);
  std::string bomb = one_entry_zip("MESSAGES.DAT", stream, crc, 257u << 20);
  QwkError e = error_of([&] { qwk_read_packet(bomb); });
  EXPECT_EQ(qwk_error_fmt(e), "bad packet: packet too large");
  // An entry that claims to be small is still held to the limit by what it
  // really unpacks to.
  auto [small, small_crc] = zeros_deflated(3);
  // The entry claims 1000 bytes but unpacks to 3 MiB, against a limit of 2 MiB. The read after it
  // uses the same stream with an honest size and a limit of exactly 3 MiB, which is accepted.
  std::string liar = one_entry_zip("MESSAGES.DAT", small, small_crc, 1000);
  EXPECT_EQ(qwk_error_fmt(error_of([&] { zip_read_files(liar, 2u << 20); })),
            "bad packet: packet too large");
  EXPECT_EQ(zip_read_files(one_entry_zip("M", small, small_crc, 3u << 20), 3u << 20)["M"].size(),
            3u << 20);
}

TEST(ZipReading, ReplyPacketBombStopsAtTheReplyLimit) {
  // 1 GiB of zeros in a zip under 1 MiB: the REP's own message file is
  // refused once it unpacks past the reply limit, with a word that says so.
  auto [stream, crc] = zeros_deflated(1024, false);
  ASSERT_LT(stream.size(), 2u << 20);
  // The figure is taken from kMaxRepBytes, so the expected text follows if the limit is changed.
  const std::string text = fmt::format("bad packet: the reply packet unpacks to more than {} MiB", kMaxRepBytes >> 20);
  EXPECT_EQ(qwk_error_fmt(error_of([&] { rep_read(one_entry_zip("KESTROVE.MSG", stream, crc, 1u << 30), "KESTROVE"); })),
            text);
  // With no expected id the message file is found by its extension, and the same limit and wording
  // apply.
  EXPECT_EQ(qwk_error_fmt(error_of([&] { rep_read(one_entry_zip("ANY.MSG", stream, crc, 1u << 30)); })), text);
  // An entry the reply does not use is never unpacked: a bomb beside a good
  // message file leaves the reply readable.
  std::map<std::string, std::string> only = zip_read_some(
      one_entry_zip("EXTRA.DAT", stream, crc, 1u << 30), [](const std::string& n) { return n == "KESTROVE.MSG"; },
      kMaxRepBytes, "too large");
  EXPECT_TRUE(only.empty());
}

TEST(ZipReading, LimitIsExact) {
  auto files = std::vector<QwkFile>{{"A", std::string(600, 'a')}, {"B", std::string(400, 'b')}};
  std::string zip = zip_write_files(files);
  // The limit covers all entries together: 600 and 400 bytes just fit in 1000. At 999 each entry
  // would fit by itself but the sum does not, and at 500 the first one is already too large.
  EXPECT_EQ(zip_read_files(zip, 1000).size(), 2u);
  EXPECT_EQ(qwk_error_fmt(error_of([&] { zip_read_files(zip, 999); })), "bad packet: packet too large");
  EXPECT_EQ(qwk_error_fmt(error_of([&] { zip_read_files(zip, 500); })), "bad packet: packet too large");
}

// The unpacking limit at 0, one below what the files hold, exactly that,
// one above, 2^63 and 2^64 - 1: never wrapped, so the largest limit is no
// limit rather than none at all.
TEST(ZipReading, EveryLimitUpToTheLargestHolds) {
  const std::string a(600, 'a'), b(400, 'b');
  const std::string zip = zip_write_files({{"A", a}, {"B", b}});
  const std::string empty = zip_write_files({{"E", ""}});
  const struct {
    uint64_t limit;
    bool taken;
  } cases[] = {{0, false}, {999, false}, {1000, true}, {1001, true}, {uint64_t(1) << 63, true}, {UINT64_MAX, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    if (c.taken) {
      auto files = zip_read_files(zip, c.limit);
      EXPECT_EQ(files["A"], a);
      EXPECT_EQ(files["B"], b);
      // The filter picks entries by name, so A is left out of the result although it comes first
      // in the archive.
      auto some = zip_read_some(zip, [](const std::string& n) { return n == "B"; }, c.limit, "too large");
      EXPECT_EQ(some.size(), 1u);
      EXPECT_EQ(some["B"], b);
    } else {
      EXPECT_EQ(qwk_error_fmt(error_of([&] { zip_read_files(zip, c.limit); })), "bad packet: packet too large");
    }
    // An entry of no bytes uses nothing of the limit, so it is returned even when the limit is 0.
    EXPECT_EQ(zip_read_files(empty, c.limit).count("E"), 1u);
  }
}

TEST(ZipReading, NamesAreUpperCaseBaseNames) {
  // Both slash and backslash part the folders, since archives may come from systems using either.
  // A name ending in a slash has an empty base name, which marks a folder.
  EXPECT_EQ(zip_entry_basename("qwk/sub\\MESSAGES.DAT"), "MESSAGES.DAT");
  EXPECT_EQ(zip_entry_basename("plain"), "plain");
  EXPECT_EQ(zip_entry_basename("dir/"), "");
  TempDir dir;
  // The script stores two entries that share a base name once folders and case are dropped. The
  // later one wins, the folder entry itself disappears, and the empty file is kept.
  fs::path script = dir.write("make.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("qwk/", b"")
    z.writestr("qwk/messages.dat", b"first")
    z.writestr("other\\Messages.Dat", b"second")
    z.writestr("control.dat", b"")
)");
  run("python3 " + script.string() + " " + (dir.path() / "p.zip").string() + " 2>&1");
  auto files = zip_read_files(dir.read("p.zip"));
  EXPECT_THAT(files, ElementsAre(Pair("CONTROL.DAT", ""), Pair("MESSAGES.DAT", "second")));
}

TEST(ZipReading, NotAZip) {
  // Bytes that merely begin with PK fail as a ZIP error. A sound archive without MESSAGES.DAT gets
  // past that step and fails as a bad packet.
  QwkError e = error_of([] { qwk_read_packet("PK but not a zip at all, nothing like one"); });
  EXPECT_EQ(e.kind(), QwkErrorKind::Zip);
  EXPECT_EQ(qwk_error_fmt(error_of([] { qwk_read_packet(zip_write_files({{"X", "y"}})); })),
            "bad packet: MESSAGES.DAT missing");
}

// ---- Packet reader ---------------------------------------------------------------------

TEST(QwkPacketReader, ReadsWhatTheWriterWrote) {
  OfflinePacketInfo info("mybbs", "My BBS", "Joe");
  info.sysop = "Ann";
  info.welcome = QwkFile{"hello", "Welcome!"};
  info.goodbye = QwkFile{"bye", "Bye!"};
  // The three messages cover a character outside ASCII, a recipient other than the user, and
  // conference 0 with a network address.
  std::vector<QwkMessage> msgs = {msg(1, "Joe", "First \u20ac body"), msg(2, "Ann"), msg(0, "Joe")};
  msgs[0].message_id = "<1@x>";
  msgs[2].to_net_addr = "VERT";
  QwkTime created = local_time(2024, 1, 2, 3, 4, 5, 0);
  QwkPacket p = qwk_read_packet(qwk_write_packet(info, {{"G", "General", 1}, {"C", "Chat", 2}}, msgs, created));
  ASSERT_EQ(p.messages.size(), 3u);
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(p.messages[i].to, msgs[i].to);
    EXPECT_EQ(p.messages[i].body, msgs[i].body);
    EXPECT_EQ(p.messages[i].conference, msgs[i].conference);
    EXPECT_EQ(p.messages[i].written, msgs[i].written);
  }
  EXPECT_TRUE(p.messages[0].utf8);
  EXPECT_EQ(p.messages[0].message_id, "<1@x>");
  EXPECT_EQ(p.messages[2].to_net_addr, "VERT");
  ASSERT_TRUE(p.control);
  EXPECT_EQ(p.control->bbs_id, "MYBBS");
  EXPECT_EQ(p.control->sysop, "Ann");
  EXPECT_EQ(p.control->user_name, "Joe");
  EXPECT_EQ(p.control->created, "01-02-2024,03:04:05");
  EXPECT_THAT(p.control->conferences, ElementsAre(Pair(0, "E-mail"), Pair(1, "General"), Pair(2, "Chat")));
  // The names were given in lower case; both the control file and the stored entries use upper
  // case.
  EXPECT_EQ(p.control->welcome, "HELLO");
  EXPECT_EQ(p.control->goodbye, "BYE");
  EXPECT_EQ(p.door_id->substr(0, 15), "DOOR = Kestrove");
  std::vector<std::string> indexes;
  for (const auto& [name, entries] : p.indexes) indexes.push_back(name);
  // Each conference with messages gets an index, e-mail under 000, and PERSONAL.NDX appears
  // because two messages are addressed to the user.
  EXPECT_THAT(indexes, ElementsAre("000.NDX", "001.NDX", "002.NDX", "PERSONAL.NDX"));
  // Files the reader has no use for itself are passed on with their content, here the two
  // bulletins.
  EXPECT_THAT(p.other_files, ElementsAre(Pair("BYE", "Bye!"), Pair("HELLO", "Welcome!")));
}

TEST(QwkPacketReader, TruncatedMessageFile) {
  OfflinePacketInfo info("B", "B", "U");
  auto files = zip_read_files(qwk_write_packet(info, {}, {msg(1, "A", std::string(500, 'z')), msg(1, "B")}, QwkTime{}));
  // Kept are the opening block, the first header, one of its four body blocks and 50 bytes of the
  // next. The partial block is dropped, and the second message is gone although HEADERS.DAT still
  // describes it.
  std::string cut = files["MESSAGES.DAT"].substr(0, 128 * 3 + 50);
  QwkPacket p = qwk_read_packet(zip_write_files({{"MESSAGES.DAT", cut}, {"HEADERS.DAT", files["HEADERS.DAT"]}}));
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].to, "A");
  EXPECT_EQ(p.messages[0].body, std::string(128, 'z'));  // the one body block left
}

// ---- REP reader ------------------------------------------------------------------------

TEST(RepReader, RoundTripWithAndWithoutHeaders) {
  HubConfig hub;
  hub.id = "VERT";
  std::vector<QwkMessage> msgs = {msg(5, "All", "Line one\nLine two"), msg(0, "Sysop")};
  msgs[0].subject = "A subject that is far too long for the block";
  msgs[1].to_net_addr = "FIDO/1:2/3";
  for (bool headers : {true, false}) {
    hub.headers_dat = headers;
    QwkRep rep = rep_read(rep_for_hub(hub, msgs), "vert");
    EXPECT_EQ(rep.bbs_id, "VERT");
    ASSERT_EQ(rep.messages.size(), 2u);
    EXPECT_EQ(rep.messages[0].conference, 5);
    // The header block has room for 25 characters of subject; the whole subject travels only in
    // HEADERS.DAT.
    EXPECT_EQ(rep.messages[0].subject, headers ? msgs[0].subject : msgs[0].subject.substr(0, 25));
    EXPECT_EQ(rep.messages[0].body, "Line one\nLine two");
    // E-mail for another system carries NETMAIL in the recipient field, with the real recipient
    // moved into the body. HEADERS.DAT restores the name.
    EXPECT_EQ(rep.messages[1].to, headers ? "Sysop" : "NETMAIL");
  }
  // Without an expected id the first .MSG file in name order is used.
  std::string two = zip_write_files({{"b.MSG", "BBB" + std::string(125, ' ')},
                                     {"a.MSG", "AAA" + std::string(125, ' ')}});
  // a.MSG was stored second and still comes first. The id is the text of its first block and not
  // its file name.
  EXPECT_EQ(rep_read(two).bbs_id, "AAA");
}

// A REP kept after a failed upload is read back and written again with the
// newer messages: what was in it must go out exactly as the first time,
// whatever the hub's switches.
TEST(RepReader, HubRepReadAndWrittenAgainIsTheSame) {
  auto email = [](std::string to, std::string addr) {
    QwkMessage m = msg(0, std::move(to), "Hi there\nsecond line");
    m.to_net_addr = std::move(addr);
    m.is_private = true;
    m.message_id = "<65E7270D.7.mail@node.example>";
    m.extra = {{"ExportedFrom", "NODE mail 7"}};
    // The offset is not zero, so a reader that lost the zone would change the bytes written the
    // second time.
    m.written = local_time(2024, 3, 5, 14, 7, 9, 3600);
    return m;
  };
  QwkMessage tagged = msg(5, "All", qwk_add_tagline("A post\n\n", "Kestrove", "Node BBS on the net"));
  tagged.message_id = "<65E7270D.8.gen@node.example>";
  tagged.extra = {{"ExportedFrom", "NODE GEN 8"}, {"Organization", "Node BBS"}};
  QwkMessage long_fields = msg(5, "A recipient whose name is longer than the block", "Body");
  long_fields.from = "A sender whose name does not fit either";
  long_fields.subject = std::string(150, 's') + " and a subject past the long-field line";
  long_fields.via = "OTHER/FAR";
  long_fields.in_reply_to = "<parent@far>";
  QwkMessage long_email = email("Somebody with a long name at the node", "VERT/NODE2");
  long_email.subject = "An e-mail subject too long for the block";
  struct Case {
    const char* name;
    std::vector<QwkMessage> msgs;
  };
  const std::vector<Case> cases = {
      {"e-mail to HUB/NODE", {email("Sysop", "VERT/NODE2")}},
      {"e-mail to the hub itself (no /)", {email("Sysop", "vert")}},
      {"conference message with a tagline", {tagged}},
      {"long To, From and Subject", {long_fields}},
      {"e-mail with a long recipient to HUB/NODE", {long_email}},
      {"e-mail with a long recipient to the hub itself", {email("Somebody with a long name at the hub", "VERT")}},
      {"all of them in one REP", {email("Sysop", "VERT/NODE2"), tagged, long_fields, long_email}},
  };
  for (const Case& c : cases) {
    // The three low bits give every combination of the switches: 5, for example, turns on
    // HEADERS.DAT and utf8 but not qwke.
    for (int switches = 0; switches < 8; ++switches) {
      HubConfig hub;
      hub.id = "Vert";
      hub.headers_dat = switches & 1;
      hub.qwke = switches & 2;
      hub.utf8 = switches & 4;
      SCOPED_TRACE(::testing::Message() << c.name << ", headers " << hub.headers_dat << ", qwke " << hub.qwke
                                        << ", utf8 " << hub.utf8);
      const std::string first = rep_for_hub(hub, c.msgs);
      // hub_rep_read undoes what the writer did to route e-mail, moving the address line back out
      // of the body. rep_read would leave it there, as the last lines of this test show.
      const QwkRep kept = hub_rep_read(first, hub.id);
      ASSERT_EQ(kept.messages.size(), c.msgs.size());
      // Comparing whole archives works because equal messages give equal bytes; any field lost or
      // altered on the way would show.
      EXPECT_EQ(rep_for_hub(hub, kept.messages), first);
      for (size_t i = 0; i < c.msgs.size(); ++i) {
        EXPECT_EQ(kept.messages[i].body, c.msgs[i].body);
        EXPECT_EQ(kept.messages[i].message_id, c.msgs[i].message_id);
        // The recipient travels whole in HEADERS.DAT or in the address line.
        const auto& addr = c.msgs[i].to_net_addr;
        // Without HEADERS.DAT, a name sent to the hub itself has only the header block to travel
        // in and is cut there, so no whole name can be expected.
        if (addr && (hub.headers_dat || addr->find('/') != std::string::npos)) {
          EXPECT_EQ(kept.messages[i].to, c.msgs[i].to);
        }
      }
    }
  }
  // A caller's REP is read as it stands: NETMAIL stays the recipient.
  HubConfig hub;
  hub.id = "VERT";
  hub.headers_dat = false;
  const QwkRep caller = rep_read(rep_for_hub(hub, {email("Sysop", "VERT/NODE2")}), "VERT");
  EXPECT_EQ(caller.messages[0].to, "NETMAIL");
  // The address was VERT/NODE2; the hub's own part is removed before sending, leaving NODE2.
  EXPECT_TRUE(caller.messages[0].body.starts_with("Sysop@NODE2\n")) << caller.messages[0].body;
}

TEST(RepReader, BareMessageFiles) {
  std::string file = "NODE1" + std::string(123, ' ');
  // A reply may also arrive as the plain message file without a ZIP around it. This one has three
  // blocks, the id block and two blank ones.
  std::string one = file + std::string(256, ' ');
  one.replace(128, 1, " ");
  EXPECT_EQ(rep_read(one).bbs_id, "NODE1");
  // The length must be a multiple of 128 and not zero, so both 200 and the empty input are
  // refused.
  EXPECT_EQ(qwk_error_fmt(error_of([] { rep_read(std::string(200, ' ')); })),
            "bad packet: REP message file has bad length 200");
  EXPECT_EQ(qwk_error_fmt(error_of([] { rep_read(""); })), "bad packet: REP message file has bad length 0");
  // A single blank block is accepted and yields an empty id.
  EXPECT_EQ(rep_read(std::string(128, ' ')).bbs_id, "");
}

TEST(RepReader, WrongOrMissingId) {
  std::string rep = rep_write("vert21", {msg(1, "All")}, true, false, false);
  QwkRep ok = rep_read(rep, "Vert21");
  EXPECT_EQ(ok.bbs_id, "VERT21");
  EXPECT_EQ(ok.messages.size(), 1u);
  // The file name inside the archive must match the whole expected id apart from case; VERT21.MSG
  // does not serve for VERT.
  EXPECT_EQ(qwk_error_fmt(error_of([&] { rep_read(rep, "VERT"); })), "bad packet: VERT.MSG missing from REP");
  // The id in the first block need only begin with the expected one.
  std::string longer = zip_write_files({{"VERT.MSG", "vert21" + std::string(122, ' ')}});
  // The id is returned as written in the block, not in upper case.
  EXPECT_EQ(rep_read(longer, "VERT").bbs_id, "vert21");
  std::string bare = "vert21" + std::string(122, ' ');
  EXPECT_NO_THROW(rep_read(bare, "VERT"));
  // The rule works one way only: an id shorter than the expected one is refused.
  std::string ver = "VER" + std::string(125, ' ');
  EXPECT_EQ(qwk_error_fmt(error_of([&] { rep_read(ver, "vert"); })), "bad packet: REP is for VER, expected vert");
  EXPECT_EQ(qwk_error_fmt(error_of([] { rep_read(zip_write_files({{"X.TXT", ""}})); })),
            "bad packet: no .MSG file in REP");
}

// ---- Real ZIP peers ---------------------------------------------------------------------

TEST(ZipPeers, UnzipAndPythonReadOurPackets) {
  TempDir dir;
  OfflinePacketInfo info("mybbs", "My BBS", "Joe");
  std::vector<QwkMessage> msgs;
  // The remainder spreads the 40 messages over conferences 1 to 3, so that three index files are
  // written.
  for (int i = 0; i < 40; ++i) msgs.push_back(msg(static_cast<uint16_t>(i % 3 + 1), "Joe", "Body " + std::to_string(i)));
  std::string packet = qwk_write_packet(info, {{"G", "General", 1}}, msgs, QwkTime{});
  fs::path zip = dir.write("MYBBS.QWK", packet);
  auto files = zip_read_files(packet);

  run("unzip -tq " + zip.string());
  // unzip lists the entries in archive order, which the sorted map cannot show. All messages go to
  // Joe, hence PERSONAL.NDX at the end.
  EXPECT_EQ(run("unzip -Z1 " + zip.string()),
            "CONTROL.DAT\nDOOR.ID\nMESSAGES.DAT\nHEADERS.DAT\n001.NDX\n002.NDX\n003.NDX\nPERSONAL.NDX\n");
  EXPECT_EQ(run("unzip -p " + zip.string() + " MESSAGES.DAT"), files["MESSAGES.DAT"]);

  // The script reads each entry in full with a second ZIP reader. It also checks the fixed 1980
  // date, which keeps the packet's bytes free of the current time.
  fs::path check = dir.write("check.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for info in z.infolist():
        assert info.compress_type == zipfile.ZIP_DEFLATED, info
        assert info.date_time == (1980, 1, 1, 0, 0, 0), info.date_time
        sys.stdout.buffer.write(b"%s %d\n" % (info.filename.encode(), len(z.read(info))))
)");
  // The sizes come from our own reader, so both readers must agree on the length of each entry.
  std::string expected;
  for (const char* name : {"CONTROL.DAT", "DOOR.ID", "MESSAGES.DAT", "HEADERS.DAT", "001.NDX", "002.NDX",
                           "003.NDX", "PERSONAL.NDX"})
    expected += std::string(name) + " " + std::to_string(files[name].size()) + "\n";
  EXPECT_EQ(run("python3 " + check.string() + " " + zip.string()), expected);
}

TEST(ZipPeers, WeReadArchivesMadeByZip) {
  TempDir dir;
  OfflinePacketInfo info("B", "B", "U");
  auto files = zip_read_files(qwk_write_packet(info, {}, {msg(1, "A"), msg(2, "B")}, QwkTime{}));
  fs::create_directories(dir.path() / "in" / "sub");
  // The message file goes into a subfolder under a lower-case name, so the reader has to find it
  // by its upper-case base name.
  std::ofstream(dir.path() / "in" / "sub" / "messages.dat", std::ios::binary) << files["MESSAGES.DAT"];
  std::ofstream(dir.path() / "in" / "HEADERS.DAT", std::ios::binary) << files["HEADERS.DAT"];
  // The cd affects only the shell started by run, so the test's own working directory stays as it
  // was.
  run("cd " + (dir.path() / "in").string() + " && zip -qr ../p.qwk . 2>&1");
  QwkPacket p = qwk_read_packet(dir.read("p.qwk"));
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[1].to, "B");
  EXPECT_EQ(p.messages[1].conference, 2);
}

}  // namespace
}  // namespace qwk
