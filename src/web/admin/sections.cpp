// Stand-ins for the two sections of the node pages: the dashboard and the
// user editor place them already. The node pages, when they are built,
// define these two functions and this file goes.
#include "web/admin/admin.hpp"

namespace kestrove {

std::string node_control_html(Server&) { return ""; }
std::string recent_calls_html(const Db&, int64_t) { return ""; }

}  // namespace kestrove
