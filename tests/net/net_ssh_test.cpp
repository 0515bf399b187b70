// SSH callers: the host key file, the authentication decisions and the
// channel requests of the handler, the pipe and the channel pump, and the
// listener against misbehaving clients (raw sockets and libssh's client).
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/db_fixture.hpp"
#include "server/filter.hpp"
#include "net/ssh.hpp"
#include "server/server.hpp"
#include "tests/support/server_fixture.hpp"
#include "term/term.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs a shell command; its standard output (the status must be 0).
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  EXPECT_EQ(status, 0) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- Host key file ----

class SshHostKeyFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> folder_names(const fs::path& d) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir;
};

TEST_F(SshHostKeyFile, MadeWhenMissingOwnerOnlyAndReadBySshKeygen) {
  fs::path file = dir / "data" / "ssh_host_ed25519_key";
  mode_t old = ::umask(0);  // even a permissive umask gives an owner-only file
  SshHostKey key = load_host_key_file(file);
  ::umask(old);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(folder_names(dir / "data"), std::vector<std::string>{"ssh_host_ed25519_key"});

  std::string text = slurp(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) EXPECT_EQ(lines[i].size(), 70u) << i;
    else EXPECT_LE(lines[i].size(), 70u);
  }

  EXPECT_EQ(run_command("ssh-keygen -y -f " + file.string()), key.public_line());
  EXPECT_NE(run_command("ssh-keygen -l -f " + file.string()).find(key.fingerprint()), std::string::npos);
}

TEST_F(SshHostKeyFile, ReloadedIdenticalWithoutRewriting) {
  fs::path file = dir / "ssh_host_ed25519_key";
  SshHostKey first = load_host_key_file(file);
  std::string bytes = slurp(file);
  auto stamp = fs::last_write_time(file);
  SshHostKey second = load_host_key_file(file);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second.public_line(), first.public_line());
  EXPECT_EQ(slurp(file), bytes);
  EXPECT_EQ(fs::last_write_time(file), stamp);
  // A fresh key is another key.
  EXPECT_NE(ssh_host_key_generate().public_key(), first.public_key());
}

TEST_F(SshHostKeyFile, ReadsAKeyMadeBySshKeygen) {
  fs::path file = dir / "made";
  run_command("ssh-keygen -q -t ed25519 -N '' -C kestrove-test -f " + file.string());
  SshHostKey key = load_host_key_file(file);
  std::string want = run_command("ssh-keygen -y -f " + file.string());
  EXPECT_EQ(want.substr(0, want.rfind(' ')), key.public_line());
  // And what we write back decodes to the same key.
  EXPECT_EQ(ssh_host_key_decode(ssh_host_key_encode(key)), key);
}

TEST_F(SshHostKeyFile, DamagedOrForeignFilesAreRefusedAndKept) {
  SshHostKey key = ssh_host_key_generate();
  std::string good = ssh_host_key_encode(key);
  auto good_lines = lines_of(good);
  std::string truncated = good_lines[0] + "\n" + good_lines[1] + "\n" + good_lines.back() + "\n";
  std::string flipped = good;
  // A letter inside the secret half (the fourth line holds it).
  size_t at = good.find('\n', good.find('\n', good.find('\n', good.find('\n') + 1) + 1) + 1) + 10;
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  run_command("ssh-keygen -q -t ed25519 -N 'pass phrase' -f " + (dir / "locked").string());
  run_command("ssh-keygen -q -t ecdsa -N '' -f " + (dir / "ecdsa").string());
  std::string locked = slurp(dir / "locked");
  std::string ecdsa = slurp(dir / "ecdsa");

  struct Case {
    const char* what;
    std::string text;
    const char* says;
  } cases[] = {
      {"not a key", "hello, this is no key\n", "not an OpenSSH private key"},
      {"empty", "", "not an OpenSSH private key"},
      {"no end line", good_lines[0] + "\n" + good_lines[1] + "\n", "no \"-----END"},
      {"bad base64", good_lines[0] + "\n*!*!\n" + good_lines.back() + "\n", "bad base64"},
      {"cut short", truncated, "damaged"},
      {"one letter changed", flipped, "damaged"},
      {"a passphrase", locked, "passphrase"},
      {"another key type", ecdsa, "not an Ed25519 key"},
      {"not text", std::string("\xff\xfe\x00\x01", 4), "not an OpenSSH private key"},
  };
  for (const Case& c : cases) {
    fs::path file = dir / "ssh_host_ed25519_key";
    spit(file, c.text);
    try {
      load_host_key_file(file);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const Error& e) {
      EXPECT_NE(e.joined().find(c.says), std::string::npos) << c.what << ": " << e.joined();
      EXPECT_NE(e.joined().find("reading " + file.string()), std::string::npos) << e.joined();
    }
    EXPECT_EQ(slurp(file), c.text) << c.what << ": the file must stay as it was";
  }
  // CR LF line ends (a file edited on Windows) still read.
  std::string crlf;
  for (auto& l : good_lines) crlf += l + "\r\n";
  spit(dir / "crlf", crlf);
  EXPECT_EQ(load_host_key_file(dir / "crlf"), key);
}

