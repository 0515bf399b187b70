// The editor's records as JSON: reading bodies strictly (a wrong type or an
// out-of-range number is refused, not coerced), writing with the fields in
// their declared order.
#include <nlohmann/json.hpp>

#include "web/editor/editor.hpp"
#include "base/fsutil.hpp"

namespace kestrove {

namespace {

using nlohmann::json;

// Why a value does not fit, as "field: reason"; the first one counts.
struct Shape {
  std::string error;
  bool bad() const { return !error.empty(); }
  // A misfit is noted and the parser carries on. If the text later turns out not to be JSON at
  // all, read_record can therefore still answer 400 rather than 422.
  void fail(std::string_view field, std::string_view why) {
    if (error.empty()) error = std::string(field) + ": " + std::string(why);
  }
};

// Reads a save request or a grid straight from the parser's events, with
// no document in between: a grid of 132 x 2000 cells is half a million
// numbers, and a document of them costs ten times the parse.
class RecordReader final : public nlohmann::json_sax<json> {
 public:
  // With `save` the body is a SaveReq, else a GridJson.
  RecordReader(SaveReq& out, bool save) : out_(out), save_(save) {}

  Shape shape;
  bool syntax_error = false;
  std::string syntax_text;

  // The events for single values all end in scalar, which decides by the slot whether the kind
  // fits. Binary values do not occur in JSON text and are passed on as Float.
  bool null() override { return scalar(Value::Null, 0, nullptr, false); }
  bool boolean(bool v) override { return scalar(Value::Bool, 0, nullptr, v); }
  // The parser uses this event for integers written with a minus sign. The number itself is
  // dropped, since no field takes one.
  bool number_integer(number_integer_t) override { return scalar(Value::Negative, 0, nullptr, false); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Value::Unsigned, v, nullptr, false); }
  // Besides 1.5 and 1.0, whole numbers too large for 64 bits arrive here, so they are refused as
  // not whole instead of wrapping.
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Float, 0, nullptr, false); }
  bool string(string_t& v) override { return scalar(Value::String, 0, &v, false); }
  bool binary(binary_t&) override { return scalar(Value::Float, 0, nullptr, false); }

  // An object in the wrong place is reported once and then gets a Skip frame, under which
  // everything is Ignored. So {"name":{"cols":-1}} complains about name and not about the number
  // inside. The frame is pushed in every case, so that end_object has its own one to pop.
  bool start_object(std::size_t) override {
    const Slot slot = slot_here();
    if (slot == Slot::SaveBody || slot == Slot::Grid) {
      frames_.push_back({slot == Slot::SaveBody ? Frame::Save : Frame::Grid, {}, 0});
    } else {
      if (slot != Slot::Ignored) shape.fail(slot_name(slot), "not of the right kind");
      frames_.push_back({Frame::Skip, {}, 0});
    }
    return true;
  }
  // The key stays in the frame until the next one arrives, because slot_here, slot_name and
  // mark_seen all read it while the value is handled.
  bool key(string_t& k) override {
    frames_.back().key = k;
    return true;
  }
  // The frame is popped before mark_seen, so the mark lands on the parent: closing the grid sets
  // bit 4 of the save body. A body with name and grid but no format ends with seen at 5, bit 2 is
  // clear, and the error is "format: missing".
  bool end_object() override {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.kind == Frame::Save) {
      for (auto [bit, name] : {std::pair{1u, "name"}, std::pair{2u, "format"}, std::pair{4u, "grid"}})
        if (!(f.seen & bit)) shape.fail(name, "missing");
    } else if (f.kind == Frame::Grid) {
      for (auto [bit, name] : {std::pair{1u, "cols"}, std::pair{2u, "rows"}, std::pair{4u, "ch"}, std::pair{8u, "at"}})
        if (!(f.seen & bit)) shape.fail(name, "missing");
    }
    mark_seen();
    return true;
  }
  bool start_array(std::size_t) override {
    const Slot slot = slot_here();
    if (slot == Slot::Ch || slot == Slot::At) {
      auto& v = slot == Slot::Ch ? out_.grid.ch : out_.grid.at;
      // Cleared so that a repeated key starts over instead of appending to the earlier cells.
      v.clear();
      frames_.push_back({slot == Slot::Ch ? Frame::Ch : Frame::At, {}, 0});
    } else if (slot == Slot::End) {
      frames_.push_back({Frame::End, {}, 0});
    } else {
      if (slot != Slot::Ignored) shape.fail(slot_name(slot), "not of the right kind");
      frames_.push_back({Frame::Skip, {}, 0});
    }
    return true;
  }
  bool end_array() override {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.kind == Frame::End) {
      // Here seen is the number of items met, so one or three numbers are refused just as an empty
      // array is.
      if (f.seen != 2) shape.fail("end", "not two numbers or null");
      else out_.grid.end = std::pair<uint64_t, uint64_t>(end_[0], end_[1]);
    }
    mark_seen();
    return true;
  }
  // Returning false stops the parser. The message is kept for the 400 answer.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error = true;
    syntax_text = e.what();
    return false;
  }

 private:
  enum class Value { Null, Bool, Negative, Unsigned, Float, String };
  // GName, GDir and GFormat are the grid's own keys, kept apart from Name and Format, which belong
  // to the save body around it.
  enum class Slot { SaveBody, Grid, Name, Format, Sauce, Cols, Rows, Ch, At, Byte, Cls, Ice, End, EndItem,
                    Title, Author, Group, GName, GDir, GFormat, Ignored };
  struct Frame {
    enum Kind { Save, Grid, Ch, At, End, Skip } kind;
    std::string key;
    unsigned seen;  // objects: the required keys met; the end array: its length
  };

  // What the next value is for.
  Slot slot_here() const {
    // With no frame open the next value is the body itself. Otherwise the innermost frame and its
    // current key decide, and an unknown key gives Ignored, so extra fields are accepted and
    // dropped.
    if (frames_.empty()) return save_ ? Slot::SaveBody : Slot::Grid;
    const Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Save:
        if (f.key == "name") return Slot::Name;
        if (f.key == "format") return Slot::Format;
        if (f.key == "sauce") return Slot::Sauce;
        if (f.key == "grid") return Slot::Grid;
        return Slot::Ignored;
      case Frame::Grid:
        if (f.key == "cols") return Slot::Cols;
        if (f.key == "rows") return Slot::Rows;
        if (f.key == "ch") return Slot::Ch;
        if (f.key == "at") return Slot::At;
        if (f.key == "cls") return Slot::Cls;
        if (f.key == "ice") return Slot::Ice;
        if (f.key == "end") return Slot::End;
        if (f.key == "title") return Slot::Title;
        if (f.key == "author") return Slot::Author;
        if (f.key == "group") return Slot::Group;
        if (f.key == "name") return Slot::GName;
        if (f.key == "dir") return Slot::GDir;
        if (f.key == "format") return Slot::GFormat;
        return Slot::Ignored;
      case Frame::Ch:
      case Frame::At: return Slot::Byte;
      case Frame::End: return Slot::EndItem;
      case Frame::Skip: return Slot::Ignored;
    }
    return Slot::Ignored;
  }

  // Call this before pushing a frame for the value, since it names the slot from the innermost
  // open one. The result can point into that frame's key, and fail copies it at once.
  std::string_view slot_name(Slot s) const {
    switch (s) {
      case Slot::SaveBody:
      case Slot::Grid: return frames_.empty() ? "body" : "grid";
      case Slot::Byte: return frames_.back().kind == Frame::Ch ? "ch" : "at";
      case Slot::EndItem: return "end";
      default: return frames_.back().key;
    }
  }

  // A required key of the object being read has had its value.
  void mark_seen() {
    // Empty once the outermost object or array has closed. The bits record that a required key was
    // present, not that its value was good: a wrong type has already been reported by then.
    // Optional keys leave no mark.
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.kind == Frame::Save) {
      if (f.key == "name") f.seen |= 1;
      else if (f.key == "format") f.seen |= 2;
      else if (f.key == "grid") f.seen |= 4;
    } else if (f.kind == Frame::Grid) {
      if (f.key == "cols") f.seen |= 1;
      else if (f.key == "rows") f.seen |= 2;
      else if (f.key == "ch") f.seen |= 4;
      else if (f.key == "at") f.seen |= 8;
    }
  }

  // The helpers below store the value when its kind fits and otherwise report it, leaving the
  // field as it was.
  bool scalar(Value kind, uint64_t n, string_t* text, bool flag) {
    const Slot slot = slot_here();
    GridJson& g = out_.grid;
    auto want_text = [&](std::string& into) {
      if (kind == Value::String) into = std::move(*text);
      else shape.fail(slot_name(slot), "not a text");
    };
    auto want_bool = [&](bool& into) {
      if (kind == Value::Bool) into = flag;
      else shape.fail(slot_name(slot), "not true or false");
    };
    // No upper limit is applied here. Very large sizes are held down later, in submitted_grid.
    auto want_unsigned = [&](uint64_t& into) {
      if (kind == Value::Unsigned) into = n;
      else if (kind == Value::Negative) shape.fail(slot_name(slot), "a negative number");
      else shape.fail(slot_name(slot), "not a whole number");
    };
    switch (slot) {
      // Reached when a plain value stands where an object belongs: a body of just 5 gives "body:
      // not an object".
      case Slot::SaveBody:
      case Slot::Grid: shape.fail(slot_name(slot), "not an object"); break;
      case Slot::Name: want_text(out_.name); break;
      case Slot::Format: want_text(out_.format); break;
      case Slot::Sauce: want_bool(out_.sauce); break;
      case Slot::Cols: want_unsigned(g.cols); break;
      case Slot::Rows: want_unsigned(g.rows); break;
      case Slot::Ch:
      case Slot::At: shape.fail(slot_name(slot), "not an array"); break;
      // 255 is stored and 256 is "a value above 255", while -1, 2.5 and a string get the first
      // message. The check comes before the cast to uint8_t, which would turn 256 into 0.
      case Slot::Byte:
        if (kind != Value::Unsigned) shape.fail(slot_name(slot), "a value that is not a whole number from 0 to 255");
        else if (n > 255) shape.fail(slot_name(slot), "a value above 255");
        else (frames_.back().kind == Frame::Ch ? g.ch : g.at).push_back(uint8_t(n));
        break;
      case Slot::Cls: want_bool(g.cls); break;
      case Slot::Ice: want_bool(g.ice); break;
      // Null is accepted and stores nothing. A pair of numbers comes through start_array instead.
      case Slot::End:
        if (kind != Value::Null) shape.fail("end", "not two numbers or null");
        break;
      // Items past the second are counted but not stored, which keeps end_ within its two places
      // and lets end_array see the wrong length. A bad item is reported and still counted.
      case Slot::EndItem: {
        Frame& f = frames_.back();
        uint64_t v = 0;
        want_unsigned(v);
        if (f.seen < 2) end_[f.seen] = v;
        ++f.seen;
        return true;  // the array's length, not a key
      }
      case Slot::Title: want_text(g.title); break;
      case Slot::Author: want_text(g.author); break;
      case Slot::Group: want_text(g.group); break;
      case Slot::GName: want_text(g.name); break;
      case Slot::GDir: want_text(g.dir); break;
      case Slot::GFormat: want_text(g.format); break;
      case Slot::Ignored: break;
    }
    // Cells are left out because mark_seen does nothing inside ch and at, and it would be called
    // once for each cell.
    if (slot != Slot::Byte) mark_seen();
    return true;
  }

  // The caller's record, which must outlive the reader. When a bare grid is read, only its grid
  // member is filled.
  SaveReq& out_;
  bool save_;
  std::vector<Frame> frames_;
  uint64_t end_[2] = {0, 0};
};

