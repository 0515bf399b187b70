// The editor's records as JSON: reading bodies strictly (a wrong type or an
// out-of-range number is refused, not coerced), writing with the fields in
// their declared order.
#include <nlohmann/json.hpp>

#include "web/editor/editor.hpp"
#include "web/json.hpp"

namespace kestrove {

namespace {

using nlohmann::json;

// Why a value does not fit, as "field: reason".
struct Shape {
  std::string error;
  bool bad() const { return !error.empty(); }
  void fail(std::string_view field, std::string_view why) {
    if (error.empty()) error = std::string(field) + ": " + std::string(why);
  }
};

bool read_unsigned(const json& v, std::string_view field, uint64_t& out, Shape& s) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    s.fail(field, "a negative number");
    return false;
  }
  s.fail(field, "not a whole number");
  return false;
}

void read_bytes(const json& v, std::string_view field, std::vector<uint8_t>& out, Shape& s) {
  if (!v.is_array()) return s.fail(field, "not an array");
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_number_unsigned()) return s.fail(field, "a value that is not a whole number from 0 to 255");
    const uint64_t n = e.get<uint64_t>();
    if (n > 255) return s.fail(field, "a value above 255");
    out.push_back(uint8_t(n));
  }
}

void read_bool(const json& obj, const char* field, bool& out, Shape& s) {
  auto it = obj.find(field);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) return s.fail(field, "not true or false");
  out = it->get<bool>();
}

void read_text(const json& obj, const char* field, std::string& out, Shape& s, bool required = false) {
  auto it = obj.find(field);
  if (it == obj.end()) {
    if (required) s.fail(field, "missing");
    return;
  }
  if (!it->is_string()) return s.fail(field, "not a text");
  out = it->get<std::string>();
}

void read_grid(const json& v, std::string_view where, GridJson& g, Shape& s) {
  if (!v.is_object()) return s.fail(where, "not an object");
  for (const char* req : {"cols", "rows", "ch", "at"})
    if (!v.contains(req)) return s.fail(req, "missing");
  if (!read_unsigned(v["cols"], "cols", g.cols, s)) return;
  if (!read_unsigned(v["rows"], "rows", g.rows, s)) return;
  read_bytes(v["ch"], "ch", g.ch, s);
  read_bytes(v["at"], "at", g.at, s);
  read_bool(v, "cls", g.cls, s);
  read_bool(v, "ice", g.ice, s);
  if (auto it = v.find("end"); it != v.end() && !it->is_null()) {
    if (!it->is_array() || it->size() != 2) return s.fail("end", "not two numbers or null");
    uint64_t x = 0, y = 0;
    if (!read_unsigned((*it)[0], "end", x, s) || !read_unsigned((*it)[1], "end", y, s)) return;
    g.end = std::pair<uint64_t, uint64_t>(x, y);
  }
  read_text(v, "title", g.title, s);
  read_text(v, "author", g.author, s);
  read_text(v, "group", g.group, s);
  read_text(v, "name", g.name, s);
  read_text(v, "dir", g.dir, s);
  read_text(v, "format", g.format, s);
}

template <class T, class F>
JsonRead<T> read_body(const HttpRequest& req, F read) {
  JsonRead<T> out;
  JsonBody body = parse_json_body(req);
  if (!body.value) {
    out.refusal = std::move(body.refusal);
    return out;
  }
  T rec{};
  Shape s;
  read(*body.value, rec, s);
  if (s.bad()) {
    out.refusal = http_text(422, "The request body does not fit: " + s.error);
    return out;
  }
  out.value = std::move(rec);
  return out;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD.
void put_text(std::string& out, std::string_view text) {
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void put_bytes(std::string& out, const std::vector<uint8_t>& v) {
  out.push_back('[');
  char buf[4];
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    const unsigned n = v[i];
    size_t len = 0;
    if (n >= 100) buf[len++] = char('0' + n / 100);
    if (n >= 10) buf[len++] = char('0' + n / 10 % 10);
    buf[len++] = char('0' + n % 10);
    out.append(buf, len);
  }
  out.push_back(']');
}

}  // namespace