TEST_F(SshHostKeyFile, UnreadableOrUnwritablePlacesAreErrors) {
  fs::create_directories(dir / "adir");
  EXPECT_THROW(
      {
        try {
          load_host_key_file(dir / "adir");
        } catch (const Error& e) {
          EXPECT_NE(e.joined().find("reading "), std::string::npos) << e.joined();
          throw;
        }
      },
      Error);
  spit(dir / "afile", "x");
  try {
    load_host_key_file(dir / "afile" / "ssh_host_ed25519_key");
    ADD_FAILURE() << "read under a file";
  } catch (const Error& e) {
    EXPECT_NE(e.joined().find("reading "), std::string::npos) << e.joined();
  }
  // A folder where nothing can be made.
  const fs::path nowhere = "/proc/kestrove-test-nowhere/ssh_host_ed25519_key";
  try {
    load_host_key_file(nowhere);
    ADD_FAILURE() << "wrote into /proc";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined().rfind("writing " + nowhere.string() + ": ", 0), 0u) << e.joined();
  }
  EXPECT_EQ(slurp(dir / "afile"), "x");
}

// ---- Authentication ----

TEST(SshAuthGate, FirstRefusalAtOnceLaterOnesAfterTheDelayAndTheLimit) {
  SshLimits limits;
  SshAuthGate gate(limits);
  Clock::steady_point t0{std::chrono::seconds(100)};
  for (unsigned i = 1; i <= 10; ++i) {
    auto now = t0 + std::chrono::seconds(i * 3);
    ASSERT_TRUE(gate.arrive(now)) << i;
    EXPECT_EQ(gate.refusal_due(), i == 1 ? now : now + 2s) << i;
  }
  EXPECT_FALSE(gate.arrive(t0 + 60s));
  EXPECT_EQ(gate.requests(), 11u);
}

TEST(SshSignupName, NewInAnyCaseOnly) {
  for (const char* yes : {"new", "NEW", "New", "nEw"}) EXPECT_TRUE(is_signup_name(yes)) << yes;
  for (const char* no : {"", "ne", "news", " new", "new ", "n\xc3\xa9w", "neW\n"})
    EXPECT_FALSE(is_signup_name(no)) << no;
}

class SshHandlerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    make_server("[bbs]\nnodes = 3\n[security]\nmax_login_failures = 3\n");
    alice = create_user(db, "Alice", "secret99", 20, 60).id;
    User bob = create_user(db, "Bob", "bobsword", 20, 60);
    bob.deleted = true;
    save_user(db, bob);
  }
  std::unique_ptr<SshHandler> handler(std::string ip = "203.0.113.7") {
    auto h = std::make_unique<SshHandler>(server, SocketAddr{ip, 40000},
                                          [this](SessionStart s) { started.push_back(std::move(s)); });
    return h;
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (auto& e : recent_log(db, 100)) out.push_back(e.text);
    return out;
  }
  int64_t alice = 0;
  std::vector<SessionStart> started;
};

TEST_F(SshHandlerTest, AuthenticationDecisions) {
  using A = SshHandler::Auth;
  struct Case {
    const char* what;
    bool none;  // method "none", else "password"
    const char* user;
    const char* password;
    A want;
    std::optional<int64_t> user_id;
    std::optional<std::string> unknown;
  } cases[] = {
      {"sign-up name, none", true, "new", "", A::Accept, {}, {}},
      {"sign-up name in capitals, none", true, "NEW", "", A::Accept, {}, {}},
      {"a user, none", true, "alice", "", A::Refuse, {}, {}},
      {"almost the sign-up name", true, "news", "", A::Refuse, {}, {}},
      {"sign-up name with any password", false, "New", "whatever", A::Accept, {}, {}},
      {"right password", false, "alice", "secret99", A::Accept, alice, {}},
      {"alias in another case", false, "ALICE", "secret99", A::Accept, alice, {}},
      {"user by number", false, "#1", "secret99", A::Accept, alice, {}},
      {"wrong password", false, "alice", "secret98", A::Refuse, {}, {}},
      {"unknown name", false, "carol", "anything", A::Accept, {}, "carol"},
      {"deleted user", false, "Bob", "bobsword", A::Accept, {}, "Bob"},
      {"control characters", false, "ca\x1b[2Jrol\x01y", "x", A::Accept, {}, "carol"},
      {"very long name", false, "abcdefghijklmnopqrstuvwxyzabcdefghij", "x", A::Accept, {},
       "abcdefghijklmnopqrstuvwxy"},
  };
  for (const Case& c : cases) {
    auto h = handler("127.0.0.1");
    A got = c.none ? h->auth_none(c.user) : h->auth_password(c.user, c.password);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(h->user_id, c.user_id) << c.what;
    EXPECT_EQ(h->unknown_name, c.unknown) << c.what;
    EXPECT_EQ(h->password, c.user_id ? std::optional<std::string>(c.password) : std::nullopt) << c.what;
  }
}

