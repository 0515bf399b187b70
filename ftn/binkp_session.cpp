#include "ftn/binkp_session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ftn/binkp.hpp"
#include "ftn/binkp_asio.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/filework.hpp"
#include "ftn/clock.hpp"
#include "ftn/links.hpp"
#include "ftn/log.hpp"
#include "ftn/text.hpp"
#include "textkit/line.hpp"

namespace ftn {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

std::vector<FtnAddress> our_binkp_addresses(const FtnConfig& cfg) {
  std::vector<FtnAddress> out;
  for (const auto& n : cfg.network) {
    std::optional<std::string> dom;
    if (!n.name.empty()) dom = text::ascii_lower(n.name);
    auto put = [&](FtnAddress a) {
      a.domain = dom;
      out.push_back(std::move(a));
    };
    put(n.address);
    for (const auto& a : n.akas) put(a);
  }
  return out;
}

std::string link_address_text(const FtnAddress& a) {
  if (a.point != 0) return fmt::format("{}:{}/{}.{}", a.zone, a.net, a.node, a.point);
  return fmt::format("{}:{}/{}", a.zone, a.net, a.node);
}

std::string address_dashed(const FtnAddress& a) {
  std::string t = link_address_text(a);
  for (char& c : t) {
    if (c == ':' || c == '/' || c == '.') c = '-';
  }
  return t;
}

fs::path unique_inbound_path(const fs::path& dir, const std::string& name) {
  fs::path p = dir / name;
  std::error_code ec;
  if (!fs::exists(p, ec)) return p;
  const fs::path n(name);
  const std::string stem = n.stem().string();
  const std::string ext = n.extension().string();
  for (unsigned i = 1;; ++i) {
    p = dir / fmt::format("{}-{}{}", stem, i, ext);
    if (!fs::exists(p, ec)) return p;
  }
}

fs::path move_into_inbound(const fs::path& from, const fs::path& dir, const std::string& name) {
  // A hard link never replaces an existing name, so two sessions racing for
  // the same name both keep their file. The folder is synced before the
  // name is handed back: M_GOT lets the remote delete its copy, and a name
  // lost to a crash would leave ours in the partial folder, to be swept.
  for (int tries = 0; tries < 1000; ++tries) {
    fs::path to = unique_inbound_path(dir, name);
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      fileio::sync_path(dir);
      return to;
    }
    if (errno == EEXIST) continue;
    // No hard links here (another file system): copy without replacing.
    // The copy's bytes are new ones to sync.
    std::error_code ec;
    if (fs::copy_file(from, to, fs::copy_options::none, ec)) {
      // (The time is what the "already have" check compares.)
      const auto when = fs::last_write_time(from, ec);
      if (!ec) fs::last_write_time(to, when, ec);
      fileio::sync_path(to);
      fileio::sync_path(dir);
      fs::remove(from, ec);
      return to;
    }
    if (ec == std::errc::file_exists) continue;
    throw FtnError::io(ec);
  }
  throw FtnError(FtnErrorKind::Io, "no free name for " + name);
}

std::uint64_t binkp_idle_secs(const FtnConfig& cfg) { return std::max<std::uint64_t>(cfg.timeout_secs, 5); }

std::uint64_t binkp_handshake_secs(const FtnConfig& cfg) {
  return std::min<std::uint64_t>(binkp_idle_secs(cfg), kBinkpHandshakeSecs);
}

namespace {

// A size in the settings' units, as bytes; the largest there is when it
// does not fit.
std::uint64_t scaled(std::uint64_t n, std::uint64_t unit) {
  return n > UINT64_MAX / unit ? UINT64_MAX : n * unit;
}

}  // namespace

BinkpCap binkp_non_secure_cap(const FtnConfig& cfg, std::uint64_t taken, std::uint64_t size) {
  const std::uint64_t file_cap = scaled(cfg.non_secure_file_limit_kb, 1024);
  const std::uint64_t session_cap = scaled(cfg.non_secure_session_limit_kb, 1024);
  if (file_cap > 0 && size > file_cap) return BinkpCap::File;
  if (session_cap > 0 && (taken > session_cap || size > session_cap - taken)) return BinkpCap::Session;
  return BinkpCap::None;
}

BinkpFloor binkp_free_floor(const FtnConfig& cfg, std::uint64_t size, std::uint64_t held,
                            std::optional<std::uint64_t> free_inbound, std::optional<std::uint64_t> free_partial) {
  if (cfg.inbound_free_floor_mb == 0) return BinkpFloor::None;
  const std::uint64_t floor = scaled(cfg.inbound_free_floor_mb, 1024 * 1024);
  // Room is what stays above the floor; a file must fit in it.
  auto short_of = [floor](std::optional<std::uint64_t> free, std::uint64_t need) {
    return free && (*free < floor || *free - floor < need);
  };
  if (short_of(free_inbound, size)) return BinkpFloor::Inbound;
  if (short_of(free_partial, size > held ? size - held : 0)) return BinkpFloor::Partial;
  return BinkpFloor::None;
}

namespace {

// What the remote sent, as our log and errors show it: a stranger's text
// that must not drive the sysop's terminal or forge a log line.
std::string shown(std::string_view args) { return textkit::clean_line(args, textkit::kLineChars); }

bool has_password(const LinkConfig& l) {
  return l.session_password && !l.session_password->empty() && *l.session_password != "-";
}
std::string password_of(const LinkConfig& l) { return has_password(l) ? *l.session_password : std::string(); }

const LinkConfig* first_link(const FtnConfig& cfg, const FtnAddress& a) {
  for (const auto& l : cfg.link) {
    if (ftn_address_matches(l.address, a)) return &l;
  }
  return nullptr;
}

std::string address_list_text(const std::vector<FtnAddress>& v) {
  std::string s;
  for (const auto& a : v) {
    if (!s.empty()) s += ' ';
    s += format_ftn_address(a);
  }
  return s;
}

std::string quoted_list(const std::vector<FtnAddress>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += '"' + format_ftn_address(v[i]) + '"';
  }
  return s + "]";
}

FtnError binkp_err(std::string t) { return FtnError(FtnErrorKind::Binkp, std::move(t)); }

// Frames from the reader task, at most 64 waiting. A wake-up that a
// cancelled wait swallows loses nothing: the frames stay in the deque and
// the machine always looks there first.
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct Incoming {
  explicit Incoming(const asio::any_io_executor& ex) : ready(ex, 1), space(ex, 1) {}
  std::mutex m;
  std::deque<BinkpFrame> q;
  bool ended = false;
  std::optional<std::string> read_error;
  Doorbell ready, space;
  // Set once the file being received is near its end (until a larger one
  // begins): the reader then has the system acknowledge each read at once.
  // A sender that holds back its last small segment until the data before
  // it is acknowledged (Nagle's rule, binkd's default) otherwise waits out
  // our delayed acknowledgement, 40 ms, at the end of every file.
  std::atomic<bool> ack_at_once{false};

  enum class Take { Frame, End, None };
  Take try_take(BinkpFrame& f) {
    std::lock_guard l(m);
    if (!q.empty()) {
      f = std::move(q.front());
      q.pop_front();
      (void)space.try_send(boost::system::error_code());
      return Take::Frame;
    }
    return ended ? Take::End : Take::None;
  }
  auto wait() { return ready.async_receive(asio::as_tuple(asio::use_awaitable)); }
};

