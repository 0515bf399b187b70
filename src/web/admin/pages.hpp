// The handlers of the sysop pages, for the router in web/admin/router.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "web/http.hpp"
#include "web/records.hpp"

namespace kestrove {

struct WebState;

boost::asio::awaitable<HttpResponse> dashboard_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> log_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> doors_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> blocked_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> blocked_post(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                  web::IpForm form);
boost::asio::awaitable<HttpResponse> kick_post(std::shared_ptr<WebState> st, const HttpRequest& req,
                                               web::NodeForm form);
boost::asio::awaitable<HttpResponse> job_post(std::shared_ptr<WebState> st, const HttpRequest& req,
                                              web::JobForm form);
boost::asio::awaitable<HttpResponse> screens_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> screen_view(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                 web::ScreenQ q);
boost::asio::awaitable<HttpResponse> screen_upload(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> screen_delete(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                   web::NameForm form);
boost::asio::awaitable<HttpResponse> users_page(std::shared_ptr<WebState> st, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> user_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                               web::UserQ q);
boost::asio::awaitable<HttpResponse> user_save(std::shared_ptr<WebState> st, const HttpRequest& req,
                                               web::UserForm form);

}  // namespace kestrove