TEST_F(SshHandlerTest, RefusedPasswordsCountTowardTheLockOut) {
  using A = SshHandler::Auth;
  const std::string ip = "203.0.113.7";
  auto h = handler(ip);
  EXPECT_EQ(h->auth_password("alice", "nope1"), A::Refuse);
  EXPECT_EQ(h->auth_password("alice", "nope2"), A::Refuse);
  // The third failure within the window blocks the address, as at the
  // log-on prompt.
  EXPECT_EQ(handler(ip)->auth_password("alice", "nope3"), A::RefuseAndEnd);
  auto texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "failed login as alice from " + ip), 3);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), ip + " blocked after too many failed logins"), 1);
  EXPECT_EQ(filter_check_connection(server->filter, *current_config(*server), ip).kind,
            FilterVerdict::Kind::Drop);
  // Passwords are never written down.
  for (auto& t : texts) EXPECT_EQ(t.find("nope"), std::string::npos) << t;
  // Another address is not touched.
  EXPECT_EQ(filter_check_connection(server->filter, *current_config(*server), "198.51.100.1").kind,
            FilterVerdict::Kind::Allow);
}

TEST_F(SshHandlerTest, DatabaseFailureFailsTheCheck) {
  raw_exec(data_dir(*current_config(*server)) / "kestrove.db", "ALTER TABLE users RENAME TO gone");
  EXPECT_EQ(handler()->auth_password("alice", "secret99"), SshHandler::Auth::Fail);
}

TEST_F(SshHandlerTest, PtyTerminalTypeSizeAndCharsetReachTheSession) {
  struct Case {
    const char* what;
    std::optional<std::string> term;  // none: no pty-req
    uint32_t cols, rows;
    std::string want_term;
    Utf8Choice want_charset;
    std::optional<std::pair<uint16_t, uint16_t>> want_window;
  } cases[] = {
      {"no pty", {}, 0, 0, "xterm", Utf8Choice::Yes, {}},
      {"SyncTERM", "SyncTERM", 80, 25, "syncterm", Utf8Choice::No, std::pair<uint16_t, uint16_t>{80, 25}},
      {"ansi-bbs", "ANSI-BBS", 132, 50, "ansi-bbs", Utf8Choice::No, std::pair<uint16_t, uint16_t>{132, 50}},
      {"plain ansi", "ansi", 80, 24, "ansi", Utf8Choice::No, std::pair<uint16_t, uint16_t>{80, 24}},
      {"pcansi", "PCANSI", 80, 24, "pcansi", Utf8Choice::No, std::pair<uint16_t, uint16_t>{80, 24}},
      {"ansi as part of a name", "ansiterm", 80, 24, "ansiterm", Utf8Choice::Yes,
       std::pair<uint16_t, uint16_t>{80, 24}},
      {"xterm", "xterm-256color", 100, 30, "xterm-256color", Utf8Choice::Yes,
       std::pair<uint16_t, uint16_t>{100, 30}},
      {"Unicode lower-casing", "\xc3\x84TERM", 90, 40, "\xc3\xa4term", Utf8Choice::Yes,
       std::pair<uint16_t, uint16_t>{90, 40}},
      {"no columns", "vt100", 0, 24, "vt100", Utf8Choice::Yes, {}},
      {"no rows", "vt100", 80, 0, "vt100", Utf8Choice::Yes, {}},
      {"low 16 bits", "vt100", 65536 + 81, 65536 * 2 + 26, "vt100", Utf8Choice::Yes,
       std::pair<uint16_t, uint16_t>{81, 26}},
  };
  for (const Case& c : cases) {
    started.clear();
    auto h = handler();
    ASSERT_EQ(h->auth_password("alice", "secret99"), SshHandler::Auth::Accept);
    if (c.term) h->pty_request(*c.term, c.cols, c.rows);
    ASSERT_NE(h->shell(), nullptr) << c.what;
    ASSERT_EQ(started.size(), 1u) << c.what;
    SessionStart& s = started[0];
    EXPECT_EQ(s.via, "SSH");
    EXPECT_EQ(s.peer, (SocketAddr{"203.0.113.7", 40000}));
    EXPECT_EQ(s.term_type_slot->get(), c.want_term) << c.what;
    EXPECT_EQ(s.utf8_choice, c.want_charset) << c.what;
    EXPECT_EQ(s.window_slot->pending, c.want_window.has_value()) << c.what;
    if (c.want_window) {
      EXPECT_EQ(s.window_slot->cols, c.want_window->first) << c.what;
      EXPECT_EQ(s.window_slot->rows, c.want_window->second) << c.what;
    }
    EXPECT_EQ(s.preset_user_id, alice);
    EXPECT_EQ(s.password, "secret99");
    EXPECT_FALSE(s.unknown_name);
    EXPECT_FALSE(s.door_code);
    EXPECT_TRUE(s.filter_passed);
    EXPECT_NE(s.conn, nullptr);
  }
}

