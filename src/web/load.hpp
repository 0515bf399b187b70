// The web connections served at once, by address and by what each is doing,
// so that a few addresses that open many slow connections cannot take every
// place: one address holds a share, fewer of them still sending a request;
// near the cap the idle and the slowest make room for a newcomer, and the
// time limits for sending a request shrink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"

namespace kestrove {

// The book's lock: taken when a connection comes, goes, is shed or names
// the client behind a proxy, never for a request's own steps. A waiter
// spins a little before it sleeps, the holder being about to let go: a
// sleep and a wake-up cost more than the whole hold.
class BookLock {
 public:
  BookLock();
  ~BookLock();
  BookLock(const BookLock&) = delete;
  BookLock& operator=(const BookLock&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

 private:
  pthread_mutex_t m_;
};

// A count that the loops of every core change at once: a cell of its own
// (a cache line) for each loop, summed when read, so that a change touches
// nothing another core is writing. Any thread may add to any count; a cell
// on its own may go below zero (one loop counts a request in, another
// sheds it), the sum does not.
class SpreadCount {
 public:
  explicit SpreadCount(size_t cells);
  void add(std::int64_t d) {
    cells_[cells_n_ == 1 ? 0 : this_cell() % cells_n_].n.fetch_add(d, std::memory_order_relaxed);
  }
  size_t get() const;

 private:
  struct alignas(64) Cell {
    std::atomic<std::int64_t> n{0};
  };
  static size_t this_cell();
  std::unique_ptr<Cell[]> cells_;
  size_t cells_n_;
};

class WebLoad {
  struct Counts;

 public:
  using time_point = Clock::steady_point;

  // What a connection is doing.
  enum class Phase : uint8_t {
    Reading,  // its request's head or body is still coming
    Idle,     // kept alive between requests
    Busy,     // its request is answered, or it is upgraded (a terminal call)
  };
  static constexpr uint8_t kGone = 3;

  // The shares, from the settings of the moment; 0: no share.
  struct Shares {
    size_t per_address = 32;          // connections one address holds
    size_t reading_per_address = 8;   // of them still sending a request
  };

  // One connection's place.
  struct Place {
    uint64_t id = 0;
    std::string ip;         // the peer's
    bool exempt = false;    // the peer is held to no share (a listed proxy, the machine itself)
    std::string forwarded;  // the client behind a listed proxy, once its request says
    // A Phase while the place is in the book, kGone once it left or was
    // shed. The connection's own loop moves it from phase to phase without
    // the lock; a shed (from any loop, under the lock) ends it. Whichever
    // change wins takes the place's counts with it, once.
    std::atomic<uint8_t> state{uint8_t(Phase::Reading)};
    std::atomic<time_point::rep> since{0};
    std::function<void()> shed;   // closes the connection (on its own loop)
    // The counts of `ip` and `forwarded` in the book, set and cleared under
    // the lock by the connection's own loop: its requests' steps find them
    // without hashing the address, and the entries stay while it points
    // to them.
    Counts* own = nullptr;
    Counts* via = nullptr;
    bool gone() const { return state.load(std::memory_order_acquire) == kGone; }
  };
  using Ticket = std::shared_ptr<Place>;

  explicit WebLoad(size_t cap);

  size_t cap() const { return cap_; }
  // Read without the lock: every request asks for its time limits.
  size_t live() const { return live_.load(std::memory_order_relaxed); }
  size_t reading() const { return reading_.get(); }

  // A new connection from `ip`: its place, or none when the address holds
  // its share (of connections, or of those still sending a request) or
  // every place is taken by connections being answered. Near the cap the
  // idle connections and then the slowest requests are shed to make room.
  Ticket admit(const std::string& ip, bool exempt, const Shares& shares, time_point now);
  // How the connection closes when shed; at once when it was shed already.
  void on_shed(const Ticket& t, std::function<void()> close);
  // The next request begins: false when the address holds its share of
  // connections sending a request (the connection is to close).
  bool start_request(const Ticket& t, const Shares& shares, time_point now);
  // The request's head names the client behind a listed proxy: false when
  // that client holds its share (the request is refused).
  bool forwarded(const Ticket& t, const std::string& client, const Shares& shares);
  void answering(const Ticket& t);
  void idle(const Ticket& t, time_point now);
  void leave(const Ticket& t);

  // The time a client has to send a request's head (also idle between
  // requests) and its body: in full while half the places are free, less
  // the fuller the site is.
  std::chrono::nanoseconds header_time() const;
  std::chrono::nanoseconds body_time() const;

  static constexpr std::chrono::seconds kHeaderTime{30};
  static constexpr std::chrono::seconds kHeaderTimeLeast{3};
  static constexpr std::chrono::seconds kBodyTime{120};
  static constexpr std::chrono::seconds kBodyTimeLeast{10};

 private:
  struct Counts {
    explicit Counts(size_t cells) : reading(cells) {}
    size_t all = 0;     // under the lock
    size_t places = 0;  // that point here (own or via), under the lock
    SpreadCount reading;
  };
  // The entry of `ip`, made when there is none; a place's pointer to it
  // counts in `places` until released.
  Counts* hold(const std::string& ip, size_t cells);
  void release(Counts*& c, const std::string& ip);
  void add_reading(Place& p, std::int64_t d);
  // A request's step on the connection's own loop, without the lock: false
  // when the place has gone.
  bool move(Place& p, Phase to, time_point::rep since);
  void drop(Place& p);
  // Sheds the oldest place in `phase`; its close goes to `out`.
  bool shed_oldest(Phase phase, std::vector<std::function<void()>>& out);
  std::chrono::nanoseconds scaled(std::chrono::nanoseconds full, std::chrono::nanoseconds least) const;

  const size_t cap_;
  // Cells of the counts that every request changes: one a core.
  const size_t cells_;
  mutable BookLock mutex_;
  uint64_t next_id_ = 1;
  // Changed under the lock only; on a line of its own, as every request
  // reads it.
  alignas(64) std::atomic<size_t> live_{0};
  SpreadCount reading_;
  std::unordered_map<uint64_t, Ticket> places_;
  std::unordered_map<std::string, Counts> by_address_;
};

}  // namespace kestrove
