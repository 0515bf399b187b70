#include "term/connstream.hpp"

namespace kestrove {

boost::asio::awaitable<void> ConnStream::write_vectored(
    std::span<const std::span<const uint8_t>> pieces) {
  for (auto piece : pieces)
    if (!piece.empty()) co_await write(piece);
}

boost::asio::awaitable<void> ConnStream::flush() { co_return; }

}  // namespace kestrove