// Bytes read ahead of a file being sent, and received bytes held before
// they are written: one step of file work for many frames.
constexpr std::size_t kFileBatch = 256 * 1024;
// The longest received name taken: its partial file's name adds the
// address, size and time, and must stay within the file system's 255.
constexpr std::size_t kMaxReceivedName = 160;
// Partial files left this long are given up.
constexpr std::chrono::hours kPartialLife(24);

// A buffer's job on the pool beside the session: the next bytes of a file
// being sent, read while those before them go out, or received bytes
// written while the next ones come in. The timer is expired once the job
// has ended, with the buffer it handed back or its failure.
struct BytesJob {
  explicit BytesJob(const asio::any_io_executor& ex) : ended(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer ended;
  bool done = false;
  std::string bytes;
  std::optional<FtnError> failed;
};

// Starts `job` through `work`. The job holds nothing of the loop's: the
// session may be gone when it ends.
template <class Job>
std::shared_ptr<BytesJob> start_bytes_job(const asio::any_io_executor& ex, FileWork work, const char* what, Job job) {
  auto j = std::make_shared<BytesJob>(ex);
  asio::co_spawn(ex, [j, work = std::move(work), what, job = std::move(job)]() mutable -> asio::awaitable<void> {
    try {
      j->bytes = co_await file_work(work, what, std::move(job));
    } catch (const FtnError& e) {
      j->failed = e;
    }
    j->done = true;
    j->ended.expires_at(asio::steady_timer::time_point::min());
  }, asio::detached);
  return j;
}

// The buffer the job handed back, once it has ended; its failure is thrown.
asio::awaitable<std::string> bytes_job_result(std::shared_ptr<BytesJob> j) {
  if (!j->done) (void)co_await j->ended.async_wait(asio::as_tuple(asio::use_awaitable));
  if (j->failed) throw *j->failed;
  co_return std::move(j->bytes);
}

struct OutFile {
  OutboundFile item;
  std::uint64_t size = 0;
  std::int64_t time = 0;
  std::uint64_t queued = 0;
  std::shared_ptr<std::ifstream> in;
  std::string ahead;  // read from the file, not yet queued
  std::size_t ahead_at = 0;
  std::shared_ptr<BytesJob> next;  // the bytes after `ahead`, being read
};
struct Awaiting {
  OutboundFile item;
  std::uint64_t size = 0;
  std::int64_t time = 0;
};
// A partial file's descriptor, shared with the step of file work that uses
// it: the last owner closes it.
struct PartFd {
  int fd = -1;
  PartFd() = default;
  PartFd(const PartFd&) = delete;
  PartFd& operator=(const PartFd&) = delete;
  ~PartFd() {
    if (fd >= 0) ::close(fd);
  }
};
// A sync of a partial file that runs beside its transfer (on the pool, not
// waited for): the disk's own cache is flushed as the data comes, so the
// sync before M_GOT has only the last part left to flush. The timer is
// expired while no sync runs.
struct SyncBehind {
  explicit SyncBehind(const asio::any_io_executor& ex) : idle(ex, asio::steady_timer::time_point::min()) {}
  asio::steady_timer idle;
  bool running = false;
  std::optional<FtnError> failed;  // told by the sync before M_GOT, which may not see it again
};
// A sync behind the transfer each time this much more is written (and none
// runs). A sync's time is mostly the disk's flush of what came since the
// last one, so the sync before M_GOT waits for about what came since the
// last sync behind began: with 16 MiB that was up to 14 ms at the end of a
// fast transfer. A slow disk is never asked for more than one at a time:
// each one takes in all that came while the one before ran.
constexpr std::uint64_t kSyncBehindBytes = 1u << 20;
struct InFile {
  std::string name;  // as received, unescaped
  std::string local;
  fs::path part;
  std::uint64_t size = 0;
  std::int64_t time = 0;
  std::uint64_t got = 0;      // received, written or held
  std::uint64_t written = 0;  // handed to writes
  std::uint64_t stored = 0;   // on disk: the writes that have ended
  std::string held;           // received after `written`, not yet written
  std::string spare;          // the buffer the last write gave back
  // The write of received bytes under way (one at a time per file, in
  // order); its buffer comes back emptied, to be filled again.
  std::shared_ptr<BytesJob> writing;
  std::shared_ptr<PartFd> fd;
  std::uint64_t synced_to = 0;  // stored when the last sync behind began
  std::shared_ptr<SyncBehind> behind;
};

// Free bytes for an unprivileged writer where the path lives; none when it
// cannot be told.
std::optional<std::uint64_t> free_bytes(const fs::path& p) {
  std::error_code ec;
  const auto sp = fs::space(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(sp.available);
}

// Removes the partial files older than kPartialLife by the library's clock.
void sweep_partials(const fs::path& dir, spdlog::logger& log) {
  std::error_code ec;
  const auto now = std::chrono::file_clock::from_sys(ftn_now());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto when = it->last_write_time(e2);
    if (e2 || now - when < kPartialLife) continue;
    if (fs::remove(it->path(), e2)) log.info("binkp: removed stale partial file {}", it->path().string());
    else if (e2) log.warn("binkp: removing stale partial file {}: {}", it->path().string(), e2.message());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) log.warn("binkp: looking at {}: {}", dir.string(), ec.message());
}

// The busy flags a session holds, shared with the step of file work that
// takes them. The session may be torn down (the server stopping) while that
// step still runs on the pool: a flag the step takes after that is removed
// by the step itself, and every flag kept here is removed when the session
// lets go of them.
struct HeldFlags {
  std::mutex m;
  std::vector<fs::path> paths;
  bool done = false;  // let go of: no flag may be kept any more

  // Keeps a flag just taken; false, and the flag removed, once let go of.
  bool keep(fs::path p) {
    std::lock_guard l(m);
    if (done) {
      std::error_code ec;
      fs::remove(p, ec);  // (one already gone is what we want)
      return false;
    }
    paths.push_back(std::move(p));
    return true;
  }
  bool none() {
    std::lock_guard l(m);
    return paths.empty();
  }
  // The flags to remove (or to hand on); none is kept after this.
  std::vector<fs::path> let_go() {
    std::lock_guard l(m);
    done = true;
    return std::exchange(paths, {});
  }
};

void remove_paths(const std::vector<fs::path>& flags) {
  for (const auto& f : flags) {
    std::error_code ec;
    fs::remove(f, ec);  // (one already gone is what we want)
  }
}

struct Machine {
  const FtnConfig& cfg;
  BinkpQueue& out;
  BinkpSemaphore& window;
  Incoming& in;
  std::chrono::seconds idle;
  const std::optional<LinkConfig>& link;
  std::shared_ptr<HeldFlags> flags;
  std::vector<OutboundFile>& acked;
  std::vector<FtnAddress>& served;
  const FileWork& work;
  std::uint64_t taken = 0;  // the sizes of the files received or begun
  const PasswordGate& gate;
  std::shared_ptr<spdlog::logger> log = ftn_logger(kLogBinkp);

