// Recording a finished upload (see uploads.hpp).
#include "rules/files/uploads.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <climits>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "rules/access.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/users/guest.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove {

std::mutex& upload_placing_lock() {
  static std::mutex m;
  return m;
}

std::optional<UploadRefusal> upload_refusal(const AccessCtx& ctx, const FileArea& area) {
  using Why = UploadRefusal::Why;
  if (!ctx.user || is_guest(*ctx.user)) return UploadRefusal{Why::Guest, "Guests can't upload."};
  const User& u = *ctx.user;
  // The restriction comes before the area's rights: a caller whose uploads
  // are off everywhere is not sent to try another area.
  if (user_is_restricted(u, U'U')) return UploadRefusal{Why::SwitchedOff, "Uploads are switched off for your account."};
  if (u.level < area.upload_level || !access_allows(area.upload_access, ctx))
    return UploadRefusal{Why::Area, "You can't upload to this area."};
  return std::nullopt;
}

RecordedUpload record_upload(const Config& c, const Db& db, const FileArea& area, const UploadOwner& owner,
                             const std::filesystem::path& placed, uint64_t size, std::string_view log_prefix) {
  RecordedUpload out;
  out.validation = c.main.uploads.validate && owner.level < kSysopLevel;
  FileRec& rec = out.rec;
  rec.area = area.code;
  rec.name = placed.filename().native();
  rec.size = size > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(size);
  rec.uploader = owner.alias;
  rec.date = now_unix();
  rec.unvalidated = out.validation;
  if (ascii_lower(rec.name).ends_with(".zip")) rec.description = read_file_id_diz(placed).value_or("");
  store_uploaded_file(db, rec);
  // The file and its row are the upload; counts that fail to rise take
  // nothing away from it, so the failure is logged and the upload stands.
  try {
    out.counted = add_user_upload(db, owner.user_id, rec.size, upload_credit(c, rec.size));
  } catch (const std::exception& e) {
    spdlog::error("{}counting the upload of {} for {}: {}", log_prefix, rec.name, owner.alias, to_error(e).joined());
  }
  db_log(db, owner.node, fmt::format("{}{} uploaded {} to {}{}", log_prefix, owner.alias, rec.name, area.code,
                                     out.validation ? " (waiting for validation)" : ""));
  return out;
}

}  // namespace kestrove
