#include "web/kept.hpp"

#include <mutex>
#include <utility>

#include "base/changes.hpp"

namespace kestrove {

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

std::optional<HttpResponse> KeptMemberPages::find(int64_t user, std::string_view page,
                                                  const std::shared_ptr<const Config>& settings) {
  std::lock_guard lk(mutex_);
  auto it = index_.find(KeyView{user, page});
  if (it == index_.end() || !KeptPages::fresh(it->second->marks, settings, true)) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->answer;
}

void KeptMemberPages::drop_last() {
  bytes_ -= weight(order_.back());
  index_.erase(index_.find(KeyView{order_.back().user, order_.back().page}));
  order_.pop_back();
}

void KeptMemberPages::keep(int64_t user, std::string page, KeptPages::Marks marks, const HttpResponse& page_made) {
  if (page_made.file || page_made.source || page_made.upgrade) return;
  HttpResponse answer = kept_answer(page_made);
  std::lock_guard lk(mutex_);
  auto it = index_.find(KeyView{user, page});
  if (it != index_.end()) {
    bytes_ -= weight(*it->second);
    order_.erase(it->second);
    index_.erase(it);
  }
  // Pages past their age are of no more use: they go first, so what a
  // crowd of members left behind is not held once the crowd has gone.
  while (!order_.empty() && !KeptPages::fresh(order_.back().marks, marks.settings, true)) drop_last();
  Kept k{user, std::move(page), std::move(marks), std::move(answer)};
  const size_t w = weight(k);
  if (w > kCapBytes / 4) return;
  while (!order_.empty() && (order_.size() >= kCap || bytes_ + w > kCapBytes)) drop_last();
  order_.push_front(std::move(k));
  bytes_ += w;
  index_.emplace(Key{user, order_.front().page}, order_.begin());
}

void KeptMemberPages::drop(int64_t user) {
  std::lock_guard lk(mutex_);
  auto it = index_.lower_bound(KeyView{user, std::string_view()});
  while (it != index_.end() && it->first.user == user) {
    bytes_ -= weight(*it->second);
    order_.erase(it->second);
    it = index_.erase(it);
  }
}

size_t KeptMemberPages::bytes() const {
  std::lock_guard lk(mutex_);
  return bytes_;
}

size_t KeptMemberPages::size() const {
  std::lock_guard lk(mutex_);
  return order_.size();
}

}  // namespace kestrove
