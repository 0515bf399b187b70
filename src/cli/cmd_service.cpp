#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "server/service.hpp"

namespace kestrove {

int cmd_service(const std::vector<std::string>& args) {
  // The folder is made absolute first: an unusable one fails before anything.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(bbs_folder(args), ec);
  if (ec) throw Error(ec.message());
  service_command(args.size() >= 2 ? std::string_view(args[1]) : std::string_view(), folder);
  return 0;
}

}  // namespace kestrove
