// Writing a document out: header tables by position, each with its key-value
// lines in the order they were written, every part with its own text where it
// has one and the default form where it has none.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tomledit/document.hpp"

namespace tomledit {

namespace {

std::string float_text(double d) {
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string lead_text(const std::optional<DottedLead>& lead, const std::vector<const Key*>& ancestors) {
  if (lead && lead->names.size() == ancestors.size()) {
    bool same = true;
    for (size_t i = 0; i < ancestors.size() && same; ++i) same = lead->names[i] == ancestors[i]->name();
    if (same) return lead->text;
  }
  std::string out;
  for (const Key* k : ancestors) out += k->repr() + ".";
  return out;
}

// Lines of one table in written order: lines without a place follow the line
// before them.
template <class Line>
void order_lines(std::vector<Line>& lines) {
  int64_t last = -1;
  for (auto& l : lines) {
    if (l.entry_seq) last = *l.entry_seq;
    l.order = last;
  }
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.order < b.order; });
}

struct InlineLine {
  std::vector<const Key*> ancestors;
  const InlineEntry* entry;
  std::optional<int64_t> entry_seq;
  int64_t order = 0;
};

void collect_inline(const InlineTable& t, std::vector<const Key*>& ancestors, std::vector<InlineLine>& out) {
  for (const auto& e : t.entries()) {
    const InlineTable* sub = e.value.as_inline_table();
    if (sub && sub->is_dotted()) {
      ancestors.push_back(&e.key);
      collect_inline(*sub, ancestors, out);
      ancestors.pop_back();
    } else {
      out.push_back(InlineLine{ancestors, &e, e.seq});
    }
  }
}

std::string inline_repr(const InlineTable& t) {
  std::vector<InlineLine> lines;
  std::vector<const Key*> ancestors;
  collect_inline(t, ancestors, lines);
  if (lines.empty()) return "{" + t.preamble() + "}";
  order_lines(lines);
  std::string out = "{";
  for (size_t i = 0; i < lines.size(); ++i) {
    const InlineEntry& e = *lines[i].entry;
    if (i) out += ',';
    out += e.key.decor().prefix.value_or(" ");
    out += lead_text(e.lead, lines[i].ancestors);
    out += e.key.repr();
    out += e.key.decor().suffix.value_or(" ");
    out += '=';
    out += e.value.decor().prefix.value_or(" ");
    out += e.value.repr();
    out += e.value.decor().suffix.value_or(i + 1 == lines.size() ? " " : "");
  }
  out += '}';
  return out;
}

std::string array_repr(const Array& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.size(); ++i) {
    const PlainValue& v = a[i];
    if (i) out += ',';
    out += v.decor().prefix.value_or(i == 0 ? "" : " ");
    out += v.repr();
    out += v.decor().suffix.value_or("");
  }
  if (a.trailing_comma() && !a.empty()) out += ',';
  out += a.trailing();
  out += ']';
  return out;
}

// Output that puts a line end in front of anything written after a last
// line that had none.
class Writer {
 public:
  explicit Writer(const std::string& newline) : nl_(newline) {}
  void put(std::string_view s) {
    if (s.empty()) return;
    if (owe_newline_) {
      out_ += nl_;
      owe_newline_ = false;
    }
    out_ += s;
  }
  void end_line(const std::optional<std::string>& end) {
    if (!end) {
      put(nl_);
    } else if (end->empty()) {
      owe_newline_ = true;
    } else {
      put(*end);
    }
  }
  const std::string& newline() const { return nl_; }
  std::string take() { return std::move(out_); }

 private:
  const std::string& nl_;
  std::string out_;
  bool owe_newline_ = false;
};

struct BodyLine {
  std::vector<const Key*> ancestors;
  const TableEntry* entry;
  std::optional<int64_t> entry_seq;
  int64_t order = 0;
};

void collect_body(const Table& t, std::vector<const Key*>& ancestors, std::vector<BodyLine>& out) {
  for (const auto& e : t.entries()) {
    if (e.item.is_value()) {
      out.push_back(BodyLine{ancestors, &e, e.seq});
    } else if (const Table* sub = e.item.as_table(); sub && sub->is_dotted()) {
      ancestors.push_back(&e.key);
      collect_body(*sub, ancestors, out);
      ancestors.pop_back();
    }
  }
}

