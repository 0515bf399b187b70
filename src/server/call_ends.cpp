#include "server/call_ends.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/spawned.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_writer(std::shared_ptr<CallEndWriter> writer) {
  auto job = [writer] { writer->write_queued(); };
  co_await run_blocking(std::move(job));
}

}  // namespace

CallEndWriter::CallEndWriter(Db db) : db_(std::move(db)) {}

CallEndWriter::~CallEndWriter() { flush(); }

asio::awaitable<void> CallEndWriter::write(CallEnd end) {
  auto [written_tx, written_rx] = make_channel<bool>();
  if (queue(std::move(end), std::move(written_tx))) {
    // A task of its own, so the caller that happens to start the job does
    // not wait for everyone else's ends too.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_writer(shared_from_this()), log_escape("end of call: writing the ends"));
  }
  // Told once written; also when the writer went without writing it (the
  // sender dropped), which only a failure logged on its way can do.
  co_await written_rx.receive();
}

bool CallEndWriter::queue(CallEnd end, Sender<bool> written) {
  std::lock_guard lk(mutex_);
  queue_.push_back({std::move(end), std::move(written)});
  if (busy_) return false;
  busy_ = true;
  return true;
}

bool CallEndWriter::write_some(size_t most) {
  std::vector<Entry> batch;
  {
    std::lock_guard lk(mutex_);
    const size_t n = std::min(most, queue_.size());
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  if (batch.empty()) return false;
  std::vector<CallEnd> ends;
  ends.reserve(batch.size());
  for (Entry& e : batch) ends.push_back(std::move(e.end));
  try {
    write_call_ends(db_, ends);
  } catch (const std::exception& e) {
    spdlog::error("end of call: {} calls' ends not written: {}", ends.size(), to_error(e).joined());
  }
  for (Entry& e : batch) e.written.send(true);
  return true;
}

void CallEndWriter::write_queued() {
  for (;;) {
    {
      std::lock_guard w(writing_);
      {
        // Nothing left: the next end queued starts a job again.
        std::lock_guard lk(mutex_);
        if (queue_.empty()) {
          busy_ = false;
          return;
        }
      }
      write_some(kBatch);
    }
    db_let_writers_in(db_);
  }
}

void CallEndWriter::flush() {
  std::lock_guard w(writing_);
  while (write_some(kBatch)) {
  }
}

size_t CallEndWriter::queued() const {
  std::lock_guard lk(mutex_);
  return queue_.size();
}

}  // namespace kestrove
