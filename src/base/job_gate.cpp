/*
 * Counts jobs against a fixed number of slots, and puts a gate on executors or takes it off again.
 * A job comes in through enter and must be matched by exactly one leave, or its slot stays taken.
 * The mutex covers the count and the line, not the running of a start function.
 */
#include "base/job_gate.hpp"

namespace kestrove {

size_t JobGate::running() const {
  std::lock_guard lk(mutex_);
  return running_;
}

size_t JobGate::waiting() const {
  std::lock_guard lk(mutex_);
  return waiting_.size();
}

void JobGate::enter(std::function<void()> start) {
  {
    std::lock_guard lk(mutex_);
    if (running_ >= slots_) {
      waiting_.push_back(std::move(start));
      return;
    }
    ++running_;
  }
  // Called outside the lock: it may come back into this gate, and std::mutex is not recursive.
  start();
}

void JobGate::leave() {
  std::function<void()> next;
  {
    std::lock_guard lk(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    // The slot passes straight to the first in line.
    next = std::move(waiting_.front());
    // running_ stays as it is here. With one slot, A running and B waiting, A's leave starts B at
    // a count of 1, and B's leave brings it to 0.
    waiting_.pop_front();
  }
  next();
}

namespace {

// A loop's executor, untracked and tracked (the properties asio asks for
// that change its type).
using LoopExecutor = boost::asio::io_context::executor_type;
using TrackedLoopExecutor = std::decay_t<decltype(boost::asio::require(
    std::declval<const LoopExecutor&>(), boost::asio::execution::outstanding_work.tracked))>;
using GatedLoop = BasicGatedExecutor<LoopExecutor>;
using GatedTrackedLoop = BasicGatedExecutor<TrackedLoopExecutor>;

static_assert(sizeof(GatedLoop) <= sizeof(boost::asio::execution::detail::any_executor_base::object_type) &&
                  alignof(GatedLoop) <= alignof(boost::asio::execution::detail::any_executor_base::object_type),
              "a gated loop executor must fit the any_io_executor's own storage");

}  // namespace

boost::asio::any_io_executor gated(const boost::asio::any_io_executor& on, std::shared_ptr<JobGate> gate) {
  if (const auto* loop = on.target<LoopExecutor>()) return GatedLoop(*loop, std::move(gate));
  if (const auto* loop = on.target<TrackedLoopExecutor>()) return GatedTrackedLoop(*loop, std::move(gate));
  // An executor that already has a gate is wrapped again, and gate_of then reports the outer one.
  return GatedExecutor(on, std::move(gate));
}

// target matches the exact type held, so each form that gated makes is asked for by itself. A new
// form needs a line here and in without_gate.
std::shared_ptr<JobGate> gate_of(const boost::asio::any_io_executor& ex) {
  if (const auto* g = ex.target<GatedLoop>()) return g->gate();
  if (const auto* g = ex.target<GatedTrackedLoop>()) return g->gate();
  if (const auto* g = ex.target<GatedExecutor>()) return g->gate();
  return nullptr;
}

boost::asio::any_io_executor without_gate(const boost::asio::any_io_executor& ex) {
  if (const auto* g = ex.target<GatedLoop>()) return g->inner();
  if (const auto* g = ex.target<GatedTrackedLoop>()) return g->inner();
  if (const auto* g = ex.target<GatedExecutor>()) return g->inner();
  return ex;
}

}  // namespace kestrove
