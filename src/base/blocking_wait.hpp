// A blocking job that waits for its session to answer (a script asking for a
// key or pausing) counts as not running for that time: what it waits for may
// be a timer, and the test clock must not wait for it before moving on.
#pragma once

namespace kestrove::detail {

class WaitingOnSession {
 public:
  WaitingOnSession();
  ~WaitingOnSession();
  WaitingOnSession(const WaitingOnSession&) = delete;
  WaitingOnSession& operator=(const WaitingOnSession&) = delete;

 private:
  bool counted_;
};

}  // namespace kestrove::detail
