// Test helpers for the file areas: areas in a rig's settings, files in their
// folders, ZIP files made with libzip, and a session whose connection is a
// loopback socket with an lrzsz program on the other end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/files.hpp"
#include "db/users.hpp"
#include "tests/support/db_fixture.hpp"
#include "files/files.hpp"
#include "session/session.hpp"
#include "tests/support/shell_support.hpp"
#include "session/socket_stream.hpp"

extern char** environ;

namespace kestrove::testing {

namespace fs = std::filesystem;

inline FileArea file_area(std::string code, std::string name, std::string path = "") {
  FileArea a;
  a.code = std::move(code);
  a.name = std::move(name);
  a.path = path.empty() ? a.code : std::move(path);
  a.upload_level = 0;
  return a;
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void set_mtime(const fs::path& p, int64_t unix_secs) {
  struct utimbuf t{time_t(unix_secs), time_t(unix_secs)};
  ::utime(p.c_str(), &t);
}

inline std::string random_text(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// A ZIP file of (name, content) entries, deflated unless `stored`.
inline void make_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries,
                     bool stored = false, const char* password = nullptr) {
  fs::create_directories(p.parent_path());
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    // libzip keeps the buffer until zip_close; the copy it frees is its own.
    void* copy = malloc(content.size() + 1);
    memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (i < 0) ADD_FAILURE() << zip_strerror(z);
    ASSERT_GE(i, 0);
    if (stored) zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);
    if (password) {
      ASSERT_EQ(zip_file_set_encryption(z, zip_uint64_t(i), ZIP_EM_TRAD_PKWARE, password), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The rows of one area straight from the table.
inline std::vector<FileRec> rows_of(const Db& db, const std::string& area) { return files_in_area(db, area); }

inline const FileRec* row_named(const std::vector<FileRec>& rows, std::string_view name) {
  for (const FileRec& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

// Rows of the activity log with exactly this text.
inline int64_t log_count(const Db& db, const std::string& text) {
  DbGuard g(db);
  Stmt st(g, "SELECT COUNT(*) FROM log WHERE text=?1");
  st.binds(text);
  return st.step() ? st.int64(0) : 0;
}

// A ShellRig with file areas under its BBS folder.
struct FilesRig : ShellRig {
  explicit FilesRig(std::vector<std::string> typed = {}, std::vector<FileArea> areas = {})
      : FilesRig(paced_keys(std::move(typed)), ScriptedStream::AtEnd::Close, std::move(areas)) {}
  FilesRig(std::vector<ScriptedStream::Chunk> script, ScriptedStream::AtEnd at_end,
           std::vector<FileArea> areas = {})
      : ShellRig(std::move(script), at_end) {
    if (areas.empty()) areas = {file_area("MAIN", "Main files"), file_area("GAMES", "Games")};
    Config& c = settings();
    c.file_areas = std::move(areas);
    c.main.uploads.test_archives = false;
    c.main.uploads.reject_duplicates = false;
    s->term.paging = false;
    s->term.cols = 80;
    s->term.rows = 24;
  }
  fs::path folder(size_t area = 0) const { return file_area_folder(*config, config->file_areas[area]); }
  fs::path put(const std::string& name, std::string_view bytes, size_t area = 0) {
    fs::path p = folder(area) / name;
    write_bytes(p, bytes);
    return p;
  }
  const FileArea& area(size_t i = 0) const { return config->file_areas[i]; }
};

// A connection that keeps a copy of everything written to it, and tells
// `after_write` (when set) once each write has reached the connection.
class RecordingStream final : public ConnStream {
 public:
  RecordingStream(std::unique_ptr<ConnStream> inner, std::shared_ptr<std::string> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}
  std::function<void()> after_write;
  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    size_t n = co_await inner_->read_some(buf);
    co_return n;
  }
  std::optional<size_t> try_read(std::span<uint8_t> buf) override { return inner_->try_read(buf); }
  boost::asio::awaitable<void> write(std::span<const uint8_t> data) override {
    record_->append(reinterpret_cast<const char*>(data.data()), data.size());
    co_await inner_->write(data);
    if (after_write) after_write();
  }
  boost::asio::awaitable<void> flush() override { co_await inner_->flush(); }
  boost::asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }

 private:
  std::unique_ptr<ConnStream> inner_;
  std::shared_ptr<std::string> record_;
};

// What an upload shows before its transfer starts.
inline constexpr const char* kUploadPrompt = "Start your upload now.";

// An lrzsz program on the far end of a loopback TCP connection, and a
// session over the near end; real time.
struct PeerRig {
  explicit PeerRig(std::vector<FileArea> areas = {}) : dir(make_temp_dir()) {
    ::signal(SIGPIPE, SIG_IGN);
    namespace ip = boost::asio::ip;
    ip::tcp::acceptor acc(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket far(io), near(io);
    far.connect(acc.local_endpoint());
    acc.accept(near);
    near.set_option(ip::tcp::no_delay(true));
    far.set_option(ip::tcp::no_delay(true));
    peer_dir = dir / "peer";
    fs::create_directories(peer_dir);
    far_fd = far.release();
    auto recording = std::make_unique<RecordingStream>(make_socket_stream(std::move(near)), sent);
    recording_ = recording.get();
    s = std::make_unique<Session>(std::move(recording));
    s->term.utf8 = true;
    s->term.paging = false;
    s->via = "RLogin";
    s->node = 2;
    s->user.id = 1;
    s->user.alias = "Alice";
    s->user.level = 50;
    s->user.minutes_per_day = 60;
    s->db = db_open(dir / "data" / "kestrove.db");
    auto c = std::make_shared<Config>();
    c->home = dir;
    c->main = default_config();
    c->main.uploads.test_archives = false;
    c->main.uploads.reject_duplicates = false;
    c->file_areas = areas.empty() ? std::vector<FileArea>{file_area("MAIN", "Main files")} : std::move(areas);
    config = c;
    s->settings = c;
    // A user row for save_user to find.
    User u = create_user(s->db, "Alice", "secret", 50, 60);
    s->user.id = u.id;
  }
  // Starts the program on the far end, in the peer folder.
  void start(std::vector<std::string> argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, far_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, far_fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "peer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, peer_dir.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(far_fd);
    far_fd = -1;
  }
  // Starts the program once the session has sent `text` (a prompt it shows
  // before the transfer). sz drops what came in before it started but takes
  // a 'C' that comes later for a YMODEM receiver's request, so the prompt
  // must be on the line before sz is.
  void start_after_sent(std::string text, std::vector<std::string> argv) {
    recording_->after_write = [this, text = std::move(text), argv = std::move(argv)] {
      // Once started, far_fd is gone and later writes pass by.
      if (far_fd < 0 || sent->find(text) == std::string::npos) return;
      start(argv);
    };
  }
  ~PeerRig() {
    if (far_fd >= 0) ::close(far_fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    s.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path folder(size_t area = 0) const { return file_area_folder(*config, config->file_areas[area]); }

  // Runs the coroutine on real time; gives the text the session sent.
  void run(boost::asio::awaitable<void> aw) {
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
    io.run();
    io.restart();
    if (error) std::rethrow_exception(error);
  }
  // The peer's exit status (killed after the limit).
  int wait_peer(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string peer_log() const { return read_bytes(dir / "peer.log"); }
  // Everything the session sent or still holds to send.
  std::string said() const { return *sent + s->term.output; }

  boost::asio::io_context io;
  std::shared_ptr<std::string> sent = std::make_shared<std::string>();
  fs::path dir, peer_dir;
  int far_fd = -1;
  pid_t pid = -1;
  std::shared_ptr<const Config> config;
  std::unique_ptr<Session> s;

 private:
  RecordingStream* recording_ = nullptr;
};

}  // namespace kestrove::testing
