// The site-core pages, for the router and the tests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "db/records.hpp"
#include "server/server.hpp"
#include "web/http.hpp"

namespace kestrove {

struct WebState;

// The port of a listen address: after its last ":" (all of it without one).
std::string_view listen_port(std::string_view address);
// The message area by code (ASCII case ignored): true when it exists and
// everyone may read it; its name goes to `name`.
bool msg_area_public(const Config& c, std::string_view code, std::string* name);
// The home page's body over the node and message snapshots.
std::string web_home_body(const Config& c, const NodeList& nodes, const std::vector<Msg>& msgs);
// GET /.
boost::asio::awaitable<HttpResponse> web_home_page(std::shared_ptr<WebState> st, const HttpRequest& req);
// GET /favicon.ico: the program's own small icon, which browsers may keep.
HttpResponse web_favicon();

}  // namespace kestrove
