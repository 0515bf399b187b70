// Transfers against Debian's lrzsz programs (sz, rz) as the other side.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace xfer::test {
namespace {

using Paths = std::vector<fs::path>;

struct Folders {
  TempDir ours;    // where our side keeps or stores files
  TempDir theirs;  // the lrzsz program's working folder
};

Outcome<std::vector<SentFile>> send_to(std::vector<std::string> argv, const fs::path& cwd,
                                       Paths files, XferProtocol proto,
                                       XferOptions opts = quick_options()) {
  return with_peer<std::vector<SentFile>>(std::move(argv), cwd, [&](XferStream& s, Peer&) {
    return xfer_send(files, {}, s, opts, proto);
  });
}

Outcome<std::vector<ReceivedFile>> receive_from(std::vector<std::string> argv, const fs::path& cwd,
                                                const fs::path& folder, XferProtocol proto,
                                                std::uint64_t limit = 1ull << 34,
                                                XferOptions opts = quick_options()) {
  return with_peer<std::vector<ReceivedFile>>(std::move(argv), cwd, [&](XferStream& s, Peer&) {
    return xfer_receive(folder, {}, limit, s, opts, proto);
  });
}

TEST(Lrzsz, ZmodemSendToRzSingleFilesOfEverySize) {
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 70000u}) {
    Folders f;
    Bytes data = random_bytes(size, static_cast<unsigned>(size));
    write_file(f.ours / "file.bin", data);
    auto out = send_to({"rz", "-q"}, f.theirs.path(), {f.ours / "file.bin"}, XferProtocol::Zmodem);
    ASSERT_FALSE(out.error) << size << ": " << out.error->what() << "\n" << out.peer_log;
    EXPECT_EQ(out.peer_status, 0) << out.peer_log;
    ASSERT_EQ(out.value->size(), 1u);
    EXPECT_EQ((*out.value)[0].bytes, size);
    EXPECT_FALSE((*out.value)[0].skipped);
    EXPECT_EQ(read_file(f.theirs / "file.bin"), data) << size;
  }
}

TEST(Lrzsz, SzToZmodemReceiveBatchWithAllByteValues) {
  Folders f;
  Bytes a = all_byte_values(40), b = random_bytes(300000, 7), empty;
  write_file(f.theirs / "a.bin", a);
  write_file(f.theirs / "b b.bin", b);
  write_file(f.theirs / "empty", empty);
  auto out = receive_from({"sz", "-q", "a.bin", "b b.bin", "empty"}, f.theirs.path(),
                          f.ours.path(), XferProtocol::Zmodem);
  ASSERT_FALSE(out.error) << out.error->what() << "\n" << out.peer_log;
  EXPECT_EQ(out.peer_status, 0) << out.peer_log;
  ASSERT_EQ(out.value->size(), 3u);
  EXPECT_EQ((*out.value)[1].requested_name, "b b.bin");
  EXPECT_EQ((*out.value)[1].path, f.ours / "b_b.bin");
  EXPECT_EQ(read_file(f.ours / "a.bin"), a);
  EXPECT_EQ(read_file(f.ours / "b_b.bin"), b);
  EXPECT_EQ(read_file(f.ours / "empty"), empty);
}

}  // namespace
}  // namespace xfer::test
