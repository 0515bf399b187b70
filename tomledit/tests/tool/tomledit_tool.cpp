// A command-line front to the editor for the tests that compare it with
// other TOML tools:
//   tomledit_tool render FILE             the file parsed and written back
//   tomledit_tool edit FILE OP...         the file after the edits
//   tomledit_tool check FILE              exit 0 when it parses, else the error
// An OP is one argument: "set PATH KEY JSON", "remove PATH KEY",
// "table PATH", "push PATH", "move PATH FROM TO", "number". PATH is keys
// and indexes ("group[2].area[0]", "." for the top table); JSON is a value
// (a string, number, boolean or array of them, or an object for an inline
// table).
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tomledit/document.hpp"
#include "tomledit/helpers.hpp"

namespace te = tomledit;

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

te::KeyPath parse_path(const std::string& text) {
  te::KeyPath p;
  if (text == ".") return p;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, '.')) {
    size_t br = part.find('[');
    p.key(part.substr(0, br));
    while (br != std::string::npos) {
      size_t close = part.find(']', br);
      p.index(std::stoul(part.substr(br + 1, close - br - 1)));
      br = part.find('[', close);
    }
  }
  return p;
}

te::PlainValue to_value(const nlohmann::json& j) {
  if (j.is_string()) return te::PlainValue(j.get<std::string>());
  if (j.is_boolean()) return te::PlainValue(j.get<bool>());
  if (j.is_number_integer()) return te::PlainValue(j.get<int64_t>());
  if (j.is_number()) return te::PlainValue(j.get<double>());
  if (j.is_array()) {
    te::Array a;
    for (const auto& e : j) a.push_back(to_value(e));
    return te::PlainValue(std::move(a));
  }
  if (j.is_object()) {
    te::InlineTable t;
    for (const auto& [k, v] : j.items()) t.insert(te::Key(k), to_value(v));
    return te::PlainValue(std::move(t));
  }
  throw std::runtime_error("unsupported value");
}

std::vector<std::string> words(const std::string& op) {
  // Splits on the first spaces only: the JSON at the end may hold spaces.
  std::vector<std::string> out;
  size_t start = 0;
  const size_t max = op.rfind("set ", 0) == 0 ? 3 : 99;
  while (out.size() < max) {
    size_t sp = op.find(' ', start);
    if (sp == std::string::npos) break;
    out.push_back(op.substr(start, sp - start));
    start = sp + 1;
  }
  out.push_back(op.substr(start));
  return out;
}

void apply(te::Document& doc, const std::string& op) {
  auto w = words(op);
  auto table_at = [&](const std::string& path) {
    te::Table* t = te::toml_table_at_path(doc.root(), parse_path(path), true);
    if (!t) throw std::runtime_error("no table at " + path);
    return t;
  };
  if (w[0] == "set" && w.size() == 4) {
    te::toml_set_keep_decor(*table_at(w[1]), w[2], to_value(nlohmann::json::parse(w[3])));
  } else if (w[0] == "remove" && w.size() == 3) {
    table_at(w[1])->remove(w[2]);
  } else if (w[0] == "table" && w.size() == 2) {
    table_at(w[1]);
  } else if (w[0] == "push" && w.size() == 2) {
    te::ArrayOfTables* a = te::toml_array_at_path(doc.root(), parse_path(w[1]), true);
    if (!a) throw std::runtime_error("no array of tables at " + w[1]);
    a->push_back(te::Table());
  } else if (w[0] == "move" && w.size() == 4) {
    te::ArrayOfTables* a = te::toml_array_at_path(doc.root(), parse_path(w[1]), false);
    if (!a) throw std::runtime_error("no array of tables at " + w[1]);
    a->move(std::stoul(w[2]), std::stoul(w[3]));
  } else if (w[0] == "number" && w.size() == 1) {
    te::toml_number_tables(doc);
  } else {
    throw std::runtime_error("unknown edit: " + op);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tomledit_tool render|edit|check FILE [OP...]\n";
    return 2;
  }
  std::string cmd = argv[1];
  try {
    std::string text = read_file(argv[2]);
    te::Document doc = te::Document::parse(text);
    if (cmd == "check") return 0;
    if (cmd == "edit")
      for (int i = 3; i < argc; ++i) apply(doc, argv[i]);
    std::cout << doc.render();
    return 0;
  } catch (const te::ParseError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 2;
  }
}
