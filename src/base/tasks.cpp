/*
 * Runs each spawned coroutine on a strand of its own and gathers how it ended. The set and the
 * completion handlers meet in a shared State: its list holds the entries still running, its
 * channel the outcomes not yet taken. spawn() lists the entry before it starts the coroutine; the
 * handler turns the exception into an outcome and, under the mutex, moves the task from list to
 * channel, where next() picks it up. Handlers hold the State weakly, so a task may end after the
 * set is gone.
 */
#include "base/tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <list>
#include <mutex>
#include <system_error>

#include "base/channel.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

struct Entry {
  explicit Entry(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // emitted on the strand only
  bool done = false;                 // on the strand: the task has ended
  bool aborted = false;              // under the set's lock
};

TaskOutcome outcome_of(std::string name, std::exception_ptr e) {
  TaskOutcome o;
  o.name = std::move(name);
  if (!e) return o;
  // The system errors are caught ahead of std::exception, their base, which would otherwise report
  // them as Panicked.
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    o.kind = TaskOutcome::Kind::Failed;
    o.error = err;
  } catch (const boost::system::system_error& err) {
    o.kind = TaskOutcome::Kind::Failed;
    o.error = Error(err.code().message());
  } catch (const std::system_error& err) {
    o.kind = TaskOutcome::Kind::Failed;
    o.error = Error(err.code().message());
  } catch (const std::exception& err) {
    o.kind = TaskOutcome::Kind::Panicked;
    o.panic = err.what();
  } catch (...) {
    o.kind = TaskOutcome::Kind::Panicked;
    o.panic = "unknown exception";
  }
  return o;
}

void emit_cancel(const std::shared_ptr<Entry>& e) {
  // The task's end runs on the same strand, so a task that has ended is
  // never signalled.
  asio::post(e->strand, [e] {
    if (!e->done) e->cancel.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

struct TaskSet::State {
  State() {
    auto [tx, rx] = make_channel<TaskOutcome>();
    done_tx = std::move(tx);
    done_rx = std::move(rx);
  }
  mutable std::mutex mutex;
  std::list<std::shared_ptr<Entry>> running;
  Sender<TaskOutcome> done_tx;
  Receiver<TaskOutcome> done_rx;
};

TaskSet::TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(std::string name, asio::awaitable<void> task) {
  auto entry = std::make_shared<Entry>(asio::make_strand(ex_));
  std::list<std::shared_ptr<Entry>>::iterator pos;
  {
    std::lock_guard lk(state_->mutex);
    // Listed before the coroutine can run, because its handler erases through pos. A list iterator
    // stays valid while other entries come and go.
    pos = state_->running.insert(state_->running.end(), entry);
  }
  std::weak_ptr<State> weak = state_;
  // The end of the task runs on its strand, like the abort (emit_cancel).
  auto ended = [weak, entry, pos, name = std::move(name)](std::exception_ptr e) mutable {
    entry->done = true;
    auto st = weak.lock();
    if (!st) return;
    auto outcome = outcome_of(std::move(name), e);
    // Removal and queuing under one lock: next() never sees the task gone
    // before its outcome is there.
    std::lock_guard lk(st->mutex);
    st->running.erase(pos);
    // abort_all() sets the flag under this same lock, so an outcome is either queued before the
    // abort or dropped.
    if (!entry->aborted) st->done_tx.send(std::move(outcome));
  };
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->cancel.slot(), asio::bind_executor(entry->strand, std::move(ended))));
}

size_t TaskSet::size() const {
  std::lock_guard lk(state_->mutex);
  // Both counts are read under the lock, as a handler moves a task from one to the other: two
  // running and one outcome waiting give 3.
  return state_->running.size() + state_->done_rx.size();
}

asio::awaitable<std::optional<TaskOutcome>> TaskSet::next() {
  // Held across the wait, so the channel stays alive if the set is destroyed meanwhile.
  auto st = state_;
  {
    std::lock_guard lk(st->mutex);
    if (st->running.empty() && st->done_rx.size() == 0) co_return std::nullopt;
  }
  co_return co_await st->done_rx.receive();
}

void TaskSet::abort_all() {
  std::list<std::shared_ptr<Entry>> running;
  {
    std::lock_guard lk(state_->mutex);
    // Copied, not moved: each handler still erases its own entry, so size() counts an aborted task
    // until it has really ended.
    running = state_->running;
    for (auto& e : running) e->aborted = true;
  }
  for (auto& e : running) emit_cancel(e);
}

}  // namespace kestrove
