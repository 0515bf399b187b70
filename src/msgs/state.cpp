// The message area the caller is in across the call: taken from the user's
// record at log-on, found again by its code when the settings are reloaded,
// and saved at log-off.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "msgs/msgs.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"

namespace kestrove {

namespace {

std::optional<std::pair<size_t, size_t>> find_area_pos(const Config& c, std::string_view code) {
  for (size_t g = 0; g < c.groups.size(); ++g)
    for (size_t a = 0; a < c.groups[g].area.size(); ++a)
      if (codes_equal(c.groups[g].area[a].code, code)) return std::pair{g, a};
  return std::nullopt;
}

std::optional<std::string> area_code_at(const Config& c, size_t group, size_t index) {
  if (group >= c.groups.size() || index >= c.groups[group].area.size()) return std::nullopt;
  return c.groups[group].area[index].code;
}

}  // namespace

MsgReadState& msg_state(Session& s) { return s.state<MsgReadState>(); }

const MsgReadState& msg_state(const Session& s) {
  static const MsgReadState none;
  const MsgReadState* st = s.state_if<MsgReadState>();
  return st ? *st : none;
}

void register_msgs_state(Registry& r) {
  CallStateHooks h;
  // A code that names no area leaves the place as it is.
  h.logged_on = [](Session& s) {
    if (auto pos = find_area_pos(*s.settings, s.user.cur_area)) {
      MsgReadState& st = msg_state(s);
      st.group = pos->first;
      st.area = pos->second;
    }
  };
  // An area gone (or a place out of range) sends the caller to the first.
  h.reloaded = [](Session& s, const Config* before) {
    MsgReadState& st = msg_state(s);
    std::optional<std::string> code = before ? area_code_at(*before, st.group, st.area) : std::nullopt;
    auto pos = code ? find_area_pos(*s.settings, *code) : std::nullopt;
    st.group = pos ? pos->first : 0;
    st.area = pos ? pos->second : 0;
  };
  h.logging_off = [](const Session& s, User& left) {
    const MsgReadState& st = msg_state(s);
    left.cur_area = area_code_at(*s.settings, st.group, st.area).value_or("");
  };
  h.place = [](const Session& s, CallPlace& p) {
    const MsgReadState& st = msg_state(s);
    p.area_group = st.group;
    p.area_index = st.area;
    p.current_msg = st.current ? &*st.current : nullptr;
  };
  h.move = [](Session& s, const CallPlace& p) {
    MsgReadState& st = msg_state(s);
    st.group = p.area_group;
    st.area = p.area_index;
  };
  r.add_call_state(std::move(h));
}

}  // namespace kestrove
