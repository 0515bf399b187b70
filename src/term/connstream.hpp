// The caller's connection as a session sees it: a boxed asynchronous byte
// stream. Telnet, rlogin, SSH and web-terminal connections each provide one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace kestrove {

class ConnStream {
 public:
  virtual ~ConnStream() = default;

  // Reads at least one byte into `buf`; 0 means end of stream. Failures
  // throw. A read cancelled through the awaiting coroutine's cancellation
  // slot before it took any bytes takes none; once it has taken bytes it
  // returns them, so a timed-out read never loses input.
  virtual boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) = 0;

  // One read that does not wait: none when nothing is ready, 0 at end of
  // stream. Failures throw.
  virtual std::optional<size_t> try_read(std::span<uint8_t> buf) = 0;

  // Writes all the bytes (or throws).
  virtual boost::asio::awaitable<void> write(std::span<const uint8_t> data) = 0;

  // Writes the pieces in order, as one write where the stream can.
  virtual boost::asio::awaitable<void> write_vectored(
      std::span<const std::span<const uint8_t>> pieces);

  // Pushes out anything the stream itself holds back.
  virtual boost::asio::awaitable<void> flush();

  // Takes the bytes as write() would, without waiting, when the stream can:
  // false (nothing taken) when the caller must use write() instead.
  virtual bool write_without_waiting(std::span<const uint8_t> data);
  // Whether bytes taken are still waiting for flush().
  virtual bool holds_output() const;

  // Keys that do not come over the connection (a sysop typing into the
  // call): `wake` is called, from any thread, whenever some are queued.
  // While `watched` is on, a read leaves them to the reader, which reads
  // again on the wake; try_read and a read that starts take them first.
  // Streams without such keys ignore both.
  virtual void set_key_wake(std::function<void()> wake);
  virtual void watch_keys(bool watched);

  // Ends the connection's sending side and closes it.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

}  // namespace kestrove