TEST_F(SshHandlerTest, OneShellPerConnectionAndWindowChangesFollow) {
  auto h = handler();
  h->auth_password("carol", "x");
  EXPECT_TRUE(h->channel_open());
  auto pipe = h->shell();
  ASSERT_NE(pipe, nullptr);
  EXPECT_FALSE(h->channel_open());
  EXPECT_EQ(h->shell(), nullptr);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].unknown_name, "carol");
  EXPECT_FALSE(started[0].preset_user_id);

  auto& slot = *started[0].window_slot;
  h->window_change(120, 40);
  EXPECT_TRUE(slot.pending);
  EXPECT_EQ(slot.cols, 120);
  EXPECT_EQ(slot.rows, 40);
  slot.pending = false;
  h->window_change(0, 50);
  EXPECT_FALSE(slot.pending);
  // A terminal type that comes after the start no longer matters, but is
  // stored all the same.
  h->pty_request("syncterm", 80, 25);
  EXPECT_EQ(started[0].utf8_choice, Utf8Choice::Yes);
}

TEST_F(SshHandlerTest, CallerBytesGoToTheSessionOnlyAfterTheShell) {
  auto h = handler();
  std::string early = "typed too soon";
  EXPECT_EQ(h->data(std::span(reinterpret_cast<const uint8_t*>(early.data()), early.size())), early.size());
  h->shell();
  ConnStream& near = *started[0].conn;
  std::string later = "hello";
  EXPECT_EQ(h->data(std::span(reinterpret_cast<const uint8_t*>(later.data()), later.size())), later.size());
  std::array<uint8_t, 64> buf{};
  auto n = near.try_read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hello");
  EXPECT_FALSE(near.try_read(buf));
  // The caller's end of input: what waits is read, then end of stream.
  h->data(std::span(reinterpret_cast<const uint8_t*>(later.data()), 2));
  h->end_of_input();
  EXPECT_EQ(near.try_read(buf), 2u);
  EXPECT_EQ(near.try_read(buf), 0u);
  EXPECT_EQ(h->writer, nullptr);
  // Bytes after the end are dropped.
  EXPECT_EQ(h->data(std::span(reinterpret_cast<const uint8_t*>(later.data()), later.size())), later.size());
}

// ---- The pipe and the pump ----

