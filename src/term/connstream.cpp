/*
 * Supplies defaults for streams without special support: pieces go out one awaited write at a
 * time, empty ones skipped, and callers are told to use write() and flush().
 */
#include "term/connstream.hpp"

namespace kestrove {

boost::asio::awaitable<void> ConnStream::write_vectored(
    std::span<const std::span<const uint8_t>> pieces) {
  for (auto piece : pieces)
    if (!piece.empty()) co_await write(piece);
}

boost::asio::awaitable<void> ConnStream::flush() { co_return; }

bool ConnStream::write_without_waiting(std::span<const uint8_t>) { return false; }

bool ConnStream::holds_output() const { return true; }

void ConnStream::set_key_wake(std::function<void()>) {}

void ConnStream::watch_keys(bool) {}

}  // namespace kestrove
