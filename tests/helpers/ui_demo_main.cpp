// kestrove_ui_demo: runs the demonstration editor over its own standard input
// and output as a raw terminal, so end-to-end tests can watch the widgets in
// a real terminal (tmux) without a listener in between. Prints the fields'
// final values after the screen closes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "helpers/ui_demo.hpp"

namespace asio = boost::asio;

namespace {

class FdStream final : public kestrove::ConnStream {
 public:
  explicit FdStream(asio::io_context& io) : in_(io, ::dup(0)), out_(io, ::dup(1)) {
    boost::system::error_code ec;
    in_.non_blocking(true, ec);
  }
  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    size_t n = co_await in_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    size_t n = in_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec == asio::error::eof) return 0;
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  asio::awaitable<void> write(std::span<const uint8_t> data) override {
    co_await asio::async_write(out_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
};

// Raw mode for the life of the program, put back on the way out.
struct RawTty {
  RawTty() {
    if (!::isatty(0) || ::tcgetattr(0, &saved) != 0) return;
    termios raw = saved;
    ::cfmakeraw(&raw);
    active = ::tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~RawTty() {
    if (active) ::tcsetattr(0, TCSANOW, &saved);
  }
  termios saved{};
  bool active = false;
};

}  // namespace

int main() {
  using namespace kestrove;
  asio::io_context io;
  demo::DemoOutcome outcome;
  std::exception_ptr failure;
  {
    RawTty raw;
    Term term(std::make_unique<FdStream>(io));
    auto run = [&]() -> asio::awaitable<void> {
      // The terminal reports its size to the cursor probe, as a caller's does.
      co_await term_probe_size(term, true);
      outcome = co_await demo::ui_demo(term);
    };
    asio::co_spawn(io, run(), [&](std::exception_ptr e) { failure = e; });
    io.run();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cout << "demo failed: " << e.what() << std::endl;
      return 1;
    }
  }
  std::cout << "demo ended: opened=" << (outcome.opened ? "yes" : "no")
            << " kept=" << (outcome.kept ? "yes" : "no") << "\n";
  for (const Field& f : outcome.fields) {
    std::cout << f.label << "=" << f.value;
    for (const auto& l : f.options) std::cout << "|" << l;
    std::cout << "\n";
  }
  return 0;
}
