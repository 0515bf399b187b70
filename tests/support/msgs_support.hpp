// Test helpers for the message module: a board with message groups and
// areas, callers on nodes, and a few shorthands over the database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "msgs/msgs.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "tests/support/session_support.hpp"
#include "db/msgs.hpp"

namespace kestrove::testing {

inline Area make_area(std::string code, std::string name) {
  Area a;
  a.code = std::move(code);
  a.name = std::move(name);
  return a;
}

// Two groups: "Local" with GENERAL and CHAT, "Networks" with FIDO (a
// FidoNet echo) and QNET (a QWK hub area).
inline std::vector<Group> two_groups() {
  Group local;
  local.name = "Local";
  local.area = {make_area("GENERAL", "General chat"), make_area("CHAT", "Chit chat")};
  Group nets;
  nets.name = "Networks";
  Area fido = make_area("FIDO", "Fido echo");
  fido.ftn_network = "fidonet";
  fido.ftn_tag = "FIDO_ECHO";
  Area qnet = make_area("QNET", "Qwk net");
  qnet.qwk_hub = "hub1";
  nets.area = {fido, qnet};
  return {local, nets};
}

// A board whose settings hold the two groups, with its event queue's
// receiving end at hand.
struct MsgBoard : Board {
  MsgBoard() { config.groups = two_groups(); }
  Server& state() {
    if (!server_made) {
      srv();
      auto [tx, rx] = make_channel<std::string>();
      server->events = tx;
      events.emplace(std::move(rx));
      server_made = true;
    }
    return *server;
  }
  std::vector<std::string> queued_events() {
    std::vector<std::string> out;
    while (auto e = events->try_receive()) out.push_back(*e);
    return out;
  }
  Msg post(const std::string& area, const std::string& subject, int64_t from_user = 1,
           const std::string& from = "Alice") {
    Msg m = make_msg(area, subject, from_user);
    m.from_name = from;
    m.msgid = "<" + subject + ">";
    return post_msg(db, m);
  }
  bool server_made = false;
  std::optional<Receiver<std::string>> events;
};

// A caller on a node, logged on as `user`, typing `steps`.
struct Caller {
  Caller(MsgBoard& b, const User& user, std::vector<DialogStream::Step> steps = {},
         DialogStream::AtEnd at_end = DialogStream::AtEnd::Silent)
      : board(b) {
    b.state();
    on = std::make_unique<OnNode>(b, std::move(steps), at_end);
    on->s->user = user;
    on->s->term.paging = false;
    node_logon(*b.server, on->s->node, user.alias, "", user.id, false);
  }
  Caller(Caller&&) = default;
  // The node goes back, so one board can serve many callers in turn.
  ~Caller() {
    if (on && on->s->node) node_release(*on->s->server, on->s->node);
  }
  Session& s() { return *on->s; }
  std::string seen() const { return on->seen(); }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    T v = run_fake(board.time, board.io, std::move(aw));
    board.io.restart();
    return v;
  }
  void run(boost::asio::awaitable<void> aw) {
    run_fake(board.time, board.io, std::move(aw));
    board.io.restart();
  }
  // What other nodes sent this caller.
  std::vector<std::string> node_lines() {
    std::vector<std::string> out;
    if (!on->s->term.messages) return out;
    while (auto l = on->s->term.messages->try_receive()) out.push_back(*l);
    return out;
  }

  MsgBoard& board;
  std::unique_ptr<OnNode> on;
};

// A caller on a plain (no ANSI) UTF-8 terminal.
inline Caller plain_caller(MsgBoard& b, const User& u, std::vector<DialogStream::Step> steps = {}) {
  Caller c(b, u, std::move(steps));
  c.s().term.ansi = false;
  c.s().term.utf8 = true;
  return c;
}

// Keys typed at once, one step each.
inline std::vector<DialogStream::Step> typed_steps(const std::vector<std::string>& keys) {
  std::vector<DialogStream::Step> out;
  for (const auto& k : keys) out.push_back({"", k});
  return out;
}

inline int64_t msg_state(const Db& db, int64_t id) {
  return query_int(db, "SELECT deleted FROM msgs WHERE id=" + std::to_string(id));
}

// Counts the places `needle` occurs in `hay`.
inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace kestrove::testing