struct FakeChannel : SshChannelSink {
  std::optional<size_t> send_data(std::span<const uint8_t> bytes) override {
    if (gone) return std::nullopt;
    size_t n = std::min(bytes.size(), window);
    if (n == 0) return size_t(0);
    window -= n;
    sends.emplace_back(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    return n;
  }
  void send_eof() override { events += "eof "; }
  void close() override { events += "close "; }
  std::string all() const {
    std::string s;
    for (auto& p : sends) s += p;
    return s;
  }
  size_t window = SIZE_MAX;
  bool gone = false;
  std::vector<std::string> sends;
  std::string events;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
  return s;
}

// Runs the session's side of a pipe on an io_context thread.
struct SessionSide {
  asio::io_context io;
  std::thread thread;
  template <class F>
  void start(F f) {
    asio::co_spawn(io, std::move(f), [](std::exception_ptr) {});
    thread = std::thread([this] { io.run(); });
  }
  ~SessionSide() {
    if (thread.joinable()) thread.join();
  }
};

TEST(SshChannelPump, RelaysTheSessionsOutputUnchangedThenEndOfFileAndClose) {
  auto pipe = SessionPipe::make(kSessionPipeCapacity);
  std::shared_ptr<ConnStream> near = pipe->take_near_end();
  EXPECT_EQ(pipe->take_near_end(), nullptr);
  std::atomic<int> wakes{0};
  pipe->on_near_activity([&] { ++wakes; });
  const std::string text = pattern(200000);  // more than the pipe holds
  std::atomic<bool> written{false};
  SessionSide side;
  side.start([near, &text, &written]() -> asio::awaitable<void> {
    co_await near->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    written = true;
    co_await near->shutdown();
  });
  SshChannelPump pump(pipe);
  FakeChannel ch;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ssh_channel_pump(pump, ch) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(pump.ended);
  EXPECT_TRUE(written);
  EXPECT_EQ(ch.all(), text);
  for (auto& s : ch.sends) {
    EXPECT_GT(s.size(), 0u);
    EXPECT_LE(s.size(), 16384u);
  }
  EXPECT_EQ(ch.events, "eof close ");
  EXPECT_GT(wakes.load(), 0);
  // Once ended it sends nothing more.
  EXPECT_TRUE(ssh_channel_pump(pump, ch));
  EXPECT_EQ(ch.events, "eof close ");
}

TEST(SshChannelPump, WaitsForTheCallersWindowAndEndsWhenTheConnectionHasGone) {
  auto pipe = SessionPipe::make(kSessionPipeCapacity);
  auto near = pipe->take_near_end();
  SessionSide side;
  std::shared_ptr<ConnStream> held = std::move(near);
  const std::string text = pattern(30000);
  side.start([held, &text]() -> asio::awaitable<void> {
    co_await held->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  });
  side.thread.join();
  SshChannelPump pump(pipe);
  FakeChannel ch;
  ch.window = 1000;
  EXPECT_FALSE(ssh_channel_pump(pump, ch));
  EXPECT_EQ(ch.all(), text.substr(0, 1000));
  EXPECT_FALSE(ssh_channel_pump(pump, ch));  // still no room: nothing sent
  EXPECT_EQ(ch.sends.size(), 1u);
  ch.window = 20000;
  EXPECT_FALSE(ssh_channel_pump(pump, ch));
  EXPECT_EQ(ch.all(), text.substr(0, 21000));
  ch.gone = true;
  EXPECT_TRUE(ssh_channel_pump(pump, ch));
  EXPECT_EQ(ch.events, "eof close ");
}

TEST(SessionPipe, HoldsAtMostItsCapacityEachWay) {
  auto pipe = SessionPipe::make(kSessionPipeCapacity);
  auto near = pipe->take_near_end();
  std::string big = pattern(70000);
  auto n = pipe->write_far(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  EXPECT_EQ(n, kSessionPipeCapacity);
  EXPECT_EQ(pipe->far_space(), 0u);
  std::vector<uint8_t> buf(100000);
  EXPECT_EQ(near->try_read(buf), kSessionPipeCapacity);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + kSessionPipeCapacity), big.substr(0, kSessionPipeCapacity));
  EXPECT_EQ(pipe->far_space(), kSessionPipeCapacity);
  EXPECT_FALSE(pipe->read_far(buf));  // the session wrote nothing
}

TEST(SessionPipe, AGoneConnectionHangsTheSessionUpAtOnce) {
  auto pipe = SessionPipe::make(kSessionPipeCapacity);
  std::shared_ptr<ConnStream> near = pipe->take_near_end();
  std::promise<size_t> got;
  std::promise<bool> write_failed;
  SessionSide side;
  side.start([near, &got, &write_failed]() -> asio::awaitable<void> {
    std::array<uint8_t, 16> buf{};
    got.set_value(co_await near->read_some(buf));  // waits: nothing came yet
    bool failed = false;
    try {
      co_await near->write(std::span(buf.data(), 4));
    } catch (const std::exception&) {
      failed = true;
    }
    write_failed.set_value(failed);
  });
  std::this_thread::sleep_for(10ms);  // let the read start waiting
  pipe->close_far();
  EXPECT_EQ(got.get_future().get(), 0u);
  EXPECT_TRUE(write_failed.get_future().get());
}

TEST(SessionPipe, TheSessionLettingGoEndsTheCallersInput) {
  auto pipe = SessionPipe::make(kSessionPipeCapacity);
  auto near = pipe->take_near_end();
  std::string hi = "hi";
  EXPECT_EQ(pipe->write_far(std::span(reinterpret_cast<const uint8_t*>(hi.data()), 2)), 2u);
  near.reset();
  std::array<uint8_t, 8> buf{};
  EXPECT_EQ(pipe->read_far(buf), 0u);
  EXPECT_FALSE(pipe->write_far(std::span(reinterpret_cast<const uint8_t*>(hi.data()), 2)));
}

TEST(SshSessionLauncher, StartsNothingOnceClosed) {
  asio::io_context io;
  SshSessionLauncher launcher(io);
  auto started = SessionPipe::make(kSessionPipeCapacity);
  SessionStart first;
  first.conn = started->take_near_end();
  EXPECT_TRUE(launcher.start(std::move(first)));

  launcher.close();
  auto refused = SessionPipe::make(kSessionPipeCapacity);
  SessionStart second;
  second.conn = refused->take_near_end();
  EXPECT_FALSE(launcher.start(std::move(second)));
  // The refused caller is let go at once; the started one waits for the
  // runtime (which is never run here) to take it.
  std::string hi = "hi";
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(hi.data()), 2);
  EXPECT_FALSE(refused->write_far(bytes));
  EXPECT_TRUE(started->write_far(bytes));
}

// ---- The listener against real sockets ----

