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

#include "base/clock.hpp"

namespace kestrove {

// The book's lock: every core's requests take it for a few counts at a
// time, three times a request. A waiter spins a little before it sleeps,
// the holder being about to let go: a sleep and a wake-up cost more than
// the whole hold.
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
    Phase phase = Phase::Reading;
    time_point since{};
    bool gone = false;            // left, or shed to make room
    std::function<void()> shed;   // closes the connection (on its own loop)
    // The counts of `ip` and `forwarded` in the book, while the place is in
    // it: a change of phase finds them without hashing the address.
    Counts* own = nullptr;
    Counts* via = nullptr;
  };
  using Ticket = std::shared_ptr<Place>;

  explicit WebLoad(size_t cap);

  size_t cap() const { return cap_; }
  // Read without the lock: every request asks for its time limits.
  size_t live() const { return live_.load(std::memory_order_relaxed); }
  size_t reading() const { return reading_.load(std::memory_order_relaxed); }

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
    size_t all = 0;
    size_t reading = 0;
  };
  // Adds to the counts of `ip` that `c` points to; an address that no
  // place counts under any more leaves the book (and `c` is cleared). An
  // entry stays where it is while a place points to it.
  void add_counts(Counts*& c, const std::string& ip, int all, int reading);
  void count(Place& p, int all, int reading);
  void set_phase(Place& p, Phase to, time_point now);
  void drop(Place& p);
  // Sheds the oldest place in `phase`; its close goes to `out`.
  bool shed_oldest(Phase phase, std::vector<std::function<void()>>& out);
  std::chrono::nanoseconds scaled(std::chrono::nanoseconds full, std::chrono::nanoseconds least) const;

  const size_t cap_;
  mutable BookLock mutex_;
  uint64_t next_id_ = 1;
  // Changed under the lock only.
  std::atomic<size_t> live_{0};
  std::atomic<size_t> reading_{0};
  std::unordered_map<uint64_t, Ticket> places_;
  std::unordered_map<std::string, Counts> by_address_;
};

}  // namespace kestrove
