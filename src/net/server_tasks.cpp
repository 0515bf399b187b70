#include "net/net.hpp"
#include "net/ssh.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_net(Registry& r) {
  // Start order: telnet, rlogin, ssh. A listener declared with its
  // arguments the other way round goes through a plain, non-coroutine lambda
  // that swaps them.
  r.add_listener({"telnet", &Servers::telnet, [](std::shared_ptr<Server> s, std::string a) {
                    return telnet_listener(std::move(a), std::move(s));
                  }});
  r.add_listener({"rlogin", &Servers::rlogin, [](std::shared_ptr<Server> s, std::string a) {
                    return rlogin_listener(std::move(a), std::move(s));
                  }});
  r.add_listener({"ssh", &Servers::ssh, [](std::shared_ptr<Server> s, std::string a) {
                    return ssh_listener(std::move(a), std::move(s));
                  }});
}

}  // namespace kestrove
