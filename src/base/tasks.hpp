// A set of owned tasks (a join set): each runs on a strand of its own; the
// owner takes their outcomes one by one as they end. Destroying the set aborts
// the tasks still running (each at its next wait).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kestrove {

struct TaskOutcome {
  enum class Kind {
    Ok,        // returned
    Failed,    // ended with an error (an Error, or a system error)
    Panicked,  // ended with any other exception: a fault in the task
  };
  std::string name;
  Kind kind = Kind::Ok;
  std::optional<Error> error;  // Failed
  std::string panic;           // Panicked: what the exception said
};

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor ex);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(std::string name, boost::asio::awaitable<void> task);
  // Tasks running plus outcomes not taken yet.
  size_t size() const;
  bool empty() const { return size() == 0; }
  // The next outcome, waiting for a task to end; none when the set is empty.
  boost::asio::awaitable<std::optional<TaskOutcome>> next();
  // Asks every running task to stop; their outcomes are dropped.
  void abort_all();

 private:
  struct State;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrove
