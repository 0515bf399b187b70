// The web site: the server task, the state every handler shares, the
// router with the site's whole route table, and the adapters that decode a
// handler's record before it runs. No Beast here: only web/server.cpp
// speaks HTTP on the wire.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "server/server.hpp"
#include "web/form.hpp"
#include "web/http.hpp"
#include "web/kept.hpp"

namespace kestrove {

class Registry;

struct SysopSession {
  int64_t user_id = 0;
  Clock::steady_point created;
  // The account's credentials stamp at the log-in: a password change since
  // ends the session.
  int64_t cred_stamp = 0;
};

// One for the whole run of the web server, shared by every request.
struct WebState {
  std::shared_ptr<Server> server;
  // Token (64 lower-case hex digits) to session; in memory only.
  Guarded<std::map<std::string, SysopSession, std::less<>>> sysop_sessions;
  // The pages that are the same for every visitor, as last made.
  KeptPages pages;
  // Member pages as last made for each member.
  KeptMemberPages member_pages;
};

using WebHandler =
    std::function<boost::asio::awaitable<HttpResponse>(std::shared_ptr<WebState>, const HttpRequest&)>;

// What a route does, for the checks the router makes before its handler.
enum class WebEffect : uint8_t {
  Reads,    // shows something
  Changes,  // changes something: every POST, a charged download, joining a chat room
  Socket,   // opens a socket that takes a node (the web terminal)
};
// Who may call a route. The router refuses anyone else before the handler
// runs: a member route without a live member session gets the log-in page,
// a sysop route without a live sysop session the sysop log-in page (a
// script's route a bare 403, which its script reads as "logged out"); an
// address on the ip or ip-silent list, or locked out, gets "Not allowed".
// A SysopReads route is a sysop route whose page reads the sysop's record
// in its own database job, with its own reads (web/sysop_read.hpp): the
// router checks the address and the session, the page the record.
enum class WebCaller : uint8_t { Anyone, Member, Sysop, SysopScript, SysopReads };

// One route of the site with its facts. The origin check applies to every
// route that changes something or opens a socket, and to the sysop pages'
// scripts (their reads come from the site's own page only).
struct WebRoute {
  std::string_view method;
  std::string_view path;
  WebEffect effect = WebEffect::Reads;
  WebCaller caller = WebCaller::Anyone;
};
bool web_route_needs_origin(const WebRoute& r);

// Every method and path the site has with its facts, in the order the
// router assembles them. A pair whose page is not wired yet answers an
// empty 404.
std::span<const WebRoute> web_route_table();
// The table's entry for the pair; none for a pair the site does not have.
const WebRoute* web_route_facts(std::string_view method, std::string_view path);

// Exact paths, one handler per method and path.
class WebRouter {
 public:
  struct Entry {
    WebHandler handler;
    WebRoute facts;  // method and path empty: they are the keys
  };
  // Fails (Error) when the pair has a handler already. The facts are the
  // table's; a pair the table does not have (a test's own router) reads
  // with GET and HEAD, changes something otherwise, and anyone may call it.
  void add(std::string method, std::string path, WebHandler h);
  // Takes every route of the other router (the same rule for pairs).
  void merge(WebRouter other);
  bool has(std::string_view method, std::string_view path) const;
  // A 404 page for an unknown path, an empty 405 for a known path without
  // the method; the origin check of web/guard.hpp and the caller check as
  // the route's facts say; the handler's answer. A handler that fails is
  // logged with the route and the cause and answered with the site's
  // "could not be read" page: pages and actions let their errors through.
  boost::asio::awaitable<HttpResponse> dispatch(std::shared_ptr<WebState> state, HttpRequest req) const;
  const std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>>& routes() const {
    return routes_;
  }

 private:
  std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> routes_;
};

// The whole site over the server state: the state with no sysop sessions and
// every route of the table.
struct WebSite {
  std::shared_ptr<WebState> state;
  WebRouter router;
};
WebSite web_router(std::shared_ptr<Server> server);

// The web server task: binds the address (a failure ends the task with the
// I/O error), logs "web listening on ADDRESS" as configured, and serves
// every connection in a task of its own until it is dropped.
boost::asio::awaitable<void> web_listener(std::string address, std::shared_ptr<Server> server);

// Registers the web listener (after SSH).
void register_web(Registry& r);

// ---- Record adapters ----------------------------------------------------------

// "application/x-www-form-urlencoded", parameters allowed.
bool is_form_content_type(const HttpRequest& req);
// 415, plain text: a form post of another content type.
HttpResponse form_type_refusal();
// A record that did not decode, as a page of the site's frame naming the
// field in words: 400 for a query, 422 for a form body, which comes back
// as a form holding what was typed (web/form.hpp's form_refusal_html).
enum class DecodedFrom { Query, FormBody };
// Under /bbs a logged-in member gets the member frame with the menu.
boost::asio::awaitable<HttpResponse> decode_refusal(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                    const FormProblem& p, DecodedFrom from);

// A GET handler fn(state, request, record) over the query string's record.
template <class R, class F>
WebHandler query_handler(F fn) {
  return [fn](std::shared_ptr<WebState> st, const HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
    FormResult<R> rec = decode_record<R>(req.query);
    if (!rec.value) co_return co_await decode_refusal(st, req, *rec.problem, DecodedFrom::Query);
    HttpResponse r = co_await fn(std::move(st), req, std::move(*rec.value));
    co_return r;
  };
}

// A POST handler fn(state, request, record) over the url-encoded body's
// record.
template <class R, class F>
WebHandler form_handler(F fn) {
  return [fn](std::shared_ptr<WebState> st, const HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
    if (!is_form_content_type(req)) co_return form_type_refusal();
    FormResult<R> rec = decode_record<R>(req.body);
    if (!rec.value) co_return co_await decode_refusal(st, req, *rec.problem, DecodedFrom::FormBody);
    HttpResponse r = co_await fn(std::move(st), req, std::move(*rec.value));
    co_return r;
  };
}

}  // namespace kestrove
