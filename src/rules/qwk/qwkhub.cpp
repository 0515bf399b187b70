// The hub job: the hub chosen from qwk.toml, one exchange with it over the
// message base, and its summary line, for `kestrove qwk HUB` and the
// scheduler's "qwk-exchange" job.
#include <sys/stat.h>

#include <filesystem>

#include "base/error.hpp"
#include "base/charset.hpp"
#include "qwk/utf8.hpp"
#include "rules/qwk/qwkhub.hpp"
#include "rules/qwk/qwkstore.hpp"

namespace kestrove {

std::optional<qwk::QwkConfig> check_qwk_config(const Config& c) {
  const std::filesystem::path file = c.home / "qwk.toml";
  struct stat st {};
  // Details that cannot be read: no QWK networking, as for a missing file.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  std::optional<qwk::QwkConfig> loaded;
  std::optional<std::string> failure;
  try {
    loaded = qwk::qwk_config_load(file);
  } catch (const qwk::QwkError& e) {
    failure = qwk::qwk_error_text(e);
  }
  if (failure) throw Error("qwk.toml: " + *failure);
  qwk::QwkConfig& q = *loaded;
  const std::filesystem::path work = resolve_bbs_path(c, q.node.work_dir);
  q.node.work_dir = work.string();
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  if (ec) throw Error(ec.message()).with("creating " + work.string());
  for (qwk::HubConfig& hub : q.hub)
    for (qwk::ConferenceMap& conf : hub.conference) {
      const Area* area = find_area(c, conf.area);
      if (!area) continue;
      const std::string tagline(trim_unicode_space(area->qwk_tagline));
      if (!tagline.empty()) conf.tagline = tagline;
      conf.no_tagline = !area->add_tagline;
    }
  return loaded;
}

boost::asio::awaitable<std::string> run_qwk_hub(std::shared_ptr<const Config> config, Db db,
                                                std::shared_ptr<const qwk::QwkConfig> qwk, std::string asked) {
  const qwk::HubConfig* found = nullptr;
  for (const auto& h : qwk->hub)
    if (qwk::ascii_iequals(h.id, asked)) {
      found = &h;
      break;
    }
  if (!found) throw Error("no hub " + asked + " in qwk.toml");
  if (!found->enabled) throw Error("hub " + found->id + " is switched off in qwk.toml (enabled = false)");
  qwk::HubConfig hub = *found;
  qwk::NodeConfig node = qwk->node;
  // A relative work folder lies in the BBS folder, like every settings path.
  node.work_dir = resolve_bbs_path(*config, node.work_dir).string();
  auto store = std::make_shared<MsgBaseQwkStore>(config, db);
  std::optional<std::string> failure;
  qwk::HubRunReport report;
  try {
    report = co_await qwk::qwk_hub_exchange(store, node, hub);
  } catch (const qwk::QwkError& e) {
    failure = qwk::qwk_error_text(e);
  }
  if (failure) throw Error(*failure);
  co_return qwk::HubRunReport::summary_line(hub.id, report);
}

}  // namespace kestrove