// A listener on a loopback port, run on a thread of its own.
class SshListenerTest : public ServerTest {
 protected:
  void start(SshLimits limits, const std::string& toml = "[bbs]\nnodes = 3\n") {
    make_server(toml);
    create_user(db, "Alice", "secret99", 20, 60);
    std::promise<uint16_t> bound;
    auto fut = bound.get_future();
    limits.poll_slice = 20ms;
    io.emplace();
    asio::co_spawn(*io, ssh_listener_with("127.0.0.1:0", server, limits,
                                         [&bound](uint16_t p) { bound.set_value(p); }),
                   [this](std::exception_ptr e) {
                     if (e) listener_failed = true;
                   });
    thread = std::thread([this] { io->run(); });
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    port = fut.get();
  }
  void TearDown() override {
    for (auto s : sessions) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    sessions.clear();
    stop_listener();
    ServerTest::TearDown();
  }
  void stop_listener() {
    if (io) io->stop();
    if (thread.joinable()) thread.join();
    // Dropping the listener's task ends its connections.
    io.reset();
  }

  // A plain socket to the listener, from the loopback address `from`.
  int connect_raw(const char* from = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Everything the server sends until it closes (or `limit` passes).
  std::string read_until_closed(int fd, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        out += "<still open>";
        return out;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
  std::string read_line(int fd) {
    std::string out;
    char c;
    while (out.size() < 300 && ::recv(fd, &c, 1, 0) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
  // A libssh client session connected to the listener (key exchange done).
  ssh_session client(const char* user, const char* from = "127.0.0.1") {
    ssh_session s = ssh_new();
    ssh_options_set(s, SSH_OPTIONS_BINDADDR, from);
    int verbosity = SSH_LOG_NOLOG;
    bool no = false;
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    unsigned int p = port;
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_USER, user);
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    long timeout = 20;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    EXPECT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
    sessions.push_back(s);
    return s;
  }
  void drop(ssh_session s) {
    ssh_disconnect(s);
    ssh_free(s);
    std::erase(sessions, s);
  }
  std::optional<asio::io_context> io;
  std::thread thread;
  uint16_t port = 0;
  bool listener_failed = false;
  std::vector<ssh_session> sessions;
};

TEST_F(SshListenerTest, VersionLineThenGarbageIsDropped) {
  start(SshLimits{});
  int fd = connect_raw();
  EXPECT_EQ(read_line(fd), "SSH-2.0-Kestrove_" KESTROVE_VERSION "\r\n");
  std::string junk = "GET / HTTP/1.0\r\n\r\n";
  ::send(fd, junk.data(), junk.size(), 0);
  EXPECT_EQ(read_until_closed(fd).find("<still open>"), std::string::npos);
  ::close(fd);

  // A flood with no line end at all.
  fd = connect_raw();
  read_line(fd);
  std::string flood(64 * 1024, 'x');
  ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_until_closed(fd).find("<still open>"), std::string::npos);
  ::close(fd);

  // Others are served all the same.
  ssh_session s = client("new");
  EXPECT_EQ(ssh_userauth_none(s, nullptr), SSH_AUTH_SUCCESS);
}

TEST_F(SshListenerTest, StalledHandshakeIsDroppedAfterTheGraceTime) {
  SshLimits limits;
  limits.login_grace = 120s;
  start(limits);
  int fd = connect_raw();
  read_line(fd);
  std::string hello = "SSH-2.0-OpenSSH_9.2\r\n";
  ::send(fd, hello.data(), hello.size(), 0);
  // Someone else logs in meanwhile.
  ssh_session s = client("new");
  EXPECT_EQ(ssh_userauth_none(s, nullptr), SSH_AUTH_SUCCESS);
  EXPECT_NE(read_until_closed(fd, 200ms).find("<still open>"), std::string::npos);
  clock->advance(121s);
  EXPECT_EQ(read_until_closed(fd).find("<still open>"), std::string::npos);
  ::close(fd);
  // Without a shell the authenticated one goes the same way.
  char buf[16];
  EXPECT_EQ(ssh_get_status(s) & SSH_CLOSED, 0);
  ssh_channel ch = ssh_channel_new(s);
  EXPECT_TRUE(ssh_channel_open_session(ch) != SSH_OK || ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 5000) <= 0);
  ssh_channel_free(ch);
}

TEST_F(SshListenerTest, ConnectionsStillLoggingInAreBounded) {
  SshLimits limits;
  limits.max_pending = 2;
  start(limits);
  int a = connect_raw();
  int b = connect_raw();
  EXPECT_EQ(read_line(a).substr(0, 8), "SSH-2.0-");
  EXPECT_EQ(read_line(b).substr(0, 8), "SSH-2.0-");
  int c = connect_raw();
  EXPECT_EQ(read_until_closed(c), "");  // turned away unheard
  ::close(c);
  ::close(a);
  // Once one has gone, a new caller gets in.
  std::string got;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    int d = connect_raw();
    got = read_line(d);
    ::close(d);
    if (!got.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got.substr(0, 8), "SSH-2.0-");
  ::close(b);
}

// Silent sockets from one address against callers from others: the
// address's share is turned away unheard, others still get in up to the
// listener's own cap, and the version wait frees the share again.
TEST_F(SshListenerTest, OneAddressAtItsShareKeepsNoOtherOut) {
  SshLimits limits;  // 4 per address
  limits.max_pending = 6;
  start(limits);
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(connect_raw("127.0.0.2"));
    EXPECT_EQ(read_line(silent.back()).substr(0, 8), "SSH-2.0-") << i;
  }
  int fifth = connect_raw("127.0.0.2");
  EXPECT_EQ(read_until_closed(fifth), "");
  ::close(fifth);

