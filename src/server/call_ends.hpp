// The ends of calls on their way to the database. A session queues its
// call's end and waits without a thread; one job at a time writes what is
// queued in batches, each in one transaction (db/call_end.hpp). So a crowd
// hanging up at once takes one thread and a few transactions, not a thread
// each waiting for the write lock. What is still queued when the server
// stops is written before it goes (flush, and the destructor).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "base/channel.hpp"
#include "db/call_end.hpp"

namespace kestrove {

class CallEndWriter : public std::enable_shared_from_this<CallEndWriter> {
 public:
  // At most this many ends go in one transaction; other writers get the
  // lock between two.
  static constexpr size_t kBatch = 256;

  explicit CallEndWriter(Db db);
  // Writes what is still queued.
  ~CallEndWriter();
  CallEndWriter(const CallEndWriter&) = delete;
  CallEndWriter& operator=(const CallEndWriter&) = delete;

  // Queues the end and resumes once it has been written (a step that failed
  // is in the process log): the call's record is closed when this returns.
  boost::asio::awaitable<void> write(CallEnd end);

  // The two halves of write: queues the end, to be told on `written` (a
  // true) once it is in; true when no job is writing, so the caller is to
  // run write_queued (on the blocking pool).
  bool queue(CallEnd end, Sender<bool> written);
  // Writes batches until nothing is queued.
  void write_queued();
  // Writes everything queued now, on this thread; a batch another thread
  // is writing is in when this returns.
  void flush();
  size_t queued() const;

 private:
  struct Entry {
    CallEnd end;
    Sender<bool> written;
  };
  // Takes up to `most` ends and writes them; false when none was queued.
  // The caller holds writing_.
  bool write_some(size_t most);

  Db db_;
  mutable std::mutex mutex_;  // queue_ and busy_
  std::deque<Entry> queue_;
  bool busy_ = false;         // a job is writing or about to
  std::mutex writing_;        // held while a batch is taken and written
};

}  // namespace kestrove
