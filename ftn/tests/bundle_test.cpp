#include "ftn/bundle.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "test_util.hpp"

using namespace ftn;
using ftn_test::TempDir;

namespace {

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const std::filesystem::path& p) { return fileio::read_file(p); }

// A ZIP archive with the given entries, stored (not compressed) so that its
// header fields are easy to patch; names ending in "/" become folders.
void make_zip(const std::filesystem::path& p,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(za, name.c_str(), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, 0);
    ASSERT_GE(i, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Sets a 16-bit field at the same offset in every local header (signature
// PK\3\4) and at another offset in every central header (PK\1\2).
void patch_headers(const std::filesystem::path& p, std::size_t local_off, std::size_t central_off,
                   std::uint16_t value, bool or_bits) {
  std::string b = slurp(p);
  auto apply = [&](std::string_view sig, std::size_t off) {
    for (auto at = b.find(sig); at != std::string::npos; at = b.find(sig, at + 4)) {
      auto& lo = reinterpret_cast<unsigned char&>(b[at + off]);
      auto& hi = reinterpret_cast<unsigned char&>(b[at + off + 1]);
      std::uint16_t v = static_cast<std::uint16_t>(lo | (hi << 8));
      v = or_bits ? static_cast<std::uint16_t>(v | value) : value;
      lo = static_cast<unsigned char>(v & 0xFF);
      hi = static_cast<unsigned char>(v >> 8);
    }
  };
  apply(std::string_view("PK\x03\x04", 4), local_off);
  apply(std::string_view("PK\x01\x02", 4), central_off);
  write(p, b);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string zip_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const FtnError& e) {
    return e.what();
  }
  return "no error";
}

FtnAddress addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0) {
  return FtnAddress{z, n, f, p, std::nullopt};
}

void set_clock_unix(std::int64_t secs) {
  ftn_set_clock([secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); });
}

struct ClockReset {
  ClockReset() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~ClockReset() { ftn_set_clock({}); }
};

}  // namespace

TEST(BundleNames, PacketAndBundleNameTests) {
  EXPECT_TRUE(is_packet_name("5F3A21C0.Pkt"));
  EXPECT_TRUE(is_packet_name(".pkt"));
  EXPECT_FALSE(is_packet_name("5f3a21c0.pk"));
  EXPECT_FALSE(is_packet_name("pkt"));
  for (const char* n : {"0000FFFF.MO0", "x.suz", ".mo1", "a.b.TH9"}) EXPECT_TRUE(is_bundle_name(n)) << n;
  for (const char* n : {"x.mo", "x.mo_", "x.xy1", "x.mon1", "mo1", "x.mo\xC3\xA9"}) {
    EXPECT_FALSE(is_bundle_name(n)) << n;
  }
  EXPECT_EQ(bundle_base_name(addr(2, 250, 100), addr(2, 250, 1)), "00000063");
  EXPECT_EQ(bundle_base_name(addr(2, 250, 1), addr(2, 251, 1)), "ffff0000");
  EXPECT_EQ(bundle_base_name(addr(2, 250, 1, 5), addr(3, 250, 1)), "00000005");
}

