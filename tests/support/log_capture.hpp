// The process log's lines in a test: the default logger is swapped for one
// that keeps each formatted line, while the capture lives.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace kestrove::testing {

// Collects the formatted lines of the default logger while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), saved_(spdlog::default_logger()) {
    sink_->set_formatter(log_formatter());
    auto l = std::make_shared<spdlog::logger>(std::string(kLogModule), sink_);
    l->set_level(spdlog::level::trace);
    spdlog::set_default_logger(l);
  }
  ~LogCapture() { spdlog::set_default_logger(saved_); }

  std::vector<std::string> lines() const { return sink_->lines(); }
  // The messages (the text after the level).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      auto p = l.find("Z ");
      out.push_back(p == std::string::npos ? l : l.substr(std::min(l.size(), p + 8)));
    }
    return out;
  }
  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const auto& m : messages()) n += m == message;
    return n;
  }
  // Waits (briefly polling) until a message starting with `prefix` is there.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& m : messages())
        if (m.rfind(prefix, 0) == 0) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lk(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string line(buf.data(), buf.size());
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines_.push_back(line);
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> saved_;
};

}  // namespace kestrove::testing
