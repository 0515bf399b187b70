// The sysop's `bbslist` command: import, list, publish and the SyncTERM
// dialling-directory export.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rules/bbslist/bbslist_entry.hpp"
#include "rules/bbslist/bbslist_list.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"

namespace kestrove {

// `args` starts with the command word "bbslist"; output goes to `out`.
void bbslist_command(const std::vector<std::string>& args, const Config& cfg, const Db& db,
                     std::ostream& out);
Error bbslist_usage_error();

// A service that can be dialled, its address as a clean host (a "host:port"
// address split), or none.
std::optional<Service> normalize_service(const Service& s);
// The one address shown for a system: telnet first, then rlogin, then ssh.
std::string entry_address(const Entry& e);
// The SyncTERM dialling directory of the list.
std::string syncterm_export(const std::vector<StoredEntry>& list, const std::string& bbs_name,
                            const std::string& date, bool telnet_only);

}  // namespace kestrove