  Machine(const FtnConfig& c, BinkpQueue& o, BinkpSemaphore& w, Incoming& i, std::chrono::seconds t,
          const std::optional<LinkConfig>& l, std::shared_ptr<HeldFlags> f, std::vector<OutboundFile>& a,
          std::vector<FtnAddress>& s, const FileWork& fw, const PasswordGate& g)
      : cfg(c), out(o), window(w), in(i), idle(t), link(l), flags(std::move(f)), acked(a), served(s), work(fw), gate(g) {}

  SessionResult res;
  std::optional<std::string> remote_challenge;
  bool speaks_11 = false;

  void cmd(std::uint8_t c, std::string_view t) { binkp_send_command(out, c, t); }

  // Until the session is made (M_OK), the time left of the handshake,
  // counted from the connection: frames reset the idle time, so a remote
  // that sends a frame now and then would otherwise hold a session that
  // never authenticates for as long as it likes.
  std::optional<std::chrono::steady_clock::time_point> handshake_end;

  // The next frame, or none when the reader has ended.
  asio::awaitable<std::optional<BinkpFrame>> next_frame() {
    const auto idle_end = std::chrono::steady_clock::now() + idle;
    const bool handshake_first = handshake_end && *handshake_end < idle_end;
    asio::steady_timer t(co_await asio::this_coro::executor, handshake_first ? *handshake_end : idle_end);
    while (true) {
      BinkpFrame f;
      auto got = in.try_take(f);
      if (got == Incoming::Take::Frame) co_return std::move(f);
      if (got == Incoming::Take::End) co_return std::nullopt;
      auto r = co_await (in.wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1 && handshake_first)
        throw FtnError(FtnErrorKind::Timeout,
                       fmt::format("handshake not done within {} s of the connection", binkp_handshake_secs(cfg)));
      if (r.index() == 1) throw FtnError(FtnErrorKind::Timeout, "no data from remote");
    }
  }
  FtnError ended_error() const {
    if (in.read_error) return binkp_err("connection lost: " + *in.read_error);
    return binkp_err("connection closed");
  }

  void handle_nul(const std::string& t) {
    log->debug("binkp: remote {}", shown(t));
    if (t.size() <= 3) return;
    if (t.starts_with("SYS ")) res.remote_system = shown(std::string_view(t).substr(4));
    else if (t.starts_with("VER ")) res.remote_version = t.substr(4);
    else if (t.starts_with("OPT ")) {
      for (std::string_view tok : text::split_ws(std::string_view(t).substr(4))) {
        if (tok.size() >= 9 && tok.starts_with("CRAM-MD5-")) remote_challenge = std::string(tok.substr(9));
      }
    }
  }

  std::vector<FtnAddress> parse_adr(const std::string& t) {
    std::vector<FtnAddress> v;
    for (std::string_view tok : text::split_ws(t)) {
      try {
        v.push_back(parse_ftn_address(tok));
      } catch (const FtnError& e) {
        // Passed over: the session goes on with the addresses that read.
        log->info("binkp: remote address {} passed over: {}", shown(tok), shown(e.payload()));
      }
    }
    if (v.empty()) {
      cmd(M_ERR, "No valid address");
      throw binkp_err("remote sent no valid address: " + t);
    }
    return v;
  }

  asio::awaitable<SessionResult> run() {
    const bool calling = link.has_value();
    handshake_end = std::chrono::steady_clock::now() + std::chrono::seconds(binkp_handshake_secs(cfg));
    std::optional<std::string> challenge;
    if (!calling && cfg.offer_cram_md5) challenge = cram_md5_challenge();
    for (const auto& line : binkp_option_lines(cfg, challenge)) cmd(M_NUL, line);
    std::string adr;
    for (const auto& a : our_binkp_addresses(cfg)) {
      if (!adr.empty()) adr += ' ';
      adr += format_ftn_address(a);
    }
    cmd(M_ADR, adr);

    std::optional<std::vector<FtnAddress>> remote;
    std::optional<std::string> remote_pwd;
    while (!remote || (!calling && !remote_pwd)) {
      auto f = co_await next_frame();
      if (!f) throw ended_error();
      if (!f->is_command()) {
        log->debug("binkp: data frame in handshake ignored");
        continue;
      }
      switch (f->command) {
        case M_NUL: handle_nul(f->args); break;
        case M_ADR: remote = parse_adr(f->args); break;
        case M_PWD: remote_pwd = f->args; break;
        case M_ERR: throw binkp_err("remote error: " + shown(f->args));
        case M_BSY: throw FtnError(FtnErrorKind::Busy, "remote busy: " + shown(f->args));
        default:
          log->debug("binkp: unexpected {} {} in handshake", binkp_frame_name(f->command), shown(f->args));
      }
    }

    std::vector<FtnAddress> kept;
    if (calling) {
      const LinkConfig& l = *link;
      bool present = false;
      for (const auto& a : *remote) present = present || ftn_address_matches(l.address, a);
      if (!present) {
        cmd(M_ERR, "Expected " + link_address_text(l.address));
        throw binkp_err(fmt::format("remote presented {}, not {}", quoted_list(*remote),
                                    format_ftn_address(l.address)));
      }
      if (!has_password(l)) {
        cmd(M_PWD, "-");
      } else if (remote_challenge) {
        auto d = cram_md5_digest(*l.session_password, *remote_challenge);
        if (!d) throw binkp_err("bad CRAM challenge");
        cmd(M_PWD, "CRAM-MD5-" + *d);
      } else if (l.allow_plain) {
        cmd(M_PWD, *l.session_password);
      } else {
        cmd(M_ERR, "CRAM-MD5 required");
        throw binkp_err("remote does not offer CRAM-MD5 and plain passwords are disabled");
      }
      bool remote_non_secure = false;
      while (true) {
        auto f = co_await next_frame();
        if (!f) throw ended_error();
        if (!f->is_command()) continue;
        if (f->command == M_OK) {
          // The remote did not check our password: nothing it sends is trusted.
          remote_non_secure = f->args.rfind("non-secure", 0) == 0;
          break;
        }
        if (f->command == M_ERR) throw binkp_err("remote rejected us: " + shown(f->args));
        if (f->command == M_BSY) throw FtnError(FtnErrorKind::Busy, "remote busy: " + shown(f->args));
        if (f->command == M_NUL) {
          handle_nul(f->args);
          continue;
        }
        log->debug("binkp: unexpected {} {} before M_OK", binkp_frame_name(f->command),
                   f->command == M_PWD ? std::string("********") : shown(f->args));
      }
      res.secure = has_password(l) && !remote_non_secure;
      const std::string mine = password_of(l);
      for (const auto& a : *remote) {
        const LinkConfig* o = first_link(cfg, a);
        if (o ? password_of(*o) == mine : !res.secure) kept.push_back(a);
      }
    } else {
      const LinkConfig* first_pw = nullptr;
      for (const auto& a : *remote) {
        const LinkConfig* o = first_link(cfg, a);
        if (o && has_password(*o)) {
          first_pw = o;
          break;
        }
      }
      if (!first_pw) {
        res.secure = false;
        kept = *remote;
        cmd(M_OK, "non-secure");
      } else {
        const std::string& expected = *first_pw->session_password;
        const std::string& got = *remote_pwd;
        auto test = [&] {
          if (got.size() >= 9 && got.starts_with("CRAM-MD5-")) {
            if (!challenge) return false;
            auto d = cram_md5_digest(expected, *challenge);
            return cram_md5_verify(d, std::string_view(got).substr(9));
          }
          return cfg.allow_plain_auth && first_pw->allow_plain && cram_md5_equal(got, expected);
        };
        const std::string who = format_ftn_address(first_pw->address);
        std::optional<bool> ok;
        if (gate) ok = co_await gate(who, test);
        else ok = test();
        if (!ok) {
          log->warn("binkp: password from {} not tested: its address may not try now", who);
          cmd(M_ERR, "Not now; try again later");
          throw FtnError(FtnErrorKind::Busy, "password from " + who + " not tested now");
        }
        if (!*ok) {
          log->warn("binkp: bad password from {}", who);
          cmd(M_ERR, "Bad password");
          throw FtnError(FtnErrorKind::BadPassword, "bad password from " + who);
        }
        res.secure = true;
        for (const auto& a : *remote) {
          const LinkConfig* o = first_link(cfg, a);
          if (!o || !has_password(*o) || *o->session_password == expected) kept.push_back(a);
        }
        cmd(M_OK, "secure");
      }
    }

    handshake_end.reset();
    res.remote_addresses = kept;
    speaks_11 = binkp_speaks_1_1(binkp_remote_version(res.remote_version));
    log->info("binkp: session with {} ({}) {}", address_list_text(kept), res.remote_system,
              res.secure ? "secure" : "non-secure");

    // The busy flags and the flow files: file work. What the step gives
    // back is the machine's only after it ends; the flags it takes are the
    // session's at once.
    struct Outbound {
      std::vector<FtnAddress> served;
      std::deque<OutboundFile> queue;
    };
    auto look = [cfg = std::make_shared<const FtnConfig>(cfg), kept, secure = res.secure, own = calling ? std::optional(link->address) : std::nullopt,
                 held = flags, log = log] {
      const Bso bso = bso_for_config(*cfg);
      Outbound o;
      for (const auto& a : kept) {
        const LinkConfig* l = ftn_find_link(*cfg, a);
        if (!secure && l && has_password(*l)) continue;
        if (!(own && ftn_address_matches(a, *own))) {
          try {
            if (!held->keep(bso_busy_flag(bso, a))) return o;  // the session has gone
          } catch (const FtnError& e) {
            log->info("binkp: {}, not sending its mail", e.what());
            continue;
          }
        }
        o.served.push_back(a);
        for (auto& item : bso_outbound_files(bso, a)) {
          bool dup = false;
          for (const auto& q : o.queue) dup = dup || q.path.lexically_normal() == item.path.lexically_normal();
          if (!dup) o.queue.push_back(std::move(item));
        }
      }
      return o;
    };
    Outbound found = co_await file_work(work, "reading the outbound", std::move(look));
    for (auto& a : found.served) served.push_back(std::move(a));
    co_await exchange(std::move(found.queue));
    co_return std::move(res);
  }

