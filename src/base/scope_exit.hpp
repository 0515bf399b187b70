// Cleanup that runs however a scope is left: at its end, by an exception
// passing through, or when a coroutine's frame is destroyed while it waits
// in a co_await. It puts back what the scope changed (a terminal's paging,
// a chat membership) before the failure goes on unchanged, instead of a
// "catch, restore, rethrow" in every caller.
//
// The cleanup runs in a destructor, so it must be quick in-memory work that
// does not wait: no database, no file, no co_await. A cleanup that throws
// anyway has its failure logged and dropped, since a second exception while
// one is passing would end the program.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace kestrove {

// Logs a cleanup's own failure (see scope_exit.cpp).
void log_cleanup_failure(std::string_view what) noexcept;

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    try {
      f_();
    } catch (const std::exception& e) {
      log_cleanup_failure(e.what());
    } catch (...) {
      log_cleanup_failure("an unknown exception");
    }
  }

 private:
  F f_;
};

}  // namespace kestrove