struct HeaderRef {
  const Table* table;
  std::vector<const Key*> path;
  bool array;
  size_t order;
};

void collect_headers(const Table& t, std::vector<const Key*>& path, bool array, size_t& last,
                     std::vector<HeaderRef>& out) {
  if (!t.is_dotted()) {
    if (t.position()) last = *t.position();
    out.push_back(HeaderRef{&t, path, array, last});
  }
  for (const auto& e : t.entries()) {
    if (const Table* sub = e.item.as_table()) {
      path.push_back(&e.key);
      collect_headers(*sub, path, false, last, out);
      path.pop_back();
    } else if (const ArrayOfTables* arr = e.item.as_array_of_tables()) {
      path.push_back(&e.key);
      for (const Table& el : *arr) collect_headers(el, path, true, last, out);
      path.pop_back();
    }
  }
}

std::string header_text(const Table& t, const std::vector<const Key*>& path) {
  if (const auto& h = t.header_text(); h && h->names.size() == path.size()) {
    bool same = true;
    for (size_t i = 0; i < path.size() && same; ++i) same = h->names[i] == path[i]->name();
    if (same) return h->text;
  }
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + path[i]->repr();
  return out;
}

void write_table(Writer& w, const HeaderRef& h, bool& first) {
  std::vector<BodyLine> lines;
  std::vector<const Key*> ancestors;
  collect_body(*h.table, ancestors, lines);
  order_lines(lines);
  const Table& t = *h.table;
  if (!h.path.empty() && (h.array || !(t.is_implicit() && lines.empty()))) {
    w.put(t.decor().prefix ? *t.decor().prefix : first ? std::string() : w.newline());
    w.put(h.array ? "[[" : "[");
    w.put(header_text(t, h.path));
    w.put(h.array ? "]]" : "]");
    w.put(t.decor().suffix.value_or(""));
    w.end_line(t.header_line_end());
    first = false;
  }
  for (const BodyLine& l : lines) {
    const TableEntry& e = *l.entry;
    const PlainValue& v = *e.item.as_value();
    w.put(e.key.decor().prefix.value_or(""));
    w.put(lead_text(e.lead, l.ancestors));
    w.put(e.key.repr());
    w.put(e.key.decor().suffix.value_or(" "));
    w.put("=");
    w.put(v.decor().prefix.value_or(" "));
    w.put(v.repr());
    w.put(v.decor().suffix.value_or(""));
    w.end_line(e.line_end);
    first = false;
  }
}

}  // namespace

std::string PlainValue::repr() const {
  if (repr_) return *repr_;
  switch (kind()) {
    case Kind::String: return basic_string_repr(std::get<std::string>(v_));
    case Kind::Integer: return std::to_string(std::get<int64_t>(v_));
    case Kind::Float: return float_text(std::get<double>(v_));
    case Kind::Boolean: return std::get<bool>(v_) ? "true" : "false";
    case Kind::Datetime: return std::get<Datetime>(v_).to_string();
    case Kind::Array: return array_repr(*std::get<Box<Array>>(v_));
    case Kind::InlineTable: return inline_repr(*std::get<Box<InlineTable>>(v_));
  }
  return {};
}

std::string Document::render() const {
  Writer w(newline_);
  if (bom_) w.put("\xEF\xBB\xBF");
  w.put(leading_);
  std::vector<HeaderRef> headers;
  std::vector<const Key*> path;
  size_t last = 0;
  collect_headers(root_, path, false, last, headers);
  // The top table's lines always come first: a line written under another
  // header would belong to that table.
  std::stable_sort(headers.begin() + 1, headers.end(),
                   [](const HeaderRef& a, const HeaderRef& b) { return a.order < b.order; });
  bool first = true;
  for (const HeaderRef& h : headers) write_table(w, h, first);
  w.put(trailing_);
  return w.take();
}

}  // namespace tomledit
