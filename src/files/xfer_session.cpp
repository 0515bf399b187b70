#include "files/xfer_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "term/term.hpp"
#include "base/deadline.hpp"
#include "base/quiet_wait.hpp"
#include "base/timer.hpp"

namespace kestrove {

namespace asio = boost::asio;
using asio::awaitable;
using xfer::Instant;
using xfer::IoResult;

namespace {

std::error_code code_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code();
  } catch (const std::exception& x) {
    // The transfer library takes a code; the cause goes to the log.
    spdlog::warn("transfer: the caller's connection failed: {}", x.what());
    return std::make_error_code(std::errc::io_error);
  }
}

IoResult timed_out() { return {0, std::make_error_code(std::errc::timed_out)}; }

}  // namespace

// Output gathers up to this much before it goes out unasked.
constexpr size_t kGather = 32 * 1024;

xfer::Instant TermXferStream::now() const { return t_.waits().now(); }

awaitable<IoResult> TermXferStream::read_some(std::span<uint8_t> buf, Instant deadline) {
  if (auto early = take_held(buf)) co_return *early;
  IoResult ready = poll(buf);
  if (ready.ec != std::errc::operation_would_block) co_return ready;
  // About to wait: the other side must have all we wrote first.
  IoResult sent = co_await push(deadline);
  if (sent.ec) co_return sent;
  if (now() >= deadline) co_return timed_out();

  auto read = co_await race_against(t_.conn->read_some(buf), quiet_wait_until(t_.waits(), deadline));
  // Bytes that came as the time ran out are kept all the same.
  if (!read.error) co_return IoResult{read.value, {}};
  if (read.first) co_return IoResult{0, code_of(read.error)};
  co_return timed_out();
}

IoResult TermXferStream::poll(std::span<uint8_t> buf) {
  if (auto early = take_held(buf)) return *early;
  try {
    std::optional<size_t> n = t_.conn->try_read(buf);
    if (!n) return {0, std::make_error_code(std::errc::operation_would_block)};
    return {*n, {}};
  } catch (...) {
    return {0, code_of(std::current_exception())};
  }
}

awaitable<IoResult> TermXferStream::write(std::span<const uint8_t> data, Instant deadline) {
  pending_.insert(pending_.end(), data.begin(), data.end());
  if (pending_.size() >= kGather) {
    IoResult r = co_await push(deadline);
    if (r.ec) co_return r;
  }
  co_return IoResult{data.size(), {}};
}

awaitable<IoResult> TermXferStream::flush(Instant deadline) {
  if (pending_.size() < kGather) co_return IoResult{};
  IoResult r = co_await push(deadline);
  co_return r;
}

awaitable<IoResult> TermXferStream::push(Instant deadline) {
  if (pending_.empty()) co_return IoResult{};
  std::vector<uint8_t> out;
  out.swap(pending_);
  pending_.reserve(kGather * 2);
  auto wrote = co_await race_against(t_.conn->write(out), quiet_wait_until(t_.waits(), deadline));
  if (!wrote.first) co_return timed_out();
  if (wrote.error) co_return IoResult{0, code_of(wrote.error)};
  auto flushed = co_await race_against(t_.conn->flush(), quiet_wait_until(t_.waits(), deadline));
  if (!flushed.first) co_return timed_out();
  if (flushed.error) co_return IoResult{0, code_of(flushed.error)};
  co_return IoResult{};
}

awaitable<void> TermXferStream::finish() {
  co_await push(now() + std::chrono::seconds(10));
}

std::optional<IoResult> TermXferStream::take_held(std::span<uint8_t> buf) {
  // Bytes the terminal read ahead belong to the transfer: they came first.
  if (t_.input.empty() || buf.empty()) return std::nullopt;
  size_t n = std::min(buf.size(), t_.input.size());
  std::copy_n(t_.input.begin(), n, buf.begin());
  t_.input.erase(t_.input.begin(), t_.input.begin() + std::ptrdiff_t(n));
  return IoResult{n, {}};
}

awaitable<void> settle_after_transfer(Term& t) {
  co_await t.waits().sleep_for(std::chrono::milliseconds(500));
  t.input.clear();
  t.after_cr = false;
  uint8_t buf[4096];
  // What the caller's program sent after the transfer is not typing. A
  // connection that ended is left for the next key read to find.
  for (int rounds = 0; rounds < 4096; ++rounds) {
    try {
      std::optional<size_t> n = t.conn->try_read(buf);
      if (!n || *n == 0) break;
    } catch (const std::exception&) {
      break;  // left for the next key read to find
    }
  }
  t.sent_attr = CellAttr::unknown();
}

}  // namespace kestrove