TEST(BundleNames, ZipSignatureTest) {
  TempDir d;
  write(d / "short", "PK\x03");
  write(d / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  make_zip(d / "real.zip", {{"a.pkt", "x"}});
  EXPECT_FALSE(is_zip_file(d / "short"));
  EXPECT_FALSE(is_zip_file(d / "empty.zip"));
  EXPECT_FALSE(is_zip_file(d / "missing"));
  EXPECT_TRUE(is_zip_file(d / "real.zip"));
}

TEST(BundleNames, DayBundleNamesFollowSizeAndWeekday) {
  ClockReset reset;
  TempDir d;
  set_clock_unix(1736049789);  // Sunday 2025-01-05
  EXPECT_EQ(ftn_bundle_name(d.path(), "00000063", 307200), d / "00000063.su0");
  write(d / "00000063.su0", std::string(200, 'x'));
  EXPECT_EQ(ftn_bundle_name(d.path(), "00000063", 307200), d / "00000063.su0");
  EXPECT_EQ(ftn_bundle_name(d.path(), "00000063", 200), d / "00000063.su1");

  set_clock_unix(1736049789 + 86400);  // Monday
  const std::string chars = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (char c : chars) write(d / (std::string("00000063.mo") + c), "xx");
  EXPECT_EQ(zip_error_text([&] { ftn_bundle_name(d.path(), "00000063", 2); }),
            "busy: no free bundle name for 00000063 in " + d.path().string());
  EXPECT_EQ(ftn_bundle_name(d.path(), "00000063", 3), d / "00000063.mo0");
}

TEST(BundleNames, FreeNamesAreNotTaken) {
  ClockReset reset;
  TempDir d;
  set_clock_unix(1736049789);
  const std::string a = free_packet_name(d.path());
  const std::string b = free_packet_name(d.path());
  ASSERT_TRUE(is_packet_name(a));
  const auto va = static_cast<std::uint32_t>(std::stoul(a.substr(0, 8), nullptr, 16));
  const auto vb = static_cast<std::uint32_t>(std::stoul(b.substr(0, 8), nullptr, 16));
  EXPECT_EQ(static_cast<std::uint32_t>(vb - va) % 7919u, 0u);
  EXPECT_NE(va, vb);
  write(d / b, "");
  EXPECT_NE(free_packet_name(d.path()), b);

  write(d / "a.pkt", "");
  write(d / "a-1.pkt", "");
  EXPECT_EQ(free_file_name(d.path(), "a.pkt"), d / "a-2.pkt");
  write(d / "x.pkt.bad", "");
  EXPECT_EQ(free_file_name(d.path(), "x.pkt.bad"), d / "x.pkt-1.bad");
  write(d / "README", "");
  EXPECT_EQ(free_file_name(d.path(), "README"), d / "README-1");
  write(d / ".cfg", "");
  EXPECT_EQ(free_file_name(d.path(), ".cfg"), d / "-1.cfg");
  EXPECT_EQ(free_file_name(d.path(), "new.pkt"), d / "new.pkt");
  // A dangling link counts as taken: nothing is written through it.
  std::filesystem::create_symlink(d / "nowhere", d / "link.pkt");
  EXPECT_EQ(free_file_name(d.path(), "link.pkt"), d / "link-1.pkt");
}

TEST(BundleWrite, AddsDeflatedEntriesToNewAndExistingBundles) {
  TempDir d;
  const auto bundle = d / "00000063.mo0";
  write(bundle, "");
  bundle_add_packet(bundle, "00000001.pkt", std::string(5000, 'a'));
  bundle_add_packet(bundle, "00000002.pkt", "second");
  bundle_add_packet(bundle, "00000003.pkt", "third");
  EXPECT_TRUE(is_zip_file(bundle));

  int err = 0;
  zip_t* za = zip_open(bundle.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 3);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_STREQ(st.name, "00000001.pkt");
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_LT(st.comp_size, 200u);
  EXPECT_EQ(st.encryption_method, ZIP_EM_NONE);
  ASSERT_EQ(zip_stat_index(za, 2, 0, &st), 0);
  EXPECT_STREQ(st.name, "00000003.pkt");
  zip_close(za);

  const auto out = unpack_bundle(bundle, d / "out");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(slurp(out[0]), std::string(5000, 'a'));
  EXPECT_EQ(slurp(out[1]), "second");

  // Entry times are 1980-01-01 00:00:00 as python's zipfile reads them.
  const std::string cmd = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                          "print(z.testzip(), [i.date_time for i in z.infolist()][0])\" " +
                          bundle.string() + " > " + (d / "py.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(d / "py.txt"), "None (1980, 1, 1, 0, 0, 0)\n");
}

TEST(BundleWrite, ExistingNameOrBrokenArchiveFailsAndKeepsTheBundle) {
  TempDir d;
  const auto bundle = d / "b.mo0";
  bundle_add_packet(bundle, "a.pkt", "one");
  const std::string before = slurp(bundle);
  EXPECT_EQ(zip_error_text([&] { bundle_add_packet(bundle, "a.pkt", "two"); }).rfind("zip error: ", 0), 0u);
  EXPECT_EQ(slurp(bundle), before);
  write(d / "junk.mo0", "this is not an archive at all, just text");
  EXPECT_EQ(zip_error_text([&] { bundle_add_packet(d / "junk.mo0", "a.pkt", "x"); }).rfind("zip error: ", 0),
            0u);
}

TEST(BundleWrite, NewBundleThatCannotBeCreatedIsAnIoError) {
  TempDir d;
  try {
    bundle_add_packet(d / "missing" / "b.mo0", "a.pkt", "one");
    ADD_FAILURE() << "no error";
  } catch (const FtnError& e) {
    EXPECT_EQ(e.kind(), FtnErrorKind::Io) << e.what();
  }
  EXPECT_FALSE(fileio::exists(d / "missing"));
}

TEST(BundleUnpack, FlattensNamesAndSkipsFoldersAndHiddenFiles) {
  TempDir d;
  make_zip(d / "b.zip", {{"in/a.pkt", "1"},
                         {"out\\a.pkt", "2"},
                         {".hidden", "3"},
                         {"docs/", ""},
                         {"b.txt", "4"},
                         {"../../evil.pkt", "5"},
                         {"/abs/olute.pkt", "6"},
                         {"..", "7"}});
  const auto dest = d / "work" / "deep";
  const auto out = unpack_bundle(d / "b.zip", dest);
  std::vector<std::string> got;
  for (const auto& p : out) got.push_back(p.filename());
  EXPECT_EQ(got, (std::vector<std::string>{"a.pkt", "a-1.pkt", "b.txt", "evil.pkt", "olute.pkt"}));
  for (const auto& p : out) EXPECT_EQ(p.parent_path(), dest);
  EXPECT_EQ(slurp(dest / "a-1.pkt"), "2");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"b.zip", "work"}));
  EXPECT_EQ(names_in(d / "work"), std::vector<std::string>{"deep"});
}

