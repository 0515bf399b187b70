// "qwk HUB": one exchange with the hub named, its summary line printed;
// then, with the BBS list on, the list messages the exchange brought in are
// taken into the list.
#include <iostream>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/commands.hpp"
#include "qwk/net.hpp"
#include "rules/bbslist/bbslist_import.hpp"
#include "rules/qwk/qwkhub.hpp"

namespace kestrove {

int cmd_qwk(DataCommand& c) {
  const auto words = command_words(c.args);
  if (words.size() < 2) throw Error("kestrove qwk HUB");
  const std::filesystem::path file = c.config.home / "qwk.toml";
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  if (ec) throw Error(ec.message()).with("reading " + file.string());
  if (!exists) throw Error("no qwk.toml");
  std::shared_ptr<const qwk::QwkConfig> qwk;
  try {
    qwk = std::make_shared<const qwk::QwkConfig>(qwk::qwk_config_load(file));
  } catch (const qwk::QwkError& e) {
    throw Error(e.what()).with("qwk.toml");
  }
  auto config = std::make_shared<const Config>(c.config);
  Runtime rt;
  const std::string line = rt.block_on(run_qwk_hub(config, c.db, qwk, words[1]));
  std::cout << line << "\n";
  if (c.config.main.bbslist.enabled) {
    // The exchange is done and has changed the hub: a failing list import
    // is reported, and the command still succeeds.
    try {
      std::cout << bbslist_import(c.config, c.db).text() << "\n";
    } catch (const std::exception& e) {
      std::cout << "BBS list: " << to_error(e).joined() << "\n";
    }
  }
  std::cout.flush();
  return 0;
}

}  // namespace kestrove
