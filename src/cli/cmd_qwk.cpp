// "qwk HUB": one exchange with the hub named, its summary line printed;
// then, with the BBS list on, the list messages the exchange brought in are
// taken into the list.
#include <iostream>
#include <optional>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/commands.hpp"
#include "qwk/net.hpp"
#include "rules/bbslist/bbslist_import.hpp"
#include "rules/qwk/qwkhub.hpp"

namespace kestrove {

int cmd_qwk(DataCommand& c) {
  const auto words = command_words(c.args);
  if (words.size() < 2) throw Error::usage("kestrove qwk HUB");
  std::optional<qwk::QwkConfig> loaded = check_qwk_config(c.config);
  if (!loaded) throw Error("no qwk.toml");
  auto qwk = std::make_shared<const qwk::QwkConfig>(std::move(*loaded));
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
