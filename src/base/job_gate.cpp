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
    waiting_.pop_front();
  }
  next();
}

std::shared_ptr<JobGate> gate_of(const boost::asio::any_io_executor& ex) {
  if (const auto* g = ex.target<GatedExecutor>()) return g->gate();
  return nullptr;
}

boost::asio::any_io_executor without_gate(const boost::asio::any_io_executor& ex) {
  if (const auto* g = ex.target<GatedExecutor>()) return g->inner();
  return ex;
}

}  // namespace kestrove