  // ------------------------------------------------------------------------
  // File exchange

  std::optional<OutFile> sending;
  std::vector<Awaiting> awaiting;
  std::optional<InFile> receiving;
  std::vector<std::string> resume_requested;
  bool eob_sent = false;
  std::uint32_t remote_eobs = 0, batch = 0;
  std::vector<std::uint32_t> sent_per_batch{0}, recv_per_batch{0};
  fs::path inbound, partial_dir;
  std::string remote_dashed;
  // The buffers of the file received last, emptied: the next one fills them.
  std::string spare_held[2];
  void keep_buffers(InFile& f) {
    f.held.clear();
    f.spare.clear();
    spare_held[0] = std::move(f.held);
    spare_held[1] = std::move(f.spare);
  }

  asio::awaitable<OutFile> open_out(const OutboundFile& item, std::uint64_t offset) {
    // (Every job here is a named local: GCC frees a lambda made inside a
    // co_await expression twice.)
    auto open = [item, offset] { return open_out_now(item, offset); };
    OutFile f = co_await file_work(work, "opening a file to send", std::move(open));
    co_return f;
  }
  static OutFile open_out_now(const OutboundFile& item, std::uint64_t offset) {
    std::error_code ec;
    OutFile f;
    f.item = item;
    f.size = fs::file_size(item.path, ec);
    if (ec) throw FtnError::io(ec);
    auto mt = fs::last_write_time(item.path, ec);
    if (ec) throw FtnError::io(ec);
    f.time = binkp_file_time(mt);
    f.in = std::make_shared<std::ifstream>(item.path, std::ios::binary);
    if (!*f.in) throw FtnError::io_errno(errno ? errno : ENOENT);
    offset = std::min<std::uint64_t>(offset, f.size);
    f.in->seekg(static_cast<std::streamoff>(offset));
    f.queued = offset;
    return f;
  }

  // The reader is this far ahead of the machine at most: 64 frames of up to
  // 32 KiB waiting, and its own buffer. (Only near the end: acknowledging
  // every read of a whole transfer slowed binkd's sending by a fifth.)
  static constexpr std::uint64_t kAckNear = (64 + 2) * 32768;
  void near_end(const InFile& f) { in.ack_at_once.store(f.size - f.got <= kAckNear, std::memory_order_relaxed); }

  bool nothing_pending(const std::deque<OutboundFile>& q) const {
    return !sending && q.empty() && awaiting.empty() && !receiving && resume_requested.empty();
  }

  // Writes what the file holds back (a step of file work), after the write
  // before it has ended. With more to come the write goes on beside the
  // transfer, so the pool's turn-around does not hold up the frames (the
  // reader keeps at most 64 waiting), and a sync behind the transfer starts
  // once enough is stored; without, it has ended (or failed) on return.
  asio::awaitable<void> write_held(InFile& f, bool more = true) {
    co_await end_write(f);
    if (more && f.stored - f.synced_to >= kSyncBehindBytes && !(f.behind && f.behind->running)) {
      co_await sync_behind(f);
    }
    if (f.held.empty()) co_return;
    const std::uint64_t at = f.written;
    f.written += f.held.size();
    // The buffers go back and forth: a fresh one for every batch was fresh
    // pages to fault in and, freed, pages unmapped from every thread's
    // view, a third of the loop's time on a fast link.
    auto write = [fd = f.fd, bytes = std::move(f.held), at]() mutable {
      if (!fileio::pwrite_all(fd->fd, bytes, at)) throw FtnError::io_errno(errno);
      // The disk starts on these bytes now, not at the sync before M_GOT,
      // which then has little left to wait for. Only a start: a failure
      // here shows in that sync, which checks the whole file.
      (void)::sync_file_range(fd->fd, static_cast<off64_t>(at), static_cast<off64_t>(bytes.size()),
                              SYNC_FILE_RANGE_WRITE);
      bytes.clear();
      return std::move(bytes);
    };
    f.held = std::move(f.spare);
    f.held.clear();
    f.writing = start_bytes_job(co_await asio::this_coro::executor, work, "writing a received file", std::move(write));
    if (!more) co_await end_write(f);
  }

