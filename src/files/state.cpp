// The file area the caller is in across the call: taken from the user's
// record at log-on, found again by its code when the settings are reloaded,
// and saved at log-off.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files/files.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"

namespace kestrove {

namespace {

std::optional<size_t> find_file_area(const Config& c, std::string_view code) {
  for (size_t i = 0; i < c.file_areas.size(); ++i)
    if (codes_equal(c.file_areas[i].code, code)) return i;
  return std::nullopt;
}

std::optional<std::string> file_area_code_at(const Config& c, size_t index) {
  if (index >= c.file_areas.size()) return std::nullopt;
  return c.file_areas[index].code;
}

}  // namespace

FileAreaState& file_state(Session& s) { return s.state<FileAreaState>(); }

const FileAreaState& file_state(const Session& s) {
  static const FileAreaState none;
  const FileAreaState* st = s.state_if<FileAreaState>();
  return st ? *st : none;
}

void register_files_state(Registry& r) {
  CallStateHooks h;
  // A code that names no area leaves the place as it is.
  h.logged_on = [](Session& s) {
    if (auto i = find_file_area(*s.settings, s.user.cur_file_area)) file_state(s).area = *i;
  };
  // An area gone (or a place out of range) sends the caller to the first.
  h.reloaded = [](Session& s, const Config* before) {
    FileAreaState& st = file_state(s);
    std::optional<std::string> code = before ? file_area_code_at(*before, st.area) : std::nullopt;
    st.area = (code ? find_file_area(*s.settings, *code) : std::nullopt).value_or(0);
  };
  h.logging_off = [](const Session& s, User& left) {
    left.cur_file_area = file_area_code_at(*s.settings, file_state(s).area).value_or("");
  };
  h.place = [](const Session& s, CallPlace& p) { p.file_area_index = file_state(s).area; };
  r.add_call_state(std::move(h));
}

}  // namespace kestrove
