#include "rules/users/notices.hpp"

#include "db/msgs.hpp"
#include "db/users.hpp"

namespace kestrove {

std::optional<User> new_user_notice_recipient(const Db& db, const Config& c) {
  return sysop_account(db, c.main.bbs.sysop);
}

void send_new_user_notice(const Db& db, const Config& c, Msg notice) {
  notice.area = "MAIL";
  if (auto sysop = new_user_notice_recipient(db, c)) {
    hand_over_held_mail(db, kHeldForSysop, sysop->id, sysop->alias);
    notice.to_user = sysop->id;
    notice.to_name = sysop->alias;
  } else {
    notice.to_user = kHeldForSysop;
    notice.to_name = c.main.bbs.sysop;
  }
  post_msg(db, notice);
}

int64_t deliver_held_new_user_notices(const Db& db, const Config& c) {
  const std::optional<User> sysop = new_user_notice_recipient(db, c);
  if (!sysop) return 0;
  return hand_over_held_mail(db, kHeldForSysop, sysop->id, sysop->alias);
}

}  // namespace kestrove