  // Waits for the file's write in flight, if there is one; its failure is
  // the file's.
  asio::awaitable<void> end_write(InFile& f) {
    if (!f.writing) co_return;
    std::shared_ptr<BytesJob> w = std::move(f.writing);
    f.writing.reset();
    f.spare = co_await bytes_job_result(std::move(w));
    // One write at a time: with this one ended, all that was handed out is
    // on disk.
    f.stored = f.written;
  }

  asio::awaitable<void> sync_behind(InFile& f) {
    auto ex = co_await asio::this_coro::executor;
    if (!f.behind) f.behind = std::make_shared<SyncBehind>(ex);
    f.synced_to = f.stored;
    f.behind->running = true;
    f.behind->idle.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(ex, [b = f.behind, fd = f.fd, work = work]() -> asio::awaitable<void> {
      auto sync = [fd] {
        if (::fdatasync(fd->fd) != 0) throw FtnError::io_errno(errno);
      };
      try {
        co_await file_work(work, "syncing a received file", std::move(sync));
      } catch (const FtnError& e) {
        b->failed = e;
      }
      b->running = false;
      b->idle.expires_at(asio::steady_timer::time_point::min());
    }, asio::detached);
  }

  // Waits for the file's sync behind, if one runs; its failure is the file's.
  asio::awaitable<void> settle_behind(const InFile& f) {
    if (!f.behind) co_return;
    if (f.behind->running) (void)co_await f.behind->idle.async_wait(asio::as_tuple(asio::use_awaitable));
    if (f.behind->failed) throw *f.behind->failed;
  }

  // Ends the file being received, keeping what arrived for a resumption.
  asio::awaitable<void> close_in() {
    if (!receiving) co_return;
    InFile f = std::move(*receiving);
    receiving.reset();
    co_await write_held(f, false);
    keep_buffers(f);
    auto close = [fd = std::move(f.fd)]() mutable { fd.reset(); };
    co_await file_work(work, "closing a received file", std::move(close));
  }
  // The same where a failure has already ended the session: a failure here
  // is logged, the first one is what the session reports.
  asio::awaitable<void> close_in_quietly() {
    try {
      co_await close_in();
    } catch (const FtnError& e) {
      log->warn("binkp: keeping a partial file: {}", e.what());
    }
  }

