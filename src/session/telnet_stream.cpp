// The telnet protocol layer: negotiation is taken out of the bytes read,
// IAC is doubled in the bytes written, and the client's terminal type and
// window size are handed to the session through the shared slots.
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/charset.hpp"
#include "session/session.hpp"
#include "session/telnet_stream.hpp"
#include "term/term.hpp"

namespace asio = boost::asio;

namespace kestrove {

using namespace telnet;

const std::string_view kTelnetOffers(
    "\xFF\xFB\x01"   // WILL ECHO
    "\xFF\xFB\x03"   // WILL SGA
    "\xFF\xFD\x03"   // DO SGA
    "\xFF\xFB\x00"   // WILL BINARY
    "\xFF\xFD\x00"   // DO BINARY
    "\xFF\xFD\x1F"   // DO NAWS
    "\xFF\xFD\x18",  // DO TTYPE
    21);

namespace {

constexpr size_t kSubMax = 512;        // sub-negotiation bytes kept
constexpr size_t kReadChunk = 4096;    // bytes read from the socket at once
constexpr size_t kWriteBacklog = 65536;  // queued output that makes a write wait
// Answers produced while reading are dropped beyond this much queued
// output, so a client that floods requests and never reads cannot grow it.
constexpr size_t kAnswerBacklog = 65536;

class TelnetStream final : public ConnStream {
 public:
  TelnetStream(GenericSocket socket, std::shared_ptr<WindowSlot> window,
               std::shared_ptr<TermTypeSlot> term_type, bool client)
      : socket_(std::move(socket)),
        window_(std::move(window)),
        term_type_(std::move(term_type)),
        client_(client) {
    boost::system::error_code ec;
    // Only the synchronous "right now" reads and writes are affected.
    socket_.non_blocking(true, ec);
    if (!client_) output_.assign(kTelnetOffers);
  }

  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      if (!input_.empty()) co_return take(buf);
      boost::system::error_code ec;
      size_t n = co_await socket_.async_read_some(asio::buffer(chunk_),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) co_return 0;
      if (ec) throw boost::system::system_error(ec);
      if (n == 0) co_return 0;
      feed(n);
      write_now();
    }
  }

  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    for (;;) {
      if (!input_.empty()) return take(buf);
      boost::system::error_code ec;
      size_t n = socket_.read_some(asio::buffer(chunk_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
      if (ec == asio::error::eof) return 0;
      if (ec) throw boost::system::system_error(ec);
      if (n == 0) return 0;
      feed(n);
      write_now();
    }
  }

  asio::awaitable<void> write(std::span<const uint8_t> data) override {
    if (pending() > kWriteBacklog) co_await write_all();
    append_doubled(data);
    write_now();
  }

  asio::awaitable<void> write_vectored(std::span<const std::span<const uint8_t>> pieces) override {
    if (pending() > kWriteBacklog) co_await write_all();
    for (auto p : pieces) append_doubled(p);
    write_now();
  }

  asio::awaitable<void> flush() override { co_await write_all(); }

  bool write_without_waiting(std::span<const uint8_t> data) override {
    if (writing_ || pending() > kWriteBacklog) return false;
    append_doubled(data);
    write_now();
    return true;
  }

  bool holds_output() const override { return pending() > 0; }

  asio::awaitable<void> shutdown() override {
    write_now();
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (ec && ec != asio::error::not_connected) throw boost::system::system_error(ec);
    co_return;
  }

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };

  size_t pending() const { return output_.size() - sent_; }

  void append_doubled(std::span<const uint8_t> data) {
    const size_t start = output_.size();
    output_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (std::find(output_.begin() + ptrdiff_t(start), output_.end(), char(IAC)) == output_.end())
      return;
    output_.resize(start);
    for (uint8_t b : data) {
      output_.push_back(char(b));
      if (b == IAC) output_.push_back(char(IAC));
    }
  }

