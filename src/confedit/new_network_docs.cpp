// The first ftn.toml and qwk.toml of a BBS that has none, made from its
// main settings when the sysop opens FidoNet or QWK networking.
#include <exception>

#include "base/error.hpp"
#include "confedit/screens.hpp"
#include "tomledit/helpers.hpp"
#include "tomledit/record.hpp"

namespace kestrove {

namespace te = tomledit;

Main main_from_document(const ConfigDocs& docs) {
  // A value outside its range keeps its default here as in the load (the
  // check names it), rather than costing every other setting.
  te::RefusedValueNotes refused;
  try {
    return parse_main_toml(docs.main_doc().document.render());
  } catch (const std::exception& e) {
    // The names a new network file copies would be the defaults', not the BBS's.
    throw to_error(e).with("kestrove.toml does not read");
  }
}

void new_ftn_document(ConfigDocs& docs, const Main& main) {
  te::Document& d = docs.ftn_doc().document;
  const std::pair<const char*, std::string> keys[] = {
      {"system_name", main.bbs.name},     {"sysop", main.bbs.sysop},
      {"location", main.bbs.location},    {"inbound", "fido/inbound"},
      {"secure_inbound", "fido/inbound-secure"}, {"outbound", "fido/outbound"},
      {"temp", "temp/ftn"},               {"origin", main.bbs.name},
  };
  for (const auto& [key, value] : keys) te::toml_set_keep_decor(d.root(), key, te::PlainValue(value));
  d.set_leading("# FidoNet-style networking (made by Configuration).\n\n");
}

void new_qwk_document(ConfigDocs& docs, const Main& main) {
  te::Document& d = docs.qwk_doc().document;
  te::Table node;
  const std::pair<const char*, std::string> keys[] = {
      {"qwk_id", main.bbs.qwk_id},      {"bbs_name", main.bbs.name}, {"location", main.bbs.location},
      {"sysop", main.bbs.sysop},        {"inet_addr", main.bbs.hostname}, {"work_dir", "data/qnet"},
  };
  for (const auto& [key, value] : keys) node.insert(te::Key(key), te::Item(te::PlainValue(value)));
  d.root().insert(te::Key("node"), te::Item(std::move(node)));
  d.set_leading("# QWK networking (made by Configuration).\n\n");
}

}  // namespace kestrove
