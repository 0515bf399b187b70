/*
 * Sorts the exception that ended a piece of work into silence, a debug record or an error record,
 * each naming the work.
 */
#include "base/spawned.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <system_error>

#include "base/error.hpp"
#include "base/text.hpp"

namespace kestrove {

namespace {

// Long enough for an error's whole chain of context.
constexpr size_t kEscapeTextChars = 1000;

}  // namespace

void LogEscape::operator()(std::exception_ptr e) const {
  // A null pointer means the work ended without an exception.
  if (!e) return;
  spdlog::logger* log = log_ ? log_ : spdlog::default_logger_raw();
  // Rethrowing lets the handlers choose by type. The system_error handlers must stand before
  // std::exception, which would otherwise take a cancellation and log it as a failure.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    // The expected end of a coroutine someone stopped on purpose.
    if (x.code() == boost::asio::error::operation_aborted) return;
    log->error("{} failed: {}", what_, outside_text(x.what(), kEscapeTextChars));
  } catch (const std::system_error& x) {
    if (x.code() == std::errc::operation_canceled) return;
    log->error("{} failed: {}", what_, outside_text(x.what(), kEscapeTextChars));
  } catch (const Error& x) {
    // This end is recorded at debug level, so the default info filter hides it.
    if (x.ends_call()) {
      log->debug("{} ended: {}", what_, outside_text(x.joined(), kEscapeTextChars));
      return;
    }
    log->error("{} failed: {}", what_, outside_text(x.joined(), kEscapeTextChars));
  } catch (const std::exception& x) {
    log->error("{} failed: {}", what_, outside_text(x.what(), kEscapeTextChars));
  } catch (...) {
    log->error("{} failed: an exception of an unknown type", what_);
  }
}

}  // namespace kestrove
