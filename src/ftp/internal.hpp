// The state of one FTP control connection and what its commands share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/ftp.hpp"
#include "server/edge.hpp"
#include "session/session.hpp"

namespace kestrove {

// The control connection as the reader and the connection task share it:
// the reader only reads and queues lines (at most kFtpQueuedLines), the task
// only writes. Both run on the connection's loop. The task's one wake-up
// (`wake`) comes from a new line, the reader's end or a transfer's end;
// `signalled` keeps one that came while nobody waited.
struct FtpControl {
  explicit FtpControl(boost::asio::ip::tcp::socket s);
  boost::asio::ip::tcp::socket socket;
  std::deque<std::string> lines;
  bool closed = false;  // the reader has ended
  bool gone = false;    // the connection task has ended
  bool signalled = false;
  bool room_signalled = false;
  boost::asio::steady_timer wake;
  boost::asio::steady_timer room;
  void notify();
  void notify_room();
};
inline constexpr size_t kFtpQueuedLines = 32;

boost::asio::awaitable<void> ftp_wait_wake(std::shared_ptr<FtpControl> c);

struct FtpSession {
  std::shared_ptr<Server> server;
  std::shared_ptr<FtpControl> control;
  SocketAddr accepted;  // as accepted, for the debug log
  std::string peer_ip;  // IPv4-mapped given as IPv4
  uint16_t peer_port = 0;
  std::string local_ip;
  std::optional<User> user;
  // The session's place among the listener's; told when the caller logs in.
  std::shared_ptr<EdgeGate::Place> place;
  // Until logged in, the session ends at this time (the log-on grace).
  std::optional<Clock::steady_point> login_by;
  std::optional<std::string> pending_user;
  std::optional<std::string> folder;
  std::deque<std::string> pending_lines;
  uint64_t rest_offset = 0;
  uint32_t tries = 0;
  bool epsv_all = false;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> passive;
  std::optional<boost::asio::ip::tcp::endpoint> active;

  std::shared_ptr<const Config> settings() const;
  Db db() const;
};

// The task of one accepted control connection; `counter` already counts it
// and is taken down when the task ends. `gate` holds the listener's
// sessions: [ftp] max_sessions in all and sessions_per_address from one
// address; at the cap, a session not logged in makes room (EdgeGate).
// `verdict` is the connection filter's on it (none: asked here).
boost::asio::awaitable<void> ftp_connection(boost::asio::ip::tcp::socket socket, SocketAddr accepted,
                                            std::shared_ptr<Server> server,
                                            std::shared_ptr<std::atomic<uint32_t>> counter,
                                            std::shared_ptr<EdgeGate> gate,
                                            std::optional<FilterVerdict> verdict = std::nullopt);

// How long a line may take to come (and a reply to be taken).
std::chrono::seconds ftp_idle_limit(const FtpSession& s);
// The stall limit of a data transfer: idle_timeout_secs, at least 30.
std::chrono::seconds ftp_stall_secs(const FtpSession& s);

// Writes one reply within the idle limit; a write failure or a reply not
// taken in time throws (the connection then ends).
boost::asio::awaitable<void> ftp_reply(FtpSession& s, uint16_t code, std::string_view text);

// The dispatcher: false when the connection ends.
boost::asio::awaitable<bool> ftp_command(FtpSession& s, std::string verb, std::string arg);
boost::asio::awaitable<bool> ftp_login(FtpSession& s, std::string password);

// ---- Data connections ----

struct FtpTransferOutcome {
  enum Kind { Done, TooBig, Failed };
  Kind kind = Failed;
  uint64_t total = 0;
  std::string error;
  bool local = false;  // for Failed: the file, not the connection, failed
};

boost::asio::awaitable<void> ftp_open_data_port(FtpSession& s, bool extended);
struct FtpDataConn {
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;  // null: see message
  std::string message;
};
boost::asio::awaitable<FtpDataConn> ftp_wait_data_connection(FtpSession& s);
boost::asio::awaitable<FtpTransferOutcome> ftp_send_text(std::shared_ptr<boost::asio::ip::tcp::socket> d,
                                                         std::shared_ptr<const std::string> text,
                                                         std::chrono::seconds stall);
// From `offset` to the end of the file; `fd` is positioned there too (for
// the copy where the kernel can't send) and closed at the end.
boost::asio::awaitable<FtpTransferOutcome> ftp_send_file(std::shared_ptr<boost::asio::ip::tcp::socket> d, int fd,
                                                         uint64_t offset, std::chrono::seconds stall);
// An upload goes to its file in blocks of this size, one read from the
// socket while the one before is written.
inline constexpr size_t kFtpUploadBlock = size_t(4) << 20;
// Writes to `fd` (not closed here; it is left open for direct writes, which
// bypass the page cache, where the file system takes them).
boost::asio::awaitable<FtpTransferOutcome> ftp_receive_file(std::shared_ptr<boost::asio::ip::tcp::socket> d,
                                                            int fd, uint64_t limit, std::chrono::seconds stall);

// A transfer run beside the control lines: ABOR stops it, other lines wait
// in pending_lines, the end of the control connection stops it too.
struct FtpWatched {
  enum End { Finished, Aborted, Gone };
  End end = Finished;
  FtpTransferOutcome outcome;
};
boost::asio::awaitable<FtpWatched> ftp_watch_transfer(FtpSession& s,
                                                      std::shared_ptr<boost::asio::ip::tcp::socket> data,
                                                      boost::asio::awaitable<FtpTransferOutcome> op);
boost::asio::awaitable<void> ftp_abort(FtpSession& s);

// ---- Listings and files ----

boost::asio::awaitable<bool> ftp_send_listing(FtpSession& s, std::string verb, std::string arg);
struct FtpListed {
  std::optional<FtpPath> path;
  std::vector<FtpEntry> entries;
  std::string message;
};
// Blocking work (disk and database).
FtpListed ftp_list_path(const Config& c, const Db& db, const User* user, const std::optional<std::string>& folder,
                        std::string_view text);
FtpEntry ftp_folder_entry(const Config& c, const User* user, const FtpPath& p);
int64_t area_folder_mtime(const Config& c, const FileArea& area);

boost::asio::awaitable<bool> ftp_retrieve(FtpSession& s, std::string arg, uint64_t offset);
boost::asio::awaitable<bool> ftp_store(FtpSession& s, std::string arg, uint64_t offset);
// At start: removes the upload folders (temp/ftp-*) a killed run left, one
// log line each.
void sweep_ftp_uploads(const Config& c, const Db& db);

}  // namespace kestrove
