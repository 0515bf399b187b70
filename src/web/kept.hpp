// Pages that are the same for every visitor, made once and answered from
// memory until what they show changes (a message, the node table, the
// settings) or kKeptPageAge passes (what another process writes to the
// database is seen by then); and member pages the same way, one per member,
// which a change to any member's rows makes again too.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "web/http.hpp"

namespace kestrove {

inline constexpr std::chrono::seconds kKeptPageAge{3};

class KeptPages {
 public:
  KeptPages();

  // What a page was made from: take it before reading what the page shows.
  struct Marks {
    uint64_t messages = 0;
    uint64_t nodes = 0;
    uint64_t members = 0;
    std::shared_ptr<const Config> settings;
    Clock::steady_point made;
  };
  static Marks marks(std::shared_ptr<const Config> settings);
  // Nothing the page shows has changed since the marks (the members' rows
  // only when `members`) and it is younger than kKeptPageAge.
  static bool fresh(const Marks& m, const std::shared_ptr<const Config>& settings, bool members);

  // The page kept under `key`, when it was made from these settings,
  // nothing it shows has changed since (the members' rows too when
  // `members`) and it is younger than kKeptPageAge. Its body is the kept
  // one, shared (HttpResponse::shared_body), not copied.
  std::optional<HttpResponse> find(std::string_view key, const std::shared_ptr<const Config>& settings,
                                   bool members = false) const;
  // Keeps the page under `key` (one per key: the site names a fixed few).
  void keep(std::string key, Marks marks, const HttpResponse& page);
  // Forgets the pages that can no longer be answered (past their age or
  // what they show changed); the blocking pool's quiet spell calls it.
  void drop_stale();
  size_t size() const;

 private:
  struct Kept {
    Marks marks;
    HttpResponse page;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, Kept, std::less<>> pages_;
  std::shared_ptr<void> quiet_;  // last: gone first
};

// The page as kept: its body moved into one shared buffer, which every
// answer made from it sends.
HttpResponse kept_answer(const HttpResponse& page);

// A member's pages as last made for that member, at most kCap of them (the
// one used longest ago goes first). A page is found only under the member
// it was made for: check the session before asking.
class KeptMemberPages {
 public:
  static constexpr size_t kCap = 1024;
  // And at most this many bytes of pages: on a busy board every member page
  // lists a thousand callers, some 100 KB a page.
  static constexpr size_t kCapBytes = size_t(16) << 20;

  KeptMemberPages();

  std::optional<HttpResponse> find(int64_t user, std::string_view page,
                                   const std::shared_ptr<const Config>& settings);
  void keep(int64_t user, std::string page, KeptPages::Marks marks, const HttpResponse& page_made);
  // Forgets every page of the member (a log-out).
  void drop(int64_t user);
  // Forgets the pages that can no longer be answered: what a crowd left
  // behind once nobody keeps another page. The blocking pool's quiet spell
  // calls it.
  void drop_stale();
  size_t size() const;
  size_t bytes() const;

 private:
  // The member and the page, ordered by both; the page's name is looked up
  // as a view.
  struct Key {
    int64_t user = 0;
    std::string page;
  };
  struct KeyView {
    int64_t user = 0;
    std::string_view page;
  };
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.user != b.user ? a.user < b.user : std::string_view(a.page) < std::string_view(b.page);
    }
  };
  struct Kept {
    Kept(KeptPages::Marks m, HttpResponse a, size_t w, uint64_t u)
        : marks(std::move(m)), answer(std::move(a)), weight(w), used(u) {}
    KeptPages::Marks marks;
    HttpResponse answer;
    size_t weight = 0;
    // When it was last found, on tick_: set under the shared lock, so that
    // the loops finding pages at once never wait for one another.
    mutable std::atomic<uint64_t> used;
  };
  using Pages = std::map<Key, Kept, KeyLess>;
  void drop_at(Pages::iterator it);
  // Forgets the one used longest ago. The caller holds mutex_ alone.
  void drop_last();
  // Forgets the pages that cannot be answered (under `settings` when
  // given). The caller holds mutex_ alone.
  void drop_stale_locked(const std::shared_ptr<const Config>* settings);

  mutable std::shared_mutex mutex_;
  Pages pages_;
  mutable std::atomic<uint64_t> tick_{0};
  size_t bytes_ = 0;
  std::shared_ptr<void> quiet_;  // last: gone first
};

}  // namespace kestrove
