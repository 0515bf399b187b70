// Filter lists (the sysop's ".can" files of refused addresses, host names,
// user names, e-mail addresses, passwords, subjects and file names) and the
// connection filter built on them: per-address connection limits and the
// lock-out that failed log-ons build up.
//
// The list files are looked at afresh at every question (a `stat`; read and
// kept again when changed: base/file_cache.hpp), so an edit counts at once.
// That is disk work: a coroutine asks through can_list_has, which does it on
// the blocking pool. The connection filter's memory is one AddrTable, held by the server
// state for the life of the process and never saved.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "config/config.hpp"

namespace kestrove {

// ---- Filter lists -----------------------------------------------------------------

// The list's file (the name and ".can") in the screens folder, else in the
// text folder; in each folder the exact name first, then one that differs
// only in letter case. None when neither folder has it.
std::optional<std::filesystem::path> can_list_path(const Config& c, std::string_view list);
// True when the value is on the list. No file, or one that cannot be read,
// means false (the latter is also warned about in the process log). It
// looks at the disk: never on a loop thread.
bool can_list_contains(const Config& c, std::string_view list, std::string_view value);
// can_list_contains from a coroutine, on the blocking pool.
boost::asio::awaitable<bool> can_list_has(std::shared_ptr<const Config> c, std::string list, std::string value);
// How many times the server itself has changed a list file (an address
// added to "ip" for good): whatever keeps a list's answer for a while
// forgets it when this moves.
uint64_t can_lists_changes();
// The same question over a list's text.
bool can_text_contains(std::string_view list_text, std::string_view value);
// "*" any run of bytes, "?" any one byte, ASCII letters without case; the
// whole text must match. Linear in practice and never exponential.
bool can_glob_match(std::string_view pattern, std::string_view text);

// ---- Addresses ----------------------------------------------------------------------

// The form the filter keys and tests an address by: an IPv4-mapped IPv6
// address becomes its dotted IPv4 form, other IPv6 addresses their compact
// lower-case form, brackets are dropped; text that is no address is kept
// (trimmed) as it is.
std::string filter_addr_text(std::string_view addr);
// IPv4 127.x.x.x or IPv6 ::1, after filter_addr_text.
bool filter_is_loopback(std::string_view addr);

// ---- Connection filter ----------------------------------------------------------------

// What the filter remembers of one address.
struct AddrRecord {
  std::deque<Clock::steady_point> failed_logins;  // within the failure window
  std::deque<Clock::steady_point> connections;    // within the last 60 seconds
  std::optional<Clock::steady_point> blocked_until;
  bool rate_block = false;  // the block came from too many connections
  // A password check from the address is under way; the others wait.
  bool check_in_flight = false;
  std::vector<std::shared_ptr<detail::Notifier>> waiting_checks;
};

// The per-address memory of the whole running system, behind one lock.
// Records of addresses with nothing left to remember (no recent connection
// or failure, no block in force) are dropped now and then, so the table
// holds only the addresses seen lately.
class AddrTable {
 public:
  AddrTable();
  AddrTable(const AddrTable&) = delete;
  AddrTable& operator=(const AddrTable&) = delete;

  // The table's lock; addr_table_entry needs it held.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  // Records held now (the table's lock must not be held).
  size_t size() const;
  // This table among all made in the process (an answer kept from one
  // table is never taken for another's).
  uint64_t serial() const { return serial_; }

 private:
  friend struct AddrTableAccess;
  mutable std::mutex mutex_;
  const uint64_t serial_;
  std::unordered_map<std::string, AddrRecord> records_;
  size_t sweep_at_ = 1024;  // the size at which the next sweep runs
  std::optional<Clock::steady_point> last_sweep_;
};

// The address's record, made empty when there is none. The table's lock
// must be held while the record is used.
AddrRecord& addr_table_entry(AddrTable& t, std::string_view addr);

struct FilterVerdict {
  // Unscoped so both FilterVerdict::Drop and FilterVerdict::Kind::Drop read.
  enum Kind : uint8_t { Allow, Refuse, Drop };
  Kind kind = Allow;
  std::string reason;  // for Refuse: "badip", "badhost" or "toomany"
  static FilterVerdict allow() { return {}; }
  static FilterVerdict refuse(std::string why) { return {Refuse, std::move(why)}; }
  static FilterVerdict drop() { return {Drop, {}}; }
  bool operator==(const FilterVerdict&) const = default;
};

struct BlockedAddr {
  std::string addr;
  uint64_t minutes_left = 0;  // whole seconds left / 60 + 1
  bool operator==(const BlockedAddr&) const = default;
};

// Decides whether to serve a new connection from the address (and the host
// name, when one was looked up).
FilterVerdict filter_check_connection(AddrTable& t, const Config& c, std::string_view addr,
                                      std::optional<std::string_view> host = std::nullopt);
// Records one wrong password from the address; true when this failure
// blocked it. Failures while the address is already blocked are not counted,
// so a burst of them gives one block (and one permanent entry), not several.
// With block_permanently the block appends to the "ip" list, disk work that
// is refused on a loop thread: a coroutine uses the one below.
bool filter_note_failed_login(AddrTable& t, const Config& c, std::string_view addr);
// The same from a coroutine: the count on the loop, the list's new line on
// the blocking pool.
boost::asio::awaitable<bool> filter_note_failed_login_async(AddrTable& t, std::shared_ptr<const Config> c,
                                                            std::string addr);
// The one password check in flight per address. A check takes its turn
// before the password is tested, and the turn passes on only after a wrong
// one has been counted, so the count always holds every check made: however
// many tries arrive at once, no more than max_login_failures are tested
// before the block falls.
enum class LoginTurn : uint8_t {
  Free,     // the lock-out does not apply (a loopback address, or it is off): no turn held
  Taken,    // the turn is held: end it with filter_end_login_turn
  Blocked,  // the address is locked out: test nothing
};
// Waits while another check from the address is under way; the block is
// asked again after every wait.
boost::asio::awaitable<LoginTurn> filter_take_login_turn(AddrTable& t, std::shared_ptr<const Config> c,
                                                         std::string addr);
// Gives a Taken turn back and wakes the checks waiting for it.
void filter_end_login_turn(AddrTable& t, std::string_view addr);
// True when the address is locked out now (the table only, not the lists).
bool filter_blocked_now(AddrTable& t, std::string_view addr);
// Moves whenever an address is blocked or unblocked, in any table: an
// answer kept from filter_block_of stands while this has not moved.
uint64_t filter_block_changes();
// The end of the address's block as the table holds it now (none when it is
// not blocked), and filter_block_changes() as it was before the record was
// read: the answer holds until that time passes or the count moves.
struct BlockRead {
  std::optional<Clock::steady_point> until;
  uint64_t changes = 0;
};
BlockRead filter_block_of(AddrTable& t, std::string_view addr);

// The addresses blocked now, in no particular order.
std::vector<BlockedAddr> filter_list_blocked(AddrTable& t);
// Lifts the address's block and forgets its failed log-ons; an address
// without a record is left alone.
void filter_unblock(AddrTable& t, std::string_view addr);

}  // namespace kestrove
