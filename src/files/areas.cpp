// The areas a caller may use.
#include "files/files.hpp"
#include "files/internal.hpp"
#include "session/session.hpp"
#include "session/services.hpp"

namespace kestrove {

// Decides which file areas a caller may use, putting the session's access context through the
// shared area rule.
bool may_download_area(const Session& s, const FileArea& area) {
  return may_download_area(session_access_ctx(s), area);
}

// Each index is the area's place in the full list, so skipped areas leave gaps.
std::vector<std::pair<size_t, FileArea>> usable_file_areas(const Session& s) {
  std::vector<std::pair<size_t, FileArea>> out;
  const AccessCtx ctx = session_access_ctx(s);
  const auto& areas = s.settings->file_areas;
  for (size_t i = 0; i < areas.size(); ++i)
    if (may_download_area(ctx, areas[i])) out.emplace_back(i, areas[i]);
  return out;
}

}  // namespace kestrove