  silent.push_back(connect_raw("127.0.0.3"));
  EXPECT_EQ(read_line(silent.back()).substr(0, 8), "SSH-2.0-");
  ssh_session caller = client("new", "127.0.0.1");
  EXPECT_EQ(ssh_userauth_none(caller, nullptr), SSH_AUTH_SUCCESS);
  // Six still logging in: the listener's cap turns a seventh away, from
  // whatever address.
  int seventh = connect_raw("127.0.0.4");
  EXPECT_EQ(read_until_closed(seventh), "");
  ::close(seventh);

  // The silent ones go after the version wait; an address's count is given
  // back before its socket closes, so it may come again at once.
  clock->advance(limits.version_wait + 1s);
  for (int fd : silent) {
    EXPECT_EQ(read_until_closed(fd).find("<still open>"), std::string::npos);
    ::close(fd);
  }
  int again = connect_raw("127.0.0.2");
  EXPECT_EQ(read_line(again).substr(0, 8), "SSH-2.0-");
  ::close(again);
  // The caller who spoke is still served.
  ssh_channel ch = ssh_channel_new(caller);
  EXPECT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(caller);
  ssh_channel_free(ch);
}

TEST_F(SshListenerTest, TheVersionLineMustComeWithinTheWait) {
  SshLimits limits;
  limits.version_wait = 10s;
  start(limits);
  struct Case {
    const char* name;
    std::string sends;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"nothing", "", true},
      {"half a line", "SSH-2.0-OpenSSH_9.2", true},
      {"a whole line", "SSH-2.0-OpenSSH_9.2\r\n", false},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    int fd = connect_raw();
    EXPECT_EQ(read_line(fd).substr(0, 8), "SSH-2.0-") << c.name;
    if (!c.sends.empty()) ::send(fd, c.sends.data(), c.sends.size(), 0);
    fds.push_back(fd);
  }
  // The server answers a whole line with its key exchange offer: it has
  // read that line before the clock moves.
  pollfd p{fds[2], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[4096];
  ASSERT_GT(::recv(fds[2], buf, sizeof buf, 0), 0);

  clock->advance(limits.version_wait + 1s);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].closed) continue;
    EXPECT_EQ(read_until_closed(fds[i]).find("<still open>"), std::string::npos) << cases[i].name;
  }
  // The one that spoke and then went silent waits for its key exchange
  // until the key-exchange wait (from the accept), not the whole grace.
  EXPECT_NE(read_until_closed(fds[2], 200ms).find("<still open>"), std::string::npos);
  clock->advance(limits.key_exchange_wait - limits.version_wait);
  ASSERT_LT(limits.key_exchange_wait + 1s, limits.login_grace);
  EXPECT_EQ(read_until_closed(fds[2]).find("<still open>"), std::string::npos);
  for (int fd : fds) ::close(fd);
}

