// The scheduler being stopped reaches a coroutine as operation_aborted at
// its next wait; that is no failure of the job at hand, so it goes on up.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace kestrove {

inline void rethrow_if_cancelled(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    if (se->code() == boost::asio::error::operation_aborted) throw;
}

}  // namespace kestrove
