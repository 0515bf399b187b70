// A BBS folder with a kestrove.toml of the test's choosing, its loaded
// settings and database, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/db_fixture.hpp"
#include "server/server.hpp"

namespace kestrove::testing {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    clock = std::make_shared<ManualClock>(1'700'000'000);
    set_clock(clock);
  }
  void TearDown() override {
    server.reset();
    db = Db();
    set_clock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void write_settings(const std::string& toml) {
    std::ofstream(dir / "kestrove.toml", std::ios::binary | std::ios::trunc) << toml;
  }
  Config load() { return load_config(dir); }
  void open_db(const Config& c) {
    if (!db) db = db_open(data_dir(c) / "kestrove.db");
  }
  // A Server over the folder's settings; the event queue's receiver is kept.
  Server& make_server(const std::string& toml = "[bbs]\nnodes = 3\n") {
    write_settings(toml);
    Config c = load();
    open_db(c);
    auto [tx, rx] = make_channel<std::string>();
    events = std::move(rx);
    server = server_new(std::move(c), db, std::move(tx));
    return *server;
  }

  // A caller arriving; its message channel's receiver is kept in `inbox`.
  std::optional<uint16_t> arrive(Server& s, const std::string& from = "10.0.0.1") {
    auto [tx, rx] = make_channel<std::string>();
    auto node = alloc_node(s, "Telnet", from, std::move(tx), std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<ScreenTap>());
    if (node) inbox[*node] = std::move(rx);
    return node;
  }

  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock;
  Db db;
  std::shared_ptr<Server> server;
  Receiver<std::string> events;
  std::map<uint16_t, Receiver<std::string>> inbox;
};

}  // namespace kestrove::testing
