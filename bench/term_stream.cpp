// Streams a 1 MB ANSI screen through a Term to a loopback socket, against
// writing the same bytes to the socket directly.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "session/socket_stream.hpp"
#include "term/term.hpp"

namespace asio = boost::asio;
using namespace kestrove;

namespace {

// 1 MB of coloured CP437 art: lines of 79 columns with colour changes and
// box characters, CR LF at the end of each.
std::string make_screen() {
  std::string s;
  const char* colours[] = {"\x1b[0;1;33;44m", "\x1b[0;36;40m", "\x1b[1;31m", "\x1b[0;37;40m"};
  int line = 0;
  // The size is checked only between whole lines, so the result ends on a CR LF and runs slightly
  // past 1048576 bytes.
  while (s.size() < (1u << 20)) {
    for (int seg = 0; seg < 4; ++seg) {
      s += colours[(line + seg) % 4];
      // Two cells in three are bytes above 0x7F; the third is a letter, so i = 2 gives 'C' and i =
      // 5 gives 'F'.
      for (int i = 0; i < 19; ++i) s.push_back(char(i % 3 == 0 ? 0xDB : (i % 3 == 1 ? 0xB1 : 'A' + i)));
    }
    s += "\xBA\r\n";
    ++line;
  }
  return s;
}

// Counts the writes that reach the socket.
class CountingStream final : public ConnStream {
 public:
  CountingStream(std::unique_ptr<ConnStream> inner, size_t& writes)
      : inner_(std::move(inner)), writes_(writes) {}
  asio::awaitable<size_t> read_some(std::span<uint8_t> b) override { return inner_->read_some(b); }
  std::optional<size_t> try_read(std::span<uint8_t> b) override { return inner_->try_read(b); }
  asio::awaitable<void> write(std::span<const uint8_t> d) override {
    // Counts calls, whatever their size, at the moment of the call and before the returned
    // awaitable is run.
    ++writes_;
    return inner_->write(d);
  }
  asio::awaitable<void> flush() override { return inner_->flush(); }
  asio::awaitable<void> shutdown() override { return inner_->shutdown(); }

 private:
  std::unique_ptr<ConnStream> inner_;
  // Refers to the caller's counter, which must outlive this stream.
  size_t& writes_;
};

// A loopback connection whose far end is drained by a thread.
struct Link {
  asio::io_context io;
  asio::ip::tcp::socket near{io};
  asio::ip::tcp::socket far{io};
  // Added to by the drain thread and polled by the benchmark thread, hence atomic.
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread drain;

  Link() {
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    // The kernel completes the connect from the listen backlog, so one thread can connect first
    // and accept afterwards.
    near.connect(acc.local_endpoint());
    far = acc.accept();
    near.set_option(asio::ip::tcp::no_delay(true));
    drain = std::thread([this] {
      char buf[65536];
      boost::system::error_code ec;
      while (!stop) {
        size_t n = far.read_some(asio::buffer(buf), ec);
        if (ec) break;
        received += n;
      }
    });
  }
  ~Link() {
    stop = true;
    boost::system::error_code ec;
    // The drain thread may be blocked in read_some, where it can't see `stop`; shutting this end
    // down ends that read so the join can return.
    near.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    near.close(ec);
    drain.join();
  }
  // `total` counts from the start of the link, since `received` is never reset between iterations.
  void wait_for(uint64_t total) const {
    while (received.load() < total) std::this_thread::yield();
  }
};

void BM_RawSocketWrite(benchmark::State& state) {
  const std::string screen = make_screen();
  Link link;
  uint64_t sent = 0;
  for (auto _ : state) {
    // run() leaves the context stopped once its work is done; without a restart the next run()
    // would return at once.
    link.io.restart();
    asio::co_spawn(
        link.io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(link.near, asio::buffer(screen), asio::use_awaitable);
        },
        asio::detached);
    link.io.run();
    sent += screen.size();
    // The iteration ends only when the far end has read everything, not when the kernel has
    // accepted it.
    link.wait_for(sent);
  }
  state.SetBytesProcessed(int64_t(sent));
}

void term_stream(benchmark::State& state, bool utf8) {
  const std::string screen = make_screen();
  // Declared before `term` so that the io_context outlives the socket handed over below.
  auto link = std::make_unique<Link>();
  size_t writes = 0;
  // The Term takes the near socket over; the link keeps draining the far end.
  Term term(std::make_unique<CountingStream>(make_socket_stream(std::move(link->near)), writes));
  term.paging = false;
  term.utf8 = utf8;
  uint64_t sent = 0;
  size_t flushes = 0;
  for (auto _ : state) {
    link->io.restart();
    size_t out_bytes = 0;
    asio::co_spawn(
        link->io,
        [&]() -> asio::awaitable<void> {
          co_await term_print_bytes(term, screen);
          // Taken between printing and flushing, because wait_for needs the count of bytes as
          // queued for output, which can differ from screen.size().
          out_bytes = term.output.size();
          co_await term_flush(term);
        },
        asio::detached);
    link->io.run();
    ++flushes;
    sent += out_bytes;
    link->wait_for(sent);
  }
  // The rate is in output bytes, not bytes of the source screen.
  state.SetBytesProcessed(int64_t(sent));
  state.counters["writes_per_flush"] = double(writes) / double(flushes);
}

void BM_TermCp437(benchmark::State& state) { term_stream(state, false); }
void BM_TermUtf8(benchmark::State& state) { term_stream(state, true); }

}  // namespace

BENCHMARK(BM_RawSocketWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermCp437)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermUtf8)->Unit(benchmark::kMillisecond);
