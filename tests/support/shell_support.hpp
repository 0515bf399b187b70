// A caller session for shell and menu tests: scripted keys on fake time, a
// BBS folder in a temporary directory with its database, and the output
// seen with the escape sequences taken out.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/db_fixture.hpp"
#include "tests/support/features_support.hpp"
#include "tests/support/scripted_stream.hpp"
#include "session/session.hpp"
#include "tests/support/term_support.hpp"
#include "tests/support/fake_time.hpp"

namespace kestrove::testing {

// Each text arrives 100 ms after the one before.
inline std::vector<ScriptedStream::Chunk> paced_keys(std::vector<std::string> texts) {
  std::vector<ScriptedStream::Chunk> out;
  for (auto& t : texts) out.push_back({std::chrono::milliseconds(100), std::move(t)});
  return out;
}

// Drops ESC [ ... letter sequences and carriage returns.
inline std::string plain_text(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      i += 2;
      while (i < raw.size() && !((raw[i] >= 'A' && raw[i] <= 'Z') || (raw[i] >= 'a' && raw[i] <= 'z'))) ++i;
      continue;
    }
    if (raw[i] != '\r') out += raw[i];
  }
  return out;
}

inline size_t count_of(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Whether `text` went out and the pause prompt followed it before the next
// clear screen (in the raw output, escape sequences included).
inline ::testing::AssertionResult paused_before_clear(const std::string& raw, std::string_view text) {
  const size_t at = raw.find(text);
  if (at == std::string::npos) return ::testing::AssertionFailure() << "never shown: " << text;
  const size_t pause = raw.find("[Hit a key]", at);
  const size_t clear = raw.find("\x1b[2J", at);
  if (pause == std::string::npos || (clear != std::string::npos && clear < pause))
    return ::testing::AssertionFailure() << "cleared before a key: " << text << "\n" << plain_text(raw);
  return ::testing::AssertionSuccess();
}

struct ShellRig {
  explicit ShellRig(std::vector<ScriptedStream::Chunk> script = {},
                    ScriptedStream::AtEnd at_end = ScriptedStream::AtEnd::Close)
      : dir(make_temp_dir()) {
    auto stream = std::make_unique<ScriptedStream>(std::move(script), at_end);
    log = stream->log();
    s = std::make_unique<Session>(std::move(stream));
    s->term.utf8 = true;
    s->via = "Telnet";
    s->node = 1;
    s->user.id = 7;
    s->user.alias = "Alice";
    s->user.level = 50;
    s->user.minutes_per_day = 60;
    s->db = db_open(dir / "data" / "kestrove.db");
    s->features = full_features();
    config = std::make_shared<Config>();
    config->home = dir;
    config->main = default_config();
    s->settings = config;
  }
  ~ShellRig() {
    // What a test printed but never flushed belongs to its wire record too.
    if (s && log) log->wire->add(s->term.output);
    s.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Changes the settings the session holds (a fresh snapshot).
  Config& settings() {
    config = std::make_shared<Config>(*config);
    s->settings = config;
    return *config;
  }

  void write_menus(const std::string& text) {
    std::filesystem::create_directories(dir / "menus");
    std::ofstream(dir / "menus" / "menus.toml", std::ios::binary) << text;
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return run_fake(time, io, std::move(aw));
  }
  void run(boost::asio::awaitable<void> aw) { run_fake(time, io, std::move(aw)); }

  // Runs until the end of the script hangs up; false when it ended first.
  template <class T>
  bool run_to_hangup(boost::asio::awaitable<T> aw) {
    try {
      run(std::move(aw));
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::HungUp) return true;
      throw;
    }
    return false;
  }

  std::string raw() const { return log->written + s->term.output; }
  std::string seen() const { return plain_text(raw()); }

  FakeTime time;
  boost::asio::io_context io;
  std::filesystem::path dir;
  std::shared_ptr<ScriptedStream::Log> log;
  std::shared_ptr<Config> config;
  std::unique_ptr<Session> s;
};

}  // namespace kestrove::testing