  asio::awaitable<void> finish_received(InFile f) {
    co_await write_held(f, false);
    keep_buffers(f);
    // With a sync behind still running, the last part's sync starts beside
    // it rather than after it: the two flushes of the disk's cache overlap,
    // and the file is whole on disk once both have ended. Each one's failure
    // is the file's (a write-back error is told to one sync only).
    bool synced = false;
    if (f.behind && f.behind->running) {
      auto sync = [fd = f.fd] {
        if (::fdatasync(fd->fd) != 0) throw FtnError::io_errno(errno);
      };
      co_await file_work(work, "syncing a received file", std::move(sync));
      synced = true;
    }
    // The step below closes the descriptor: none may still use it.
    co_await settle_behind(f);
    auto finish = [fd = std::move(f.fd), part = f.part, time = f.time, inbound = inbound, local = f.local,
                   synced]() mutable {
      const int d = fd->fd;
      fd->fd = -1;
      fd.reset();
      if (!synced && ::fdatasync(d) != 0) {
        const int e = errno;
        ::close(d);
        throw FtnError::io_errno(e);
      }
      if (::close(d) != 0) throw FtnError::io_errno(errno);
      std::error_code ec;
      if (time > 0) {
        auto tp = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(time)));
        fs::last_write_time(part, tp, ec);
      }
      return move_into_inbound(part, inbound, local);
    };
    const fs::path final_path = co_await file_work(work, "storing a received file", std::move(finish));
    cmd(M_GOT, fmt::format("{} {} {}", binkp_escape_name(f.name), f.size, f.time));
    log->info("binkp: received {} ({} bytes)", final_path.string(), f.size);
    res.received.push_back(final_path);
    if (recv_per_batch.size() <= remote_eobs) recv_per_batch.resize(remote_eobs + 1, 0);
    recv_per_batch[remote_eobs]++;
  }

  // Refuses the file for this session (M_SKIP: the remote keeps it and may
  // offer it again), saying why in the log.
  void skip_file(const InFile& f, const std::string& why) {
    log->warn("binkp: skipping {} ({} bytes) from {}: {}", shown(f.name), f.size, remote_dashed, why);
    cmd(M_SKIP, fmt::format("{} {} {}", binkp_escape_name(f.name), f.size, f.time));
  }

  asio::awaitable<void> on_file(const std::string& text) {
    if (receiving) {
      log->info("binkp: {} interrupted at {} of {}", shown(receiving->name), receiving->got, receiving->size);
      co_await close_in();
    }
    auto a = binkp_parse_file_args(text);
    if (!a) {
      cmd(M_ERR, "Bad M_FILE");
      throw binkp_err("bad M_FILE " + shown(text));
    }
    InFile f;
    f.name = a->name;
    f.local = binkp_clean_received_name(a->name);
    f.size = a->size;
    f.time = a->time;
    if (f.local.size() > kMaxReceivedName) {
      skip_file(f, fmt::format("its name is longer than {} bytes", kMaxReceivedName));
      co_return;
    }
    if (!res.secure) {
      const BinkpCap cap = binkp_non_secure_cap(cfg, taken, f.size);
      if (cap == BinkpCap::File) {
        skip_file(f, fmt::format("larger than the {} KiB a caller without a password may send",
                                 cfg.non_secure_file_limit_kb));
        co_return;
      }
      if (cap == BinkpCap::Session) {
        skip_file(f, fmt::format("past the {} KiB a caller without a password may send in one session",
                                 cfg.non_secure_session_limit_kb));
        co_return;
      }
    }
    f.part = partial_dir / fmt::format("{}-{}-{}-{}.part", remote_dashed, f.local, f.size, f.time);
    struct Look {
      bool have = false;
      std::uint64_t len = 0;
      std::optional<std::uint64_t> free_in, free_part;
    };
    auto look = [have = inbound / f.local, part = f.part, size = f.size, time = f.time, inbound = inbound,
                 partial = partial_dir] {
      Look l;
      std::error_code ec;
      l.have = fs::is_regular_file(have, ec) && fs::file_size(have, ec) == size && !ec &&
               binkp_file_time(fs::last_write_time(have, ec)) == time && !ec;
      if (auto n = fs::file_size(part, ec); !ec) l.len = n;
      l.free_in = free_bytes(inbound);
      l.free_part = free_bytes(partial);
      return l;
    };
    const Look l = co_await file_work(work, "looking at the inbound", std::move(look));
    if (l.have) {
      log->info("binkp: already have {}, skipping", f.local);
      cmd(M_GOT, fmt::format("{} {} {}", binkp_escape_name(f.name), f.size, f.time));
      co_return;
    }
    const std::uint64_t len = l.len;
    if (const BinkpFloor short_on = binkp_free_floor(cfg, f.size, len, l.free_in, l.free_part);
        short_on != BinkpFloor::None) {
      skip_file(f, fmt::format("it would leave less than {} MiB free on {}", cfg.inbound_free_floor_mb,
                               (short_on == BinkpFloor::Inbound ? inbound : partial_dir).string()));
      co_return;
    }
    auto requested = std::find(resume_requested.begin(), resume_requested.end(), f.name);
    const bool asked = requested != resume_requested.end();
    auto open_part = [&](bool truncate) -> asio::awaitable<void> {
      auto open = [part = f.part, truncate] {
        auto fd = std::make_shared<PartFd>();
        fd->fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0640);
        if (fd->fd < 0) throw FtnError::io_errno(errno);
        return fd;
      };
      f.fd = co_await file_work(work, "opening a received file", std::move(open));
    };
    if (a->offset > 0 && asked && static_cast<std::uint64_t>(a->offset) == len) {
      // The offset we asked for: append to what we hold.
      co_await open_part(false);
      f.got = f.written = f.stored = len;
    } else if (a->offset > 0) {
      // An offset we did not ask for would leave a gap: ask for what we have.
      log->info("binkp: resuming {} from {}", shown(f.name), len);
      cmd(M_GET, fmt::format("{} {} {} {}", binkp_escape_name(f.name), f.size, f.time, len));
      if (!asked) resume_requested.push_back(f.name);
      co_return;
    } else if (len == 0) {
      co_await open_part(true);
    } else if (len < f.size && !asked) {
      log->info("binkp: resuming {} from {}", shown(f.name), len);
      cmd(M_GET, fmt::format("{} {} {} {}", binkp_escape_name(f.name), f.size, f.time, len));
      resume_requested.push_back(f.name);
      co_return;
    } else {
      co_await open_part(true);
    }
    std::erase(resume_requested, f.name);
    taken = f.size > UINT64_MAX - taken ? UINT64_MAX : taken + f.size;
    f.held = std::move(spare_held[0]);
    f.spare = std::move(spare_held[1]);
    if (f.got >= f.size) {
      co_await finish_received(std::move(f));
    } else {
      near_end(f);
      receiving = std::move(f);
    }
  }

  asio::awaitable<void> on_data(const std::string& data) {
    if (!receiving) co_return;
    InFile& f = *receiving;
    if (data.size() > f.size - f.got) {
      cmd(M_ERR, "Data past end of file");
      throw binkp_err(shown(f.name) + ": more data than announced");
    }
    f.held += data;
    f.got += data.size();
    near_end(f);
    if (f.got == f.size) {
      InFile done = std::move(f);
      receiving.reset();
      co_await finish_received(std::move(done));
    } else if (f.held.size() >= kFileBatch) {
      co_await write_held(f);
    }
  }

  void on_ack(const BinkpFrame& fr) {
    auto a = binkp_parse_file_args(fr.args);
    if (!a) return;
    std::optional<OutboundFile> item;
    if (sending && sending->item.name == a->name && sending->size == a->size && sending->time == a->time) {
      item = sending->item;
      sending.reset();
    } else {
      for (auto it = awaiting.begin(); it != awaiting.end(); ++it) {
        if (it->item.name == a->name && it->size == a->size && it->time == a->time) {
          item = it->item;
          awaiting.erase(it);
          break;
        }
      }
    }
    if (!item) {
      log->debug("binkp: {} for unknown file {}", binkp_frame_name(fr.command), shown(fr.args));
      return;
    }
    if (fr.command == M_GOT) {
      log->info("binkp: sent {}", a->name);
      res.sent.push_back(a->name);
      acked.push_back(*item);
      sent_per_batch[batch]++;
    } else {
      log->info("binkp: remote skipped {}", a->name);
      res.skipped.push_back(a->name);
    }
  }

  asio::awaitable<void> on_get(const BinkpFrame& fr, std::deque<OutboundFile>& queue) {
    auto a = binkp_parse_file_args(fr.args);
    if (!a) co_return;
    const std::uint64_t off = a->offset < 0 ? 0 : static_cast<std::uint64_t>(a->offset);
    std::optional<OutboundFile> item;
    if (sending && sending->item.name == a->name) {
      item = sending->item;
      sending.reset();
    } else {
      for (auto it = awaiting.begin(); it != awaiting.end() && !item; ++it) {
        if (it->item.name == a->name) {
          item = it->item;
          awaiting.erase(it);
          break;
        }
      }
      for (auto it = queue.begin(); it != queue.end() && !item; ++it) {
        if (it->name == a->name) {
          item = *it;
          queue.erase(it);
          break;
        }
      }
      if (item && sending) {
        queue.push_front(sending->item);
        sending.reset();
      }
    }
    if (!item) {
      log->debug("binkp: M_GET for unknown file {}", shown(fr.args));
      co_return;
    }
    OutFile f = co_await open_out(*item, off);
    if (f.size != a->size || f.time != a->time) log->debug("binkp: M_GET size/time mismatch for {}", a->name);
    log->info("binkp: remote asked for {} from offset {}", a->name, off);
    cmd(M_FILE, fmt::format("{} {} {} {}", binkp_escape_name(item->name), f.size, f.time, f.queued));
    sending = std::move(f);
  }

  static std::string read_batch(std::ifstream& in, std::uint64_t want, const fs::path& path) {
    std::string buf(want, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(want));
    if (static_cast<std::uint64_t>(in.gcount()) != want) throw binkp_err(path.string() + " changed while sending");
    return buf;
  }

  void read_ahead(OutFile& f, std::uint64_t want, const asio::any_io_executor& ex) {
    auto read = [in = f.in, want, path = f.item.path] { return read_batch(*in, want, path); };
    f.next = start_bytes_job(ex, work, "reading a file to send", std::move(read));
  }

  asio::awaitable<void> send_piece(BinkpPermit permit) {
    OutFile& f = *sending;
    const std::uint64_t n = std::min<std::uint64_t>(kBinkpDataChunk, f.size - f.queued);
    if (f.ahead_at + n > f.ahead.size()) {
      if (f.next) {
        const auto next = std::move(f.next);
        f.ahead = co_await bytes_job_result(next);
      } else {
        const std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(kFileBatch, n), f.size - f.queued);
        auto read = [in = f.in, want, path = f.item.path] { return read_batch(*in, want, path); };
        f.ahead = co_await file_work(work, "reading a file to send", std::move(read));
      }
      f.ahead_at = 0;
      // The bytes after these are read while these go out (a batch is
      // a whole number of data frames, so they follow on exactly).
      const std::uint64_t from = f.queued + f.ahead.size();
      if (from < f.size) read_ahead(f, std::min<std::uint64_t>(kFileBatch, f.size - from), co_await asio::this_coro::executor);
    }
    const std::string_view buf = std::string_view(f.ahead).substr(f.ahead_at, n);
    f.ahead_at += n;
    binkp_queue_frame(out, binkp_encode_frame(false, buf), std::move(permit));
    f.queued += n;
    if (f.queued >= f.size) {
      awaiting.push_back(Awaiting{f.item, f.size, f.time});
      sending.reset();
    }
  }

  asio::awaitable<void> exchange(std::deque<OutboundFile> queue) {
    inbound = res.secure ? cfg.secure_inbound : cfg.inbound;
    // A non-secure caller may claim any unprotected address; its partial
    // files must never be appended to those of a password session.
    const fs::path partials = cfg.temp / "binkp-partial";
    partial_dir = partials / (res.secure ? "secure" : "non-secure");
    auto prepare = [inbound = inbound, partial_dir = partial_dir, partials, log = log] {
      std::error_code ec;
      fs::create_directories(inbound, ec);
      if (ec) throw FtnError::io(ec);
      fs::create_directories(partial_dir, ec);
      if (ec) throw FtnError::io(ec);
      // A partial file nobody came back for in a day is given up, so
      // abandoned transfers cannot pile up.
      for (const char* kind : {"secure", "non-secure"}) sweep_partials(partials / kind, *log);
    };
    co_await file_work(work, "making the inbound", std::move(prepare));
    if (!res.remote_addresses.empty()) remote_dashed = address_dashed(res.remote_addresses.front());
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + idle;

    std::exception_ptr failed;
    try {
      while (true) {
        while (!sending && !queue.empty()) {
          OutboundFile item = queue.front();
          queue.pop_front();
          try {
            sending = co_await open_out(item, 0);
          } catch (const FtnError& e) {
            log->warn("binkp: cannot send file: {}", e.what());
            continue;
          }
          cmd(M_FILE, fmt::format("{} {} {} 0", binkp_escape_name(item.name), sending->size, sending->time));
        }
        if (!sending && queue.empty() && !eob_sent) {
          cmd(M_EOB, "");
          eob_sent = true;
        }
        if (eob_sent && remote_eobs > batch && nothing_pending(queue)) {
          const std::uint32_t r = batch < recv_per_batch.size() ? recv_per_batch[batch] : 0;
          if (sent_per_batch[batch] + r == 0 || !speaks_11) co_return;
          ++batch;
          sent_per_batch.push_back(0);
          if (recv_per_batch.size() <= batch) recv_per_batch.resize(batch + 1, 0);
          eob_sent = false;
          continue;
        }

        // A resumed file may have nothing left to queue. A file of length 0
        // still gets its one empty data frame: binkd completes a file only on
        // a data frame and would wait for it forever.
        if (sending && sending->size > 0 && sending->queued >= sending->size) {
          awaiting.push_back(Awaiting{sending->item, sending->size, sending->time});
          sending.reset();
          continue;
        }

        asio::steady_timer timer(ex, deadline);
        std::optional<BinkpFrame> frame;
        bool frame_end = false;
        std::optional<BinkpPermit> permit;
        // Frames first: take one that is already there without waiting.
        while (true) {
          BinkpFrame f;
          auto got = in.try_take(f);
          if (got == Incoming::Take::Frame) {
            frame = std::move(f);
            break;
          }
          if (got == Incoming::Take::End) {
            frame_end = true;
            break;
          }
          // Nothing more has come: what the file holds goes to disk now,
          // so a call that drops keeps it for a resumption.
          if (receiving && !receiving->held.empty()) {
            co_await write_held(*receiving);
            continue;
          }
          if (sending) {
            auto r = co_await (in.wait() || window.acquire() ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 1) {
              permit = std::get<1>(std::move(r));
              break;
            }
            if (r.index() == 2) {
              cmd(M_ERR, "Timeout");
              throw FtnError(FtnErrorKind::Timeout, "session idle");
            }
          } else {
            auto r = co_await (in.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 1) {
              cmd(M_ERR, "Timeout");
              throw FtnError(FtnErrorKind::Timeout, "session idle");
            }
          }
        }
        if (permit) {
          co_await send_piece(std::move(*permit));
          deadline = std::chrono::steady_clock::now() + idle;
          continue;
        }
        if (frame_end) {
          if (eob_sent && remote_eobs > 0 && nothing_pending(queue)) {
            log->debug("binkp: remote closed after final batch");
            co_return;
          }
          throw ended_error();
        }
        deadline = std::chrono::steady_clock::now() + idle;
        const BinkpFrame& fr = *frame;
        if (!fr.is_command()) {
          co_await on_data(fr.data);
          continue;
        }
        switch (fr.command) {
          case M_NUL: handle_nul(fr.args); break;
          case M_FILE: co_await on_file(fr.args); break;
          case M_EOB:
            ++remote_eobs;
            if (recv_per_batch.size() <= remote_eobs) recv_per_batch.resize(remote_eobs + 1, 0);
            break;
          case M_GOT:
          case M_SKIP: on_ack(fr); break;
          case M_GET: co_await on_get(fr, queue); break;
          case M_ERR: throw binkp_err("remote error: " + shown(fr.args));
          case M_BSY: throw FtnError(FtnErrorKind::Busy, "remote busy: " + shown(fr.args));
          default:
            log->debug("binkp: ignoring {} {}", binkp_frame_name(fr.command),
                       fr.command == M_PWD ? std::string("********") : shown(fr.args));
        }
      }
    } catch (...) {
      failed = std::current_exception();
    }
    co_await close_in_quietly();
    std::rethrow_exception(failed);
  }
};

