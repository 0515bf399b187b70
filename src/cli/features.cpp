#include "cli/features.hpp"

#include "bbslist/viewer.hpp"
#include "builtins/builtins.hpp"
#include "chat/chat.hpp"
#include "doors/doors.hpp"
#include "events/events.hpp"
#include "fileman/fileman.hpp"
#include "menuedit/menuedit.hpp"
#include "useredit/useredit.hpp"
#include "confedit/confedit.hpp"
#include "files/files.hpp"
#include "ftnmail/ftnmail.hpp"
#include "ftp/ftp.hpp"
#include "games/games.hpp"
#include "msgs/msgs.hpp"
#include "net/net.hpp"
#include "oneliners/oneliners.hpp"
#include "polls/polls.hpp"
#include "qwknet/qwknet.hpp"
#include "session/registry.hpp"
#include "shell/shell.hpp"
#include "sysop/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

void register_features(Registry& r) {
  register_session(r);
  register_shell(r);
  register_net(r);
  register_web(r);  // its listener after SSH
  register_msgs(r);
  register_files(r);
  register_builtins(r);
  register_polls(r);
  register_oneliners(r);
  register_doors(r);
  register_chat(r);
  // The scheduler starts the mailer from ftn.toml.
  register_events(r, start_binkp_mailer);
  register_ftp(r);
  register_games(r);
  register_bbslist(r);
  register_qwknet(r);
  register_fileman(r);
  register_useredit(r);
  register_menuedit(r);
  register_confedit(r);
  register_sysop(r);
}

std::shared_ptr<const Registry> build_features() {
  auto r = std::make_shared<Registry>();
  register_features(*r);
  return r;
}

}  // namespace kestrove
