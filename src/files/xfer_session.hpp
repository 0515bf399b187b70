// The caller's connection lent to the transfer library: the terminal's
// connection seen as an xfer::XferStream, and what a screen does once a
// transfer is over. Downloads, uploads and the QWK offline mail use them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "xfer/link.hpp"

namespace kestrove {

struct Term;

// The terminal's connection as a transfer stream. Bytes the terminal has
// already taken in (and not yet read as keys) come first. Deadlines are
// measured on the terminal's timer source, so fake time drives transfers in
// tests too. The stream borrows the terminal: nothing else may use it while
// a transfer runs.
//
// Output is gathered into larger writes: what the protocol writes goes out
// once enough has gathered and always before the stream waits for input,
// so the other side has everything it is to answer. finish() sends what is
// left; call it when the transfer is over, whatever its outcome.
class TermXferStream final : public xfer::XferStream {
 public:
  explicit TermXferStream(Term& t) : t_(t) {}
  xfer::Instant now() const override;
  boost::asio::awaitable<xfer::IoResult> read_some(std::span<uint8_t> buf,
                                                   xfer::Instant deadline) override;
  xfer::IoResult poll(std::span<uint8_t> buf) override;
  boost::asio::awaitable<xfer::IoResult> write(std::span<const uint8_t> data,
                                               xfer::Instant deadline) override;
  boost::asio::awaitable<xfer::IoResult> flush(xfer::Instant deadline) override;
  void discard_unsent() override { pending_.clear(); }
  // Sends what is gathered (within 10 seconds); failures are dropped.
  boost::asio::awaitable<void> finish();

 private:
  std::optional<xfer::IoResult> take_held(std::span<uint8_t> buf);
  boost::asio::awaitable<xfer::IoResult> push(xfer::Instant deadline);
  Term& t_;
  std::vector<uint8_t> pending_;
};

// After a transfer: waits 500 ms, then drops every byte the caller's program
// has sent so far (held by the terminal or waiting on the connection), so
// none is taken as a key; the next colour code is sent afresh.
boost::asio::awaitable<void> settle_after_transfer(Term& t);

}  // namespace kestrove
