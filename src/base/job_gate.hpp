// A bounded share of the blocking pool for one kind of work. A coroutine
// spawned on a GatedExecutor (and every coroutine it awaits) has at most the
// gate's number of run_blocking and db_call jobs running at once, counted
// together with every other coroutine on the same gate; further jobs wait in
// line without holding a thread. So many web clients at once queue behind
// their own few slots, and a terminal caller's job still finds a thread and
// a read connection at once.
//
//   auto gate = std::make_shared<JobGate>(6);
//   asio::co_spawn(GatedExecutor(strand, gate), serve(...), asio::detached);
//
// Jobs handed to a queue of their own (run_queued) are not counted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrove {

// Made by make_shared: a gated job gives its slot back through a weak
// pointer to the gate itself, whatever handle its executor held.
class JobGate : public std::enable_shared_from_this<JobGate> {
 public:
  explicit JobGate(size_t slots) : slots_(slots < 1 ? 1 : slots) {}
  size_t slots() const noexcept { return slots_; }
  // Jobs running now and jobs waiting for a slot.
  size_t running() const;
  size_t waiting() const;

  // Runs `start` at once when a slot is free, or later when one comes free;
  // the job that `start` launches calls leave() when it ends.
  void enter(std::function<void()> start);
  void leave();

 private:
  mutable std::mutex mutex_;
  const size_t slots_;
  size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

// An executor that runs everything on the one it wraps and carries a gate.
// Over a loop's own executor it is three words, which the any_io_executor
// holding it keeps inline: copying it (asio copies the executor, tracked
// and untracked, at every asynchronous step) then allocates nothing.
template <class Inner>
class BasicGatedExecutor {
 public:
  BasicGatedExecutor(Inner inner, std::shared_ptr<JobGate> gate) noexcept
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  template <class Property>
  auto query(const Property& p) const noexcept -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property,
            class To = std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(),
                                                                  std::declval<const Property&>()))>>
  BasicGatedExecutor<To> require(const Property& p) const {
    return BasicGatedExecutor<To>(boost::asio::require(inner_, p), gate_);
  }
  template <class Property,
            class To = std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(),
                                                                 std::declval<const Property&>()))>>
  BasicGatedExecutor<To> prefer(const Property& p) const {
    return BasicGatedExecutor<To>(boost::asio::prefer(inner_, p), gate_);
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  friend bool operator==(const BasicGatedExecutor& a, const BasicGatedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.gate_ == b.gate_;
  }
  friend bool operator!=(const BasicGatedExecutor& a, const BasicGatedExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<JobGate>& gate() const noexcept { return gate_; }

 private:
  Inner inner_;
  std::shared_ptr<JobGate> gate_;
};

using GatedExecutor = BasicGatedExecutor<boost::asio::any_io_executor>;

// `on` with the gate: over a loop's own executor, the small form above.
boost::asio::any_io_executor gated(const boost::asio::any_io_executor& on, std::shared_ptr<JobGate> gate);

// The gate an executor carries (none: nullptr).
std::shared_ptr<JobGate> gate_of(const boost::asio::any_io_executor& ex);
// The executor without its gate, for work that is not the face's own (a
// terminal call over a web socket).
boost::asio::any_io_executor without_gate(const boost::asio::any_io_executor& ex);

}  // namespace kestrove