TEST(BundleUnpack, EncryptedOrUnsupportedEntriesFailTheWholeBundle) {
  TempDir d;
  make_zip(d / "enc.zip", {{"a.pkt", "plain"}, {"b.pkt", "secret"}});
  patch_headers(d / "enc.zip", 6, 8, 0x0001, true);  // general-purpose bit 0: encrypted
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(d / "enc.zip", d / "o1"); }),
            "zip error: Password required to decrypt file");

  make_zip(d / "meth.zip", {{"a.pkt", "x"}});
  patch_headers(d / "meth.zip", 8, 10, 97, false);  // a method no reader here knows
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(d / "meth.zip", d / "o2"); }),
            "zip error: Compression method not supported");
}

TEST(BundleUnpack, HostileArchivesFailWithBoundedWork) {
  TempDir d;
  // A bomb: a small archive that inflates far past the entry limit.
  const auto bomb = d / "bomb.zip";
  bundle_add_packet(bomb, "big.pkt", std::string(4 << 20, '\0'));
  EXPECT_LT(std::filesystem::file_size(bomb), 20000u);
  BundleLimits small;
  small.entry_bytes = 1 << 20;
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(bomb, d / "o1", small); }),
            "zip error: entry big.pkt unpacks to more than 1048576 bytes");
  EXPECT_LE(std::filesystem::file_size(d / "o1" / "big.pkt"), (1u << 20) + 65536);

  BundleLimits total;
  total.total_bytes = 10;
  bundle_add_packet(d / "two.zip", "a.pkt", "123456");
  bundle_add_packet(d / "two.zip", "b.pkt", "123456");
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(d / "two.zip", d / "o2", total); }),
            "zip error: archive unpacks to more than 10 bytes");
  BundleLimits few;
  few.entries = 1;
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(d / "two.zip", d / "o3", few); }),
            "zip error: archive holds 2 entries, more than 1");

  // Truncated and foreign files.
  std::string whole = slurp(d / "two.zip");
  write(d / "cut.zip", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(d / "cut.zip", d / "o4"); }).rfind("zip error: ", 0), 0u);
  write(d / "text.mo0", "hello");
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(d / "text.mo0", d / "o5"); }).rfind("zip error: ", 0), 0u);
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(d / "missing.mo0", d / "o6"); }),
            "I/O error: No such file or directory");

  // A damaged checksum fails the copy.
  make_zip(d / "crc.zip", {{"a.pkt", "payload"}});
  patch_headers(d / "crc.zip", 14, 16, 0x1234, false);
  EXPECT_EQ(zip_error_text([&] { unpack_bundle(d / "crc.zip", d / "o7"); }).rfind("zip error: ", 0), 0u);
}
