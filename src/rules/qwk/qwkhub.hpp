// The hub job: the hub chosen from qwk.toml, one exchange with it over the
// message base, and its summary line, for `kestrove qwk HUB` and the
// scheduler's "qwk-exchange" job.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "qwk/hub.hpp"

namespace kestrove {

// qwk.toml of the BBS folder, as `check`, `qwk HUB` and the scheduler use
// it: none when it is not there; its load failure as the one text
// "qwk.toml: " and the QWK error; otherwise with the node's `work_dir`
// made absolute and created, and each conference mapped to an area of
// areas.toml taking that area's tagline settings (a trimmed `qwk_tagline`
// that is not empty replaces the mapping's tagline; `add_tagline` false
// means no tagline). Blocking work.
std::optional<qwk::QwkConfig> check_qwk_config(const Config& c);

// The hub asked for (ignoring ASCII case) and one exchange with it: the
// summary line, or an Error ("no hub X in qwk.toml", "hub X is switched off
// in qwk.toml (enabled = false)", or the exchange's QWK error text).
boost::asio::awaitable<std::string> run_qwk_hub(std::shared_ptr<const Config> config, Db db,
                                                std::shared_ptr<const qwk::QwkConfig> qwk, std::string hub);

}  // namespace kestrove
