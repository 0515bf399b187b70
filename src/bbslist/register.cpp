#include "bbslist/import.hpp"
#include "bbslist/list.hpp"
#include "bbslist/publish.hpp"
#include "bbslist/viewer.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_bbslist(Registry& r) {
  BbsListOps ops;
  ops.publish = [](const Config& c, const Db& db, bool force) { return bbslist_publish(c, db, force); };
  ops.import = [](const Config& c, const Db& db) {
    ImportSummary s = bbslist_import(c, db);
    return std::make_pair(s.text(), s.new_ + s.updated + s.removed + s.dropped > 0);
  };
  ops.job = [](const Config& c, const Db& db) { return bbslist_job(c, db); };
  r.set_bbslist(std::move(ops));

  // Callers open the viewer from a menu or as the door section's built-in door.
  r.add_action("bbslist", action_of<show_bbs_list>);
  r.add_builtin_door("bbslist", logon_step_of<show_bbs_list>);
}

}  // namespace kestrove
