#include "net/net.hpp"
#include "net/ssh.hpp"
#include "server/run.hpp"

namespace kestrove {

ServerTasks default_server_tasks() {
  ServerTasks t;
  // Every listener module adds its one line here, in the start order
  // telnet, rlogin, ssh, web, ftp, for example
  //   t.listeners.push_back({"telnet", &Servers::telnet, telnet_listener});
  // (a listener declared with its arguments the other way round goes through
  // a plain, non-coroutine lambda that swaps them), and the event scheduler
  // takes the place of the holder below.
  t.listeners.push_back({"telnet", &Servers::telnet, [](std::shared_ptr<Server> s, std::string a) {
                           return telnet_listener(std::move(a), std::move(s));
                         }});
  t.listeners.push_back({"rlogin", &Servers::rlogin, [](std::shared_ptr<Server> s, std::string a) {
                           return rlogin_listener(std::move(a), std::move(s));
                         }});
  t.listeners.push_back({"ssh", &Servers::ssh, [](std::shared_ptr<Server> s, std::string a) {
                           return ssh_listener(std::move(a), std::move(s));
                         }});
  t.scheduler = hold_event_queue;
  return t;
}

}  // namespace kestrove
