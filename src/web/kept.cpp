/*
 * Holds finished answers in memory together with the change counts, settings and time they were
 * made from, and hands them out while those still match. A caller takes the marks, builds the page
 * and then gives both to keep; find compares the marks again at each lookup. Both stores guard
 * their map with a shared mutex, so lookups run side by side while changes run alone. The members'
 * store also tracks the bytes it holds and drops the pages found longest ago when a new one would
 * not fit.
 */
#include "web/kept.hpp"

#include <mutex>
#include <tuple>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/changes.hpp"

namespace kestrove {

KeptPages::KeptPages() : quiet_(on_pool_quiet([this] { drop_stale(); })) {}

// The counts must be read before the page's data: a change that lands while the page is being made
// then leaves an older count here, and the page is never answered as current.
KeptPages::Marks KeptPages::marks(std::shared_ptr<const Config> settings) {
  Marks m;
  m.messages = change_count(Shown::messages);
  m.nodes = change_count(Shown::nodes);
  m.members = change_count(Shown::members);
  m.settings = std::move(settings);
  m.made = clock().now_steady();
  return m;
}

bool KeptPages::fresh(const Marks& m, const std::shared_ptr<const Config>& settings, bool members) {
  const auto now = clock().now_steady();
  // Settings are compared by pointer, so reloaded settings with equal contents still make a page
  // stale. The marks share ownership, so the old address cannot be reused meanwhile.
  return m.settings == settings && m.messages == change_count(Shown::messages) &&
         m.nodes == change_count(Shown::nodes) && (!members || m.members == change_count(Shown::members)) &&
         now >= m.made && now - m.made < kKeptPageAge;
}

std::optional<HttpResponse> KeptPages::find(std::string_view key, const std::shared_ptr<const Config>& settings,
                                            bool members) const {
  std::shared_lock lk(mutex_);
  auto it = pages_.find(key);
  if (it == pages_.end() || !fresh(it->second.marks, settings, members)) return std::nullopt;
  return it->second.page;
}

HttpResponse kept_answer(const HttpResponse& page) {
  HttpResponse k;
  k.status = page.status;
  k.headers = page.headers;
  k.shared_body = page.shared_body ? page.shared_body : std::make_shared<const std::string>(page.body);
  return k;
}

void KeptPages::keep(std::string key, Marks marks, const HttpResponse& page) {
  // A page whose body comes from elsewhere cannot be answered twice.
  if (page.file || page.source || page.upgrade) return;
  HttpResponse k = kept_answer(page);
  std::unique_lock lk(mutex_);
  pages_.insert_or_assign(std::move(key), Kept{std::move(marks), std::move(k)});
}

void KeptPages::drop_stale() {
  std::unique_lock lk(mutex_);
  // Each page is measured against its own settings, so here only the counts and the age decide.
  std::erase_if(pages_, [](const auto& kv) { return !fresh(kv.second.marks, kv.second.marks.settings, false); });
}

size_t KeptPages::size() const {
  std::shared_lock lk(mutex_);
  return pages_.size();
}

KeptMemberPages::KeptMemberPages() : quiet_(on_pool_quiet([this] { drop_stale(); })) {}

std::optional<HttpResponse> KeptMemberPages::find(int64_t user, std::string_view page,
                                                  const std::shared_ptr<const Config>& settings) {
  std::shared_lock lk(mutex_);
  auto it = pages_.find(KeyView{user, page});
  if (it == pages_.end() || !KeptPages::fresh(it->second.marks, settings, true)) return std::nullopt;
  it->second.used.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return it->second.answer;
}

void KeptMemberPages::drop_at(Pages::iterator it) {
  bytes_ -= it->second.weight;
  pages_.erase(it);
}

void KeptMemberPages::drop_last() {
  // A scan: pages are kept far less often than they are found, and at most
  // kCap are held.
  auto last = pages_.begin();
  for (auto it = pages_.begin(); it != pages_.end(); ++it)
    if (it->second.used.load(std::memory_order_relaxed) < last->second.used.load(std::memory_order_relaxed))
      last = it;
  drop_at(last);
}

void KeptMemberPages::keep(int64_t user, std::string page, KeptPages::Marks marks, const HttpResponse& page_made) {
  if (page_made.file || page_made.source || page_made.upgrade) return;
  HttpResponse answer = kept_answer(page_made);
  const size_t w = page.size() + (answer.shared_body ? answer.shared_body->size() : 0);
  std::unique_lock lk(mutex_);
  // The replaced page gives its bytes back first, even when the new one turns out too large to
  // keep.
  if (auto it = pages_.find(KeyView{user, page}); it != pages_.end()) drop_at(it);
  // Pages that can no longer be answered go first (those of other
  // settings too).
  drop_stale_locked(&marks.settings);
  // With 16 MiB in all, a page over 4 MiB is not kept, so it cannot push out many smaller ones.
  if (w > kCapBytes / 4) return;
  while (!pages_.empty() && (pages_.size() >= kCap || bytes_ + w > kCapBytes)) drop_last();
  const uint64_t now = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
  pages_.emplace(std::piecewise_construct, std::forward_as_tuple(Key{user, std::move(page)}),
                 std::forward_as_tuple(std::move(marks), std::move(answer), w, now));
  bytes_ += w;
}

void KeptMemberPages::drop(int64_t user) {
  std::unique_lock lk(mutex_);
  // An empty name sorts before every other, so this lands on the member's first page.
  auto it = pages_.lower_bound(KeyView{user, std::string_view()});
  while (it != pages_.end() && it->first.user == user) {
    bytes_ -= it->second.weight;
    it = pages_.erase(it);
  }
}

void KeptMemberPages::drop_stale_locked(const std::shared_ptr<const Config>* settings) {
  for (auto it = pages_.begin(); it != pages_.end();) {
    // The iterator steps on before the erase, which invalidates only the erased entry.
    auto at = it++;
    if (!KeptPages::fresh(at->second.marks, settings ? *settings : at->second.marks.settings, true)) drop_at(at);
  }
}

void KeptMemberPages::drop_stale() {
  std::unique_lock lk(mutex_);
  drop_stale_locked(nullptr);
}

size_t KeptMemberPages::bytes() const {
  std::shared_lock lk(mutex_);
  return bytes_;
}

size_t KeptMemberPages::size() const {
  std::shared_lock lk(mutex_);
  return pages_.size();
}

}  // namespace kestrove
