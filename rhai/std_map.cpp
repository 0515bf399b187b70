// The object map package.
#include <cmath>
#include <cstdio>

#include "rhai/stdlib.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

// Write access is kept apart from read access: code that just looks at the map goes through cmap,
// and map is for calls about to change it.
Map& map(Value* v) { return v->map_mut(); }
const Map& cmap(const Value* v) { return v->as_map(); }

// Appends s to out as a quoted JSON string. Quotes, backslashes and control characters are
// escaped; other bytes, including those of multi-byte UTF-8 characters, are copied unchanged.
void json_string(std::string& out, const std::string& s) {
  out += '"';
  // The byte is taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall
  // into the c < 0x20 branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Appends the JSON form of v to out, calling itself for array elements and map values with depth
// one higher. Sharing one out among the calls avoids joining partial strings.
void to_json(std::string& out, const Value& v, CallContext& ctx, int depth) {
  // Bounds the recursion so that deep nesting ends in a script error and does not exhaust the
  // native stack. The outermost value has depth 0, so a value at depth 256 is still accepted.
  if (depth > 256) fail(ErrorKind::DataTooLarge, "to_json: the value is nested too deeply");
  switch (v.type()) {
    case Type::Unit: out += "null"; break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Int: out += std::to_string(v.as_int()); break;
    case Type::Float:
      // JSON has no notation for NaN or infinity, so these are an error and not written out.
      if (!std::isfinite(v.as_float())) fail(ErrorKind::MismatchType, "to_json: " + format_float(v.as_float()) + " is not a JSON number");
      out += format_float(v.as_float());
      break;
    case Type::Char: json_string(out, to_display(v)); break;
    case Type::String: json_string(out, v.as_string()); break;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        to_json(out, e, ctx, depth + 1);
      }
      out += ']';
      break;
    }
    case Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        json_string(out, k);
        out += ':';
        to_json(out, e, ctx, depth + 1);
      }
      out += '}';
      break;
    }
    // The remaining types have no JSON form here, so one such value anywhere inside the map fails
    // the whole conversion.
    default:
      fail(ErrorKind::MismatchType, std::string("to_json: a ") + v.type_name() +
                                        " cannot be written as JSON");
  }
  // Runs after each nested value too, so an oversized result is noticed while it grows, not just
  // at the end.
  ctx.check_string(out.size());
}

}  // namespace

void register_maps(Registry& r) {
  // A missing key gives unit, the same result as a key that holds unit; contains tells the two
  // apart.
  add(r, "get", {kMap, kStr}, [](CallContext&, Args a) {
    const Value* v = cmap(a[0]).find(a[1]->as_string());
    return v ? *v : unit();
  });
  add(r, "set", {kMap, kStr, kAny}, [](CallContext& ctx, Args a) {
    Map& m = map(a[0]);
    m[a[1]->as_string()] = *a[2];
    ctx.check_map(m.size());
    return unit();
  }, true);
  add(r, "len", {kMap}, [](CallContext&, Args a) { return integer(static_cast<INT>(cmap(a[0]).size())); });
  add(r, "is_empty", {kMap}, [](CallContext&, Args a) { return boolean(cmap(a[0]).empty()); });
  add(r, "clear", {kMap}, [](CallContext&, Args a) {
    map(a[0]).clear();
    return unit();
  }, true);
  // Tests for the key through read access first, so a missing key returns unit without asking for
  // write access. take is therefore called just for a key that is present.
  add(r, "remove", {kMap, kStr}, [](CallContext&, Args a) {
    if (!cmap(a[0]).contains(a[1]->as_string())) return unit();
    return map(a[0]).take(a[1]->as_string());
  }, true);
  add(r, "mixin", {kMap, kMap}, [](CallContext& ctx, Args a) {
    // Holds the source in a Value of its own before write access to the target is taken, since a
    // script may pass the same map for both arguments.
    Value other = *a[1];
    Map& m = map(a[0]);
    // Assignment through m[k] overwrites, so the second map wins for keys found in both.
    for (const auto& [k, v] : other.as_map().entries()) m[k] = v;
    ctx.check_map(m.size());
    return unit();
  }, true);
  // Has the same structure as mixin, including the separately held source, but inserts with
  // emplace where mixin assigns.
  add(r, "fill_with", {kMap, kMap}, [](CallContext& ctx, Args a) {
    Value other = *a[1];
    Map& m = map(a[0]);
    for (const auto& [k, v] : other.as_map().entries()) m.emplace(k, v);
    ctx.check_map(m.size());
    return unit();
  }, true);
  add(r, "contains", {kMap, kStr}, [](CallContext&, Args a) {
    return boolean(cmap(a[0]).contains(a[1]->as_string()));
  });
  // Walks the map the same way as values does, so for an unchanged map the entries of both arrays
  // correspond by index.
  add(r, "keys", {kMap}, [](CallContext&, Args a) {
    Array out;
    out.reserve(cmap(a[0]).size());
    for (const auto& [k, v] : cmap(a[0])) out.push_back(Value::string(k));
    return Value::array(std::move(out));
  });
  add(r, "values", {kMap}, [](CallContext&, Args a) {
    Array out;
    out.reserve(cmap(a[0]).size());
    for (const auto& [k, v] : cmap(a[0])) out.push_back(v);
    return Value::array(std::move(out));
  });
  add(r, "to_json", {kMap}, [](CallContext& ctx, Args a) {
    std::string out;
    to_json(out, *a[0], ctx, 0);
    return Value::string(std::move(out));
  });
}

}  // namespace rhai::detail