JsonRead<GridJson> read_grid_json(const HttpRequest& req) {
  return read_body<GridJson>(req, [](const json& v, GridJson& g, Shape& s) { read_grid(v, "body", g, s); });
}

JsonRead<SaveReq> read_save_req(const HttpRequest& req) {
  return read_body<SaveReq>(req, [](const json& v, SaveReq& r, Shape& s) {
    if (!v.is_object()) return s.fail("body", "not an object");
    read_text(v, "name", r.name, s, true);
    read_text(v, "format", r.format, s, true);
    read_bool(v, "sauce", r.sauce, s);
    if (s.bad()) return;
    auto it = v.find("grid");
    if (it == v.end()) return s.fail("grid", "missing");
    read_grid(*it, "grid", r.grid, s);
  });
}

std::string grid_json_text(const GridJson& g) {
  std::string out;
  out.reserve(64 + (g.ch.size() + g.at.size()) * 4 + g.title.size() + g.name.size());
  out += "{\"cols\":" + std::to_string(g.cols) + ",\"rows\":" + std::to_string(g.rows) + ",\"ch\":";
  put_bytes(out, g.ch);
  out += ",\"at\":";
  put_bytes(out, g.at);
  out += std::string(",\"cls\":") + (g.cls ? "true" : "false");
  out += std::string(",\"ice\":") + (g.ice ? "true" : "false");
  out += ",\"end\":";
  if (g.end) out += "[" + std::to_string(g.end->first) + "," + std::to_string(g.end->second) + "]";
  else out += "null";
  const std::pair<const char*, const std::string*> texts[] = {{"title", &g.title},   {"author", &g.author},
                                                              {"group", &g.group},   {"name", &g.name},
                                                              {"dir", &g.dir},       {"format", &g.format}};
  for (const auto& [key, value] : texts) {
    out += ",\"";
    out += key;
    out += "\":";
    put_text(out, *value);
  }
  out += "}";
  return out;
}

std::string save_reply_text(const SaveReply& r) {
  std::string out = std::string("{\"ok\":") + (r.ok ? "true" : "false") + ",\"msg\":";
  put_text(out, r.msg);
  out += ",\"name\":";
  put_text(out, r.name);
  out += "}";
  return out;
}

GridJson grid_json_from_screen(const DecodedScreen& d) {
  GridJson g;
  g.cols = d.cols;
  g.rows = d.cells.size();
  g.ch.reserve(d.cols * d.cells.size());
  g.at.reserve(d.cols * d.cells.size());
  for (const auto& row : d.cells)
    for (size_t c = 0; c < d.cols; ++c) {
      const ScreenCell cell = c < row.size() ? row[c] : ScreenCell{};
      g.ch.push_back(cell.ch);
      g.at.push_back(cell.attr);
    }
  g.cls = d.cls;
  g.ice = d.ice;
  if (d.end) g.end = std::pair<uint64_t, uint64_t>(d.end->first, d.end->second);
  g.title = d.title;
  g.author = d.author;
  g.group = d.group;
  return g;
}

SubmittedGrid submitted_grid(const SaveReq& req) {
  SubmittedGrid s;
  // Widths and row counts far out of range stay out of range (the exporter
  // refuses them) instead of wrapping into it.
  s.cols = size_t(std::min<uint64_t>(req.grid.cols, 1u << 20));
  s.rows = size_t(std::min<uint64_t>(req.grid.rows, 1u << 20));
  s.ch = req.grid.ch;
  s.at = req.grid.at;
  s.title = req.grid.title;
  s.author = req.grid.author;
  s.group = req.grid.group;
  s.cls = req.grid.cls;
  s.ice = req.grid.ice;
  if (req.grid.end)
    s.end = std::pair<size_t, size_t>(size_t(std::min<uint64_t>(req.grid.end->first, 1u << 20)),
                                      size_t(std::min<uint64_t>(req.grid.end->second, 1u << 20)));
  s.format = req.format;
  s.sauce = req.sauce;
  return s;
}

}  // namespace kestrove
