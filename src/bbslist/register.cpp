#include "bbslist/import.hpp"
#include "bbslist/list.hpp"
#include "bbslist/publish.hpp"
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
}

}  // namespace kestrove
