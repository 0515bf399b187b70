// The end of a coroutine started with co_spawn that nobody awaits. With
// asio::detached an exception leaving it would vanish; this handler logs it
// instead:
//   asio::co_spawn(ex, watch(c), log_escape("web: connection watch", server_log()));
// A coroutine that returns, or that ends because it was cancelled on
// purpose (operation_aborted: a cancellation slot, a closed socket, a
// cancelled timer), logs nothing. An ordinary end of a call (an Error whose
// kind ends_call) is noted at debug level only.
#pragma once

#include <spdlog/logger.h>

#include <exception>
#include <string>
#include <utility>

namespace kestrove {

class LogEscape {
 public:
  // `log` none: the default logger at the time of the end.
  LogEscape(std::string what, spdlog::logger* log) : what_(std::move(what)), log_(log) {}
  void operator()(std::exception_ptr e) const;

 private:
  std::string what_;
  spdlog::logger* log_;
};

inline LogEscape log_escape(std::string what, spdlog::logger* log = nullptr) {
  return LogEscape(std::move(what), log);
}

}  // namespace kestrove