asio::awaitable<void> reader_task(tcp::socket& sock, std::shared_ptr<Incoming> in) {
  BinkpBufferedReader<tcp::socket> r(sock, [&sock, in = in.get()] {
    if (!in->ack_at_once.load(std::memory_order_relaxed)) return;
    const int one = 1;
    // (Advice only: a socket that refuses it acknowledges as it would.)
    (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  });
  try {
    while (true) {
      BinkpFrame f = co_await binkp_read_frame(static_cast<BinkpByteReader&>(r));
      while (true) {
        {
          std::lock_guard l(in->m);
          if (in->q.size() < 64) {
            in->q.push_back(std::move(f));
            break;
          }
        }
        co_await in->space.async_receive(asio::as_tuple(asio::use_awaitable));
      }
      (void)in->ready.try_send(boost::system::error_code());
    }
  } catch (const FtnError& e) {
    // The peer closing between frames is an orderly end, anything else a
    // lost connection.
    if (e.code() != std::error_code(boost::system::error_code(asio::error::eof))) in->read_error = e.payload();
  }
  {
    std::lock_guard l(in->m);
    in->ended = true;
  }
  (void)in->ready.try_send(boost::system::error_code());
}

// Removes the busy flags when it goes, also when a session's coroutine is
// torn down mid-call (the server stopping): a flag left behind would keep
// the link "busy" for every poll until it goes stale.
struct FlagsRemover {
  std::shared_ptr<HeldFlags> flags;
  ~FlagsRemover() { remove_paths(flags->let_go()); }
};

// Removes the busy flags as file work; the remover above then has nothing
// left to do. (The step lets go of them itself: one that never runs leaves
// them to the remover.)
asio::awaitable<void> remove_flags(const FileWork& work, std::shared_ptr<HeldFlags> flags) {
  if (flags->none()) co_return;
  auto job = [flags] { remove_paths(flags->let_go()); };
  try {
    co_await file_work(work, "removing busy flags", std::move(job));
  } catch (const FtnError& e) {
    ftn_logger(kLogBinkp)->warn("binkp: removing busy flags: {}", e.what());
  }
}

// The endpoint of a host given as an IPv4 or IPv6 address and a port in
// digits (1 to 65535); none for a name or anything else.
std::optional<tcp::endpoint> numeric_endpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(n));
}

}  // namespace

