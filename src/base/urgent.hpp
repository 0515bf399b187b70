// Work a caller is waiting on right now (the reads and writes of a log-on),
// marked so the shared queues it meets let it go ahead of bulk work: the
// database's read connections and its write lock serve marked work first.
// The mark is the running thread's: a job sets it for its own length
// (db_call_urgent in db/call.hpp does).
#pragma once

namespace kestrove {

bool urgent_work() noexcept;

// Marks the thread's work urgent until it goes out of scope.
class UrgentScope {
 public:
  UrgentScope() noexcept;
  ~UrgentScope();
  UrgentScope(const UrgentScope&) = delete;
  UrgentScope& operator=(const UrgentScope&) = delete;

 private:
  bool before_;
};

}  // namespace kestrove