TEST(SshAddressKey, IPv4AsItIsIPv6ByItsNetwork) {
  struct Case {
    const char* ip;
    const char* key;
  };
  for (const Case& c : {Case{"127.0.0.2", "127.0.0.2"}, Case{"203.0.113.9", "203.0.113.9"},
                        Case{"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
                        Case{"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},
                        Case{"::1", "::/64"}})
    EXPECT_EQ(ssh_address_key(c.ip), c.key) << c.ip;
}

TEST_F(SshListenerTest, AuthenticationFloodEndsTheConnection) {
  SshLimits limits;
  limits.rejection_delay = 0ms;
  start(limits);
  ssh_session s = client("alice");
  EXPECT_EQ(ssh_userauth_none(s, nullptr), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PASSWORD, SSH_AUTH_METHOD_PASSWORD);
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(ssh_userauth_password(s, nullptr, "wrong"), SSH_AUTH_DENIED) << i;
  // The eleventh request of the connection ends it.
  EXPECT_NE(ssh_userauth_password(s, nullptr, "secret99"), SSH_AUTH_SUCCESS);
  EXPECT_FALSE(ssh_is_connected(s) && ssh_userauth_password(s, nullptr, "secret99") == SSH_AUTH_SUCCESS);
  // A new connection starts afresh.
  ssh_session again = client("alice");
  EXPECT_EQ(ssh_userauth_password(again, nullptr, "secret99"), SSH_AUTH_SUCCESS);
}

TEST_F(SshListenerTest, ChannelFloodIsRefusedThenEndsTheConnection) {
  SshLimits limits;
  limits.max_open_channels = 4;
  limits.max_channel_requests = 16;
  start(limits);
  ssh_session s = client("new");
  ASSERT_EQ(ssh_userauth_none(s, nullptr), SSH_AUTH_SUCCESS);
  std::vector<ssh_channel> open;
  int opened = 0, refused = 0;
  for (int i = 0; i < 16; ++i) {
    ssh_channel ch = ssh_channel_new(s);
    if (ssh_channel_open_session(ch) == SSH_OK) {
      ++opened;
      open.push_back(ch);
    } else {
      ++refused;
      ssh_channel_free(ch);
    }
  }
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(refused, 12);
  EXPECT_TRUE(ssh_is_connected(s));
  ssh_channel ch = ssh_channel_new(s);
  EXPECT_NE(ssh_channel_open_session(ch), SSH_OK);
  // The server hangs up: the client sees the connection end.
  char buf[8];
  if (!open.empty()) ssh_channel_read_timeout(open[0], buf, sizeof buf, 0, 5000);
  EXPECT_FALSE(ssh_is_connected(s));
}

TEST_F(SshListenerTest, TheConnectionFilterRunsBeforeAnySshByte) {
  start(SshLimits{});
  fs::path screens = screens_dir(*current_config(*server));
  fs::create_directories(screens);
  spit(screens / "ip.can", "127.0.0.1\n");
  int fd = connect_raw();
  std::string got = read_until_closed(fd);
  ::close(fd);
  EXPECT_EQ(got, "Your address is not allowed to connect here.\r\n");

  spit(screens / "ip-silent.can", "127.0.0.*\n");
  fd = connect_raw();
  EXPECT_EQ(read_until_closed(fd), "");
  ::close(fd);

  std::vector<std::string> texts;
  for (auto& e : recent_log(db, 10)) texts.push_back(e.text);
  auto has = [&](const std::string& start, const std::string& end) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.rfind(start, 0) == 0 && t.size() >= end.size() && t.compare(t.size() - end.size(), end.size(), end) == 0;
    });
  };
  EXPECT_TRUE(has("SSH connection from 127.0.0.1:", " refused (badip)"));
  EXPECT_TRUE(has("SSH connection from 127.0.0.1:", " dropped (blocked)"));
}

TEST_F(SshListenerTest, StoppingTheListenerHangsUpEveryCaller) {
  SshLimits limits;
  limits.max_pending_per_address = 0;  // eight callers from the one address
  start(limits, "[bbs]\nnodes = 10\n");
  struct Caller {
    ssh_session s;
    ssh_channel ch;
  };
  std::vector<Caller> callers;
  for (int i = 0; i < 8; ++i) {
    ssh_session s = client("new");
    ASSERT_EQ(ssh_userauth_none(s, nullptr), SSH_AUTH_SUCCESS);
    ssh_channel ch = ssh_channel_new(s);
    ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
    ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 80, 24), SSH_OK);
    callers.push_back({s, ch});
  }
  // Half have their sessions running; the others ask for a shell just as
  // the listener stops, so their requests meet a listener that is ending.
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(ssh_channel_request_shell(callers[i].ch), SSH_OK);
  for (size_t i = 4; i < callers.size(); ++i) {
    ssh_set_blocking(callers[i].s, 0);
    ssh_channel_request_shell(callers[i].ch);
  }
  stop_listener();
  for (auto& c : callers) {
    ssh_set_blocking(c.s, 1);
    char buf[256];
    int n;
    auto end = std::chrono::steady_clock::now() + 10s;
    while ((n = ssh_channel_read_timeout(c.ch, buf, sizeof buf, 0, 1000)) >= 0 && ssh_is_connected(c.s) &&
           std::chrono::steady_clock::now() < end) {
    }
    EXPECT_FALSE(ssh_is_connected(c.s) && ssh_channel_is_open(c.ch) && !ssh_channel_is_eof(c.ch));
  }
}

TEST_F(SshListenerTest, AddressInUseIsABindError) {
  start(SshLimits{});
  std::promise<std::string> failed;
  asio::io_context other;
  asio::co_spawn(other, ssh_listener_with("127.0.0.1:" + std::to_string(port), server, SshLimits{}, nullptr),
                 [&failed](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                     failed.set_value("");
                   } catch (const std::exception& x) {
                     failed.set_value(x.what());
                   }
                 });
  other.run();
  std::string what = failed.get_future().get();
  EXPECT_EQ(what.rfind("ssh: bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << what;
}

}  // namespace
}  // namespace kestrove::testing
