// One text form of a TOML document's content, made from our model and from
// toml++'s, so that the two readings can be compared: every value with its
// kind, tables with their keys sorted.
#pragma once

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tomledit/document.hpp"

namespace canonical {

inline std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  return fmt::format("{}", d);
}

inline std::string date_text(int y, int m, int d) { return fmt::format("{:04}-{:02}-{:02}", y, m, d); }
inline std::string time_text(int h, int m, int s, uint32_t ns) {
  return fmt::format("{:02}:{:02}:{:02}.{:09}", h, m, s, ns);
}

// ---- Our model ----

inline std::string of(const tomledit::PlainValue& v);
inline std::string of(const tomledit::Table& t);

inline std::string of(const tomledit::InlineTable& t) {
  std::map<std::string, std::string> m;
  for (const auto& e : t.entries()) m[e.key.name()] = of(e.value);
  std::string out = "{";
  for (const auto& [k, v] : m) out += quote(k) + ":" + v + ",";
  return out + "}";
}

inline std::string of(const tomledit::PlainValue& v) {
  using K = tomledit::PlainValue::Kind;
  switch (v.kind()) {
    case K::String: return "s" + quote(*v.as_string());
    case K::Integer: return "i" + std::to_string(*v.as_integer());
    case K::Float: return "f" + float_text(*v.as_float());
    case K::Boolean: return *v.as_boolean() ? "true" : "false";
    case K::Datetime: {
      const auto& d = *v.as_datetime();
      std::string out = "d";
      if (d.date) out += date_text(d.date->year, d.date->month, d.date->day);
      if (d.time) out += "T" + time_text(d.time->hour, d.time->minute, d.time->second, d.time->nanosecond);
      if (d.offset) out += fmt::format("@{}", d.offset->minutes);
      return out;
    }
    case K::Array: {
      std::string out = "[";
      for (const auto& e : *v.as_array()) out += of(e) + ",";
      return out + "]";
    }
    case K::InlineTable: return of(*v.as_inline_table());
  }
  return "?";
}

inline std::string of(const tomledit::Table& t) {
  std::map<std::string, std::string> m;
  for (const auto& e : t) {
    if (const auto* v = e.item.as_value()) {
      m[e.key.name()] = of(*v);
    } else if (const auto* sub = e.item.as_table()) {
      m[e.key.name()] = of(*sub);
    } else if (const auto* arr = e.item.as_array_of_tables()) {
      std::string out = "[";
      for (const auto& el : *arr) out += of(el) + ",";
      m[e.key.name()] = out + "]";
    }
  }
  std::string out = "{";
  for (const auto& [k, v] : m) out += quote(k) + ":" + v + ",";
  return out + "}";
}

// ---- toml++ ----

inline std::string of(const toml::node& n) {
  if (auto s = n.as_string()) return "s" + quote(s->get());
  if (auto i = n.as_integer()) return "i" + std::to_string(i->get());
  if (auto f = n.as_floating_point()) return "f" + float_text(f->get());
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto d = n.as_date()) return "d" + date_text(d->get().year, d->get().month, d->get().day);
  if (auto t = n.as_time()) {
    const auto& x = t->get();
    return "dT" + time_text(x.hour, x.minute, x.second, x.nanosecond);
  }
  if (auto dt = n.as_date_time()) {
    const auto& x = dt->get();
    std::string out = "d" + date_text(x.date.year, x.date.month, x.date.day) + "T" +
                      time_text(x.time.hour, x.time.minute, x.time.second, x.time.nanosecond);
    if (x.offset) out += fmt::format("@{}", x.offset->minutes);
    return out;
  }
  if (auto a = n.as_array()) {
    std::string out = "[";
    for (const auto& e : *a) out += of(e) + ",";
    return out + "]";
  }
  if (auto t = n.as_table()) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : *t) m[std::string(k.str())] = of(v);
    std::string out = "{";
    for (const auto& [k, v] : m) out += quote(k) + ":" + v + ",";
    return out + "}";
  }
  return "?";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace canonical
