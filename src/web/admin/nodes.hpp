// The node pages: node control, the web spy, inactive users, statistics and
// timed events. Their records and the small pieces the tests look at.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "web/form.hpp"
#include "web/http.hpp"
#include "web/records.hpp"

namespace kestrove {

struct WebState;
class WebRouter;

namespace web::nodes {
struct NodeAct {
  uint16_t node = 0;
  std::string action;
  static constexpr auto fields() { return std::tuple{req("node", &NodeAct::node), req("action", &NodeAct::action)}; }
};
struct SpyQ {
  uint16_t node = 0;
  static constexpr auto fields() { return std::tuple{req("node", &SpyQ::node)}; }
};
struct KeysForm {
  uint16_t node = 0;
  std::string keys;
  static constexpr auto fields() { return std::tuple{req("node", &KeysForm::node), req("keys", &KeysForm::keys)}; }
};
}  // namespace web::nodes

// The spy, node and purge routes.
WebRouter nodes_router();
// The statistics and timed-event routes.
WebRouter stats_router();

boost::asio::awaitable<HttpResponse> node_action(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                 web::nodes::NodeAct form);
boost::asio::awaitable<HttpResponse> spy_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                              web::nodes::SpyQ q);
boost::asio::awaitable<HttpResponse> spy_screen_json(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                     web::nodes::SpyQ q);
boost::asio::awaitable<HttpResponse> spy_keys(std::shared_ptr<WebState> st, const HttpRequest& req,
                                              web::nodes::KeysForm form);
boost::asio::awaitable<HttpResponse> purge_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> purge_run(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> stats_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> events_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                 web::EvQ q);
boost::asio::awaitable<HttpResponse> events_run(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                web::RunForm form);

// The keys a web spy sends, as the watched caller's bytes: UTF-8 as typed,
// or CP437 for a CP437 caller.
std::string spy_keys_bytes(std::string_view keys, bool caller_utf8);

// Text formats of the statistics page.
std::string stats_minutes_text(int64_t minutes);  // 125 -> "2:05"
std::string stats_size_text(int64_t bytes);       // "512B", "1K", "5120.0M"
// A bar cell's content for count c in a column whose largest is m.
std::string stats_bar_html(int64_t c, int64_t m, bool alt);

}  // namespace kestrove
