#include "cli.hpp"
#include "commands.hpp"

namespace kestrove {

int cmd_service(const std::vector<std::string>& args) {
  // The folder is made absolute first: an unusable one fails before anything.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(bbs_folder(args), ec);
  if (ec) throw Error(ec.message());
  (void)folder;
  throw not_in_build("service");
}

}  // namespace kestrove