// The body's type checked, then read in one pass: 415, 400 or 422 as the
// refusal, else the record.
bool read_record(const HttpRequest& req, SaveReq& out, bool save, HttpResponse& refusal) {
  // "application/json; charset=utf-8" is cut at the semicolon, and types such as
  // "application/problem+json" pass by their suffix. A missing header leaves the type empty and so
  // gives 415.
  auto ct = req.headers.get("content-type");
  std::string_view type = ct ? ct->substr(0, ct->find(';')) : std::string_view();
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  const bool is_json = ascii_iequals(type, "application/json") ||
                       (type.size() > 5 && ascii_iequals(type.substr(type.size() - 5), "+json") &&
                        ascii_iequals(type.substr(0, std::min<size_t>(12, type.size())), "application/"));
  if (!is_json) {
    refusal = http_text(415, "Expected request with `Content-Type: application/json`");
    return false;
  }
  RecordReader reader(out, save);
  // The return value is not needed, as the reader keeps the outcome. Syntax is checked before
  // shape, because a body that broke off would otherwise be blamed for a missing field. On a
  // refusal the record may be partly filled, so callers use it only when this returns true.
  json::sax_parse(req.body, &reader);
  if (reader.syntax_error) {
    refusal = http_text(400, "Failed to parse the request body as JSON: " + reader.syntax_text);
    return false;
  }
  if (reader.shape.bad()) {
    refusal = http_text(422, "The request body does not fit: " + reader.shape.error);
    return false;
  }
  return true;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD.
void put_text(std::string& out, std::string_view text) {
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The digits are written by hand because a large grid has very many of them. A byte has at most
// three, so buf is large enough: 205 gives 2, then 20 % 10 = 0, then 5, while 7 skips both tests
// and gives one digit.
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
  JsonRead<GridJson> out;
  // The reader fills a SaveReq in both modes, so a bare grid is read into one and then moved out.
  // On failure value stays empty and refusal holds the answer.
  SaveReq holder;
  if (read_record(req, holder, false, out.refusal)) out.value = std::move(holder.grid);
  return out;
}

JsonRead<SaveReq> read_save_req(const HttpRequest& req) {
  JsonRead<SaveReq> out;
  SaveReq r;
  if (read_record(req, r, true, out.refusal)) out.value = std::move(r);
  return out;
}

// Built as text because the library's default object sorts its keys, which would lose the declared
// order.
std::string grid_json_text(const GridJson& g) {
  std::string out;
  // A cell takes at most four characters, three digits and a comma. The rest is an estimate, and
  // the string grows if escapes in the texts need more.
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
  // The order of this table is the order in the output, so a new text field belongs at the place
  // where GridJson declares it.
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

// Both texts go through put_text, so quotes or bad UTF-8 in a message or a file name still give
// valid JSON.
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
      // A row shorter than the width is filled up with default cells and a longer one is cut, so
      // ch and at hold exactly cols x rows entries and the cell at (c, r) is at r * cols + c. With
      // 80 columns, a row of 3 cells gets 77 default ones.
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
  // The limit is 1048576. Where size_t has 32 bits, 4294967376 rows would otherwise turn into 80.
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
  // Taken from the request and not from the grid's own format field, which is not used here, and
  // neither are the grid's name and dir.
  s.format = req.format;
  s.sauce = req.sauce;
  return s;
}

}  // namespace kestrove
