// A caller session on scripted keys for the built-in programs, with a
// running server state (node table, message channels) and files in the BBS
// folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "server/server.hpp"
#include "tests/support/shell_support.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"

namespace kestrove::testing {

struct BuiltinRig : ShellRig {
  explicit BuiltinRig(std::vector<std::string> typed = {}, uint16_t nodes = 4,
                      ScriptedStream::AtEnd at_end = ScriptedStream::AtEnd::Close)
      : ShellRig(paced_keys(std::move(typed)), at_end) {
    config->main.bbs.nodes = nodes;
    server = server_new(*config, s->db);
    server->features = s->features;
    s->server = server;
    s->user = create_user(s->db, "Alice", "secret99", 50, 60);
    s->user.location = "Harbourside";
    save_user(s->db, s->user);
    s->node = take_node("Alice", "Harbourside", s->user.id);
  }
  ~BuiltinRig() {
    s->server.reset();
    server.reset();
  }

  // A caller on the next free node; user 0 means still logging on.
  uint16_t take_node(const std::string& alias, const std::string& location, int64_t user, bool quiet = false,
                     std::string via = "Telnet") {
    auto [tx, rx] = make_channel<std::string>();
    auto node = alloc_node(*server, via, "10.0.0.9", std::move(tx), std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<ScreenTap>());
    EXPECT_TRUE(node.has_value());
    if (user > 0) node_logon(*server, *node, alias, location, user, quiet);
    inbox.emplace(*node, std::move(rx));
    return *node;
  }

  // What was queued for a node's caller.
  std::vector<std::string> messages_for(uint16_t node) {
    std::vector<std::string> out;
    auto it = inbox.find(node);
    if (it == inbox.end()) return out;
    while (auto m = it->second.try_receive()) out.push_back(*m);
    return out;
  }

  // Writes a file under the BBS folder, making its folders.
  std::filesystem::path write(const std::string& rel, const std::string& bytes) {
    const std::filesystem::path p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  std::shared_ptr<Server> server;
  std::map<uint16_t, Receiver<std::string>> inbox;
};

// A message area record with just its code and name.
inline Area area(std::string code, std::string name) {
  Area a;
  a.code = std::move(code);
  a.name = std::move(name);
  return a;
}

// Posts n messages from `from` (numbered subjects when n > 1).
inline void post(BuiltinRig& rig, const std::string& area_code, const std::string& from, const std::string& subject,
          int n = 1) {
  for (int i = 0; i < n; ++i) {
    Msg m = make_msg(area_code, n == 1 ? subject : subject + " " + std::to_string(i + 1), 2);
    m.from_name = from;
    post_msg(rig.s->db, m);
  }
}

}  // namespace kestrove::testing
