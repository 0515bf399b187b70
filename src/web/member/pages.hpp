// The member site's pages over the message base: the home page and who is
// on, the area list, new messages, one area, one message, "Mark all read"
// and posting. Each runs the member session check first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "server/server.hpp"
#include "web/http.hpp"
#include "web/records.hpp"

namespace kestrove {

struct WebState;

// The messages of an area are listed this many a page.
inline constexpr int64_t kAreaPageSize = 40;

// The two sections of who is on and the last `calls` callers, over
// snapshots (the quiet nodes are left out here). `calls_unread`: the last
// callers could not be read, and the table says so.
std::string who_tables_body(const NodeList& nodes, const std::vector<RecentCall>& calls, bool calls_unread = false);

boost::asio::awaitable<HttpResponse> member_home_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> member_who_page(std::shared_ptr<WebState> st, const HttpRequest& req);

// The page of an area to show: `asked` when given, else the page of the
// first message numbered above the pointer (`first_new_pos`, its zero-based
// position, when there is one), else the last; forced into 1..pages.
int64_t area_page_count(int64_t messages);
int64_t area_page_to_show(std::optional<uint64_t> asked, int64_t messages, std::optional<int64_t> first_new_pos);
// The pager below an area's list (empty for 40 messages or fewer).
std::string area_pager_html(std::string_view code, int64_t page, int64_t messages);

boost::asio::awaitable<HttpResponse> member_msgs_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> member_new_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> member_area_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                      web::member::AreaQ q);
boost::asio::awaitable<HttpResponse> member_read_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                      web::member::ReadQ q);
boost::asio::awaitable<HttpResponse> member_markread(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                     web::member::CodeForm f);


boost::asio::awaitable<HttpResponse> member_post_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                      web::member::PostQ q);
boost::asio::awaitable<HttpResponse> member_post_submit(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                        web::member::PostForm f);

}  // namespace kestrove