  size_t take(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), input_.size() - taken_);
    std::copy_n(input_.begin() + ptrdiff_t(taken_), n, buf.begin());
    taken_ += n;
    if (taken_ == input_.size()) {
      input_.clear();
      taken_ = 0;
    }
    return n;
  }

  // Writes what the socket takes without waiting; errors are left for the
  // next write or flush. Not while a flush is under way: a read the door
  // relay runs meanwhile would send bytes the flush is sending too.
  void write_now() {
    if (writing_) return;
    while (pending() > 0) {
      boost::system::error_code ec;
      size_t n = socket_.write_some(asio::buffer(output_.data() + sent_, pending()), ec);
      if (ec || n == 0) break;
      sent_ += n;
    }
    compact();
  }

  asio::awaitable<void> write_all() {
    if (pending() == 0) co_return;
    // The writer appends nothing while this waits; answers a read makes
    // meanwhile are held apart, so the buffer in flight never moves.
    boost::system::error_code ec;
    writing_ = true;
    size_t n = co_await asio::async_write(socket_, asio::buffer(output_.data() + sent_, pending()),
                                          asio::redirect_error(asio::use_awaitable, ec));
    writing_ = false;
    sent_ += n;
    if (!held_answers_.empty()) {
      output_.append(held_answers_);
      held_answers_.clear();
    }
    compact();
    if (ec) throw boost::system::system_error(ec);
  }

  void compact() {
    if (sent_ == output_.size()) {
      output_.clear();
      sent_ = 0;
      // A burst of output should not pin a large buffer for the call.
      if (output_.capacity() > 4 * kWriteBacklog) std::string().swap(output_);
    } else if (sent_ > kWriteBacklog) {
      output_.erase(0, sent_);
      sent_ = 0;
    }
  }

  void answer(std::initializer_list<uint8_t> bytes) {
    if (pending() + held_answers_.size() > kAnswerBacklog) return;
    std::string& to = writing_ ? held_answers_ : output_;
    for (uint8_t b : bytes) to.push_back(char(b));
  }

  void data_byte(uint8_t b) {
    input_.push_back(b);
    after_cr_ = b == 13;
  }

  void feed(size_t n) {
    for (size_t i = 0; i < n; ++i) step(chunk_[i]);
  }

  void step(uint8_t b) {
    switch (state_) {
      case State::Data:
        if (b == IAC) {
          state_ = State::Iac;
        } else if (b == 0 && after_cr_ && !binary_) {
          after_cr_ = false;
        } else {
          data_byte(b);
        }
        break;
      case State::Iac:
        if (b >= WILL && b <= DONT) {
          verb_ = b;
          state_ = State::Option;
        } else if (b == SB) {
          sub_.clear();
          state_ = State::Sub;
        } else if (b == IAC) {
          data_byte(IAC);
          state_ = State::Data;
        } else {
          state_ = State::Data;
        }
        break;
      case State::Option:
        if (client_) client_answer(verb_, b);
        else server_answer(verb_, b);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == IAC) state_ = State::SubIac;
        else if (sub_.size() < kSubMax) sub_.push_back(char(b));
        break;
      case State::SubIac:
        if (b == SE) {
          end_sub();
          state_ = State::Data;
        } else {
          if (b == IAC && sub_.size() < kSubMax) sub_.push_back(char(IAC));
          state_ = State::Sub;
        }
        break;
    }
  }

  void server_answer(uint8_t verb, uint8_t opt) {
    switch (verb) {
      case WILL:
        if (opt == BINARY) binary_ = true;
        else if (opt == SGA || opt == NAWS) {
        } else if (opt == TTYPE) {
          if (!ttype_asked_) {
            ttype_asked_ = true;
            answer({IAC, SB, TTYPE, SEND, IAC, SE});
          }
        } else {
          answer({IAC, DONT, opt});
        }
        break;
      case WONT:
        if (opt == BINARY) binary_ = false;
        break;
      case DO:
        if (opt != BINARY && opt != ECHO && opt != SGA) answer({IAC, WONT, opt});
        break;
      default:  // DONT
        break;
    }
  }

  void client_answer(uint8_t verb, uint8_t opt) {
    if (!answered_.insert({verb, opt}).second) return;
    switch (verb) {
      case WILL:
        if (opt == BINARY || opt == ECHO || opt == SGA) answer({IAC, DO, opt});
        else answer({IAC, DONT, opt});
        break;
      case DO:
        if (opt == BINARY || opt == SGA || opt == TTYPE) {
          answer({IAC, WILL, opt});
        } else if (opt == NAWS) {
          answer({IAC, WILL, NAWS});
          answer({IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE});
        } else {
          answer({IAC, WONT, opt});
        }
        break;
      default:  // WONT, DONT
        break;
    }
  }

  void end_sub() {
    if (sub_.empty()) return;
    const uint8_t opt = uint8_t(sub_[0]);
    if (client_) {
      if (opt == TTYPE && sub_.size() >= 2 && uint8_t(sub_[1]) == SEND)
        answer({IAC, SB, TTYPE, IS, 'A', 'N', 'S', 'I', IAC, SE});
      return;
    }
    if (opt == TTYPE) {
      if (sub_.size() < 2 || uint8_t(sub_[1]) != IS) return;
      if (term_type_) term_type_->store(lossy_utf8(std::string_view(sub_).substr(2)));
    } else if (opt == NAWS && sub_.size() >= 5) {
      auto u = [&](size_t i) { return uint8_t(sub_[i]); };
      uint16_t cols = uint16_t(u(1) << 8 | u(2));
      uint16_t rows = uint16_t(u(3) << 8 | u(4));
      if (cols > 0 && rows > 0 && window_) window_->store(cols, rows);
    }
  }

  GenericSocket socket_;
  std::shared_ptr<WindowSlot> window_;
  std::shared_ptr<TermTypeSlot> term_type_;
  const bool client_;
  std::array<uint8_t, kReadChunk> chunk_;  // written by each read before it is looked at
  std::string sub_;
  std::string input_;  // data bytes not yet handed out, from `taken_`
  size_t taken_ = 0;
  std::string output_;  // bytes for the socket, from `sent_`
  size_t sent_ = 0;
  bool writing_ = false;       // a flush is sending from output_
  std::string held_answers_;   // answers made while it is
  std::set<std::pair<uint8_t, uint8_t>> answered_;
  State state_ = State::Data;
  uint8_t verb_ = 0;
  bool binary_ = false;
  bool after_cr_ = false;
  bool ttype_asked_ = false;
};

}  // namespace

std::unique_ptr<ConnStream> telnet_new(GenericSocket socket, std::shared_ptr<WindowSlot> window,
                                       std::shared_ptr<TermTypeSlot> term_type) {
  return std::make_unique<TelnetStream>(std::move(socket), std::move(window), std::move(term_type),
                                        false);
}

std::unique_ptr<ConnStream> telnet_new(asio::ip::tcp::socket socket,
                                       std::shared_ptr<WindowSlot> window,
                                       std::shared_ptr<TermTypeSlot> term_type) {
  return telnet_new(GenericSocket(std::move(socket)), std::move(window), std::move(term_type));
}

std::unique_ptr<ConnStream> telnet_new_client(GenericSocket socket,
                                              std::shared_ptr<WindowSlot> window,
                                              std::shared_ptr<TermTypeSlot> term_type) {
  return std::make_unique<TelnetStream>(std::move(socket), std::move(window), std::move(term_type),
                                        true);
}

}  // namespace kestrove
