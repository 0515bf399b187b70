#include "web/kept.hpp"

#include <mutex>
#include <utility>

#include "base/changes.hpp"

namespace kestrove {

KeptPages::Marks KeptPages::marks(std::shared_ptr<const Config> settings) {
  Marks m;
  m.messages = change_count(Shown::messages);
  m.nodes = change_count(Shown::nodes);
  m.settings = std::move(settings);
  m.made = clock().now_steady();
  return m;
}

std::optional<HttpResponse> KeptPages::find(std::string_view key,
                                            const std::shared_ptr<const Config>& settings) const {
  const auto now = clock().now_steady();
  std::shared_lock lk(mutex_);
  auto it = pages_.find(key);
  if (it == pages_.end()) return std::nullopt;
  const Marks& m = it->second.marks;
  if (m.settings != settings || m.messages != change_count(Shown::messages) ||
      m.nodes != change_count(Shown::nodes) || now < m.made || now - m.made >= kKeptPageAge)
    return std::nullopt;
  return it->second.page;
}

void KeptPages::keep(std::string key, Marks marks, const HttpResponse& page) {
  // A page whose body comes from elsewhere cannot be answered twice.
  if (page.file || page.source || page.upgrade) return;
  std::unique_lock lk(mutex_);
  pages_.insert_or_assign(std::move(key), Kept{std::move(marks), page});
}

}  // namespace kestrove