asio::awaitable<SessionResult> binkp_session(tcp::socket stream, const FtnConfig& cfg,
                                             std::optional<LinkConfig> link,
                                             std::vector<fs::path> busy_flags,
                                             std::vector<fs::path>* received_any, FileWork work,
                                             PasswordGate gate) {
  auto held = std::make_shared<HeldFlags>();
  held->paths = std::move(busy_flags);
  const FlagsRemover drop_flags{held};
  auto ex = co_await asio::this_coro::executor;
  auto log = ftn_logger(kLogBinkp);
  auto sock = std::make_shared<tcp::socket>(std::move(stream));
  auto out = std::make_shared<BinkpQueue>(ex);
  auto in = std::make_shared<Incoming>(ex);
  BinkpSemaphore window(ex);
  auto writer_done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, [sock, out, writer_done]() -> asio::awaitable<void> {
    try {
      co_await binkp_write_frames(*sock, *out);
    } catch (const FtnError& e) {
      // The machine sees the closed queue and ends; the cause is told here.
      ftn_logger(kLogBinkp)->info("binkp: writing to the remote: {}", e.what());
    }
    // An expiry in the past, not cancel(): the session may start waiting
    // only after the writer has ended, and must not wait out its timeout.
    writer_done->expires_at(asio::steady_timer::time_point::min());
  }, asio::detached);
  asio::co_spawn(ex, [sock, in]() -> asio::awaitable<void> { co_await reader_task(*sock, in); },
                 asio::detached);

  std::vector<OutboundFile> acked;
  std::vector<FtnAddress> served;
  std::optional<SessionResult> result;
  std::optional<FtnError> error;
  {
    Machine m(cfg, *out, window, *in, std::chrono::seconds(binkp_idle_secs(cfg)), link, held,
              acked, served, work, gate);
    try {
      result = co_await m.run();
    } catch (const FtnError& e) {
      error = e;
    }
    co_await m.close_in_quietly();
    // The machine hands its result over on success; only a failed session
    // leaves the files it completed in the machine's own record.
    if (received_any) *received_any = result ? result->received : m.res.received;
  }

  auto clean_up = [bso = bso_for_config(cfg), served, acked, log] {
    for (const auto& a : served) {
      // An acknowledged item is this address's when the address's outbound
      // lists its file (by path): a kept file that two addresses' flow files
      // name went out once, and leaves both flow files.
      try {
        std::vector<OutboundFile> mine;
        const auto pending = bso_outbound_files(bso, a);
        for (const auto& item : acked) {
          for (const auto& p : pending) {
            if (p.path == item.path) {
              mine.push_back(item);
              break;
            }
          }
        }
        bso_after_session(bso, a, mine);
      } catch (const FtnError& e) {
        log->warn("binkp: outbound clean-up for {}: {}", format_ftn_address(a), e.what());
      }
    }
  };
  if (!served.empty()) {
    try {
      co_await file_work(work, "cleaning up the outbound", std::move(clean_up));
    } catch (const FtnError& e) {
      log->warn("binkp: outbound clean-up: {}", e.what());
    }
  }

  out->close();
  {
    // Closed, the queue still holds what was sent last: the writer always
    // gets up to 30 s to put it on the wire before the socket is shut.
    asio::steady_timer t(ex, std::chrono::seconds(30));
    (void)co_await (writer_done->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    t.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  boost::system::error_code ignored;
  sock->shutdown(tcp::socket::shutdown_send, ignored);
  {
    asio::steady_timer t(ex, std::chrono::seconds(5));
    while (true) {
      BinkpFrame f;
      auto got = in->try_take(f);
      if (got == Incoming::Take::End) break;
      if (got == Incoming::Take::Frame) continue;
      auto r = co_await (in->wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) break;
    }
  }
  sock->close(ignored);
  window.close();
  co_await remove_flags(work, held);
  if (error) throw *error;
  co_return std::move(*result);
}

std::optional<std::string> password_unchecked(const LinkConfig& link, const SessionResult& r) {
  if (r.secure || !has_password(link)) return std::nullopt;
  return std::string("answered non-secure (our session password was not checked); its mail stays in the outbound");
}

asio::awaitable<SessionResult> binkp_call_link(const FtnConfig& cfg, const LinkConfig& link,
                                               std::vector<fs::path>* received_any, FileWork work) {
  auto dial = link_binkp_address(link);
  if (!dial) throw FtnError(FtnErrorKind::Config, fmt::format("link {} has no host", format_ftn_address(link.address)));
  const Bso bso = bso_for_config(cfg);
  auto own_flag = std::make_shared<HeldFlags>();
  const FlagsRemover drop_own_flag{own_flag};
  auto take_flag = [bso, a = link.address, own_flag] { own_flag->keep(bso_busy_flag(bso, a)); };
  co_await file_work(work, "taking the busy flag", std::move(take_flag));
  auto log = ftn_logger(kLogBinkp);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  std::exception_ptr failed;
  try {
    log->info("binkp: calling {} at {}", format_ftn_address(link.address), *dial);
    std::string host = *dial, port = "24554";
    if (auto c = host.rfind(':'); c != std::string::npos && host.back() != ']') {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver res(ex);
    asio::steady_timer t(ex, std::chrono::seconds(connect_timeout_secs(cfg)));
    // The connect gives its failure as a value: "||" waits for the first
    // success, so a thrown refusal would wait out the whole timeout and be
    // reported as one.
    auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
      try {
        // An address given as numbers needs no look-up, nor the resolver's
        // thread a look-up starts.
        if (const auto numeric = numeric_endpoint(host, port)) {
          co_await sock.async_connect(*numeric, asio::use_awaitable);
          co_return boost::system::error_code{};
        }
        auto eps = co_await res.async_resolve(host, port, asio::use_awaitable);
        co_await asio::async_connect(sock, eps, asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        co_return e.code();
      }
      co_return boost::system::error_code{};
    };
    auto connecting = connect();
    auto timeout = t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(connecting) || std::move(timeout));
    if (r.index() == 1) throw FtnError(FtnErrorKind::Timeout, "connect to " + *dial);
    if (const auto ec = std::get<0>(r)) throw boost::system::system_error(ec);
  } catch (const boost::system::system_error& e) {
    failed = std::make_exception_ptr(FtnError(FtnErrorKind::Io, e.code().message()));
  } catch (const FtnError&) {
    failed = std::current_exception();
  }
  if (failed) {
    co_await remove_flags(work, own_flag);
    std::rethrow_exception(failed);
  }
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  std::optional<LinkConfig> called(link);
  // The flag is the session's from here on.
  SessionResult r = co_await binkp_session(std::move(sock), cfg, std::move(called), own_flag->let_go(),
                                           received_any, std::move(work));
  if (auto w = password_unchecked(link, r)) log->warn("binkp: {}: {}", format_ftn_address(link.address), *w);
  co_return r;
}

}  // namespace ftn
