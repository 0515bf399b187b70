// The caller's connection lent to the transfer library: the terminal's
// connection seen as an xfer::XferStream, and what a screen does once a
// transfer is over. Downloads, uploads and the QWK offline mail use them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "xfer/link.hpp"

namespace kestrove {

struct Term;

// The terminal's connection as a transfer stream. Bytes the terminal has
// already taken in (and not yet read as keys) come first. Deadlines are
// measured on the terminal's timer source, so fake time drives transfers in
// tests too. The stream borrows the terminal: nothing else may use it while
// a transfer runs.
std::unique_ptr<xfer::XferStream> term_xfer_stream(Term& t);

// After a transfer: waits 500 ms, then drops every byte the caller's program
// has sent so far (held by the terminal or waiting on the connection), so
// none is taken as a key; the next colour code is sent afresh.
boost::asio::awaitable<void> settle_after_transfer(Term& t);

}  // namespace kestrove
