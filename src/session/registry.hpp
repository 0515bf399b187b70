// The feature registry: what each feature module offers the session and the
// shell, filled in once at start (cli/features.cpp) and read-only after. The
// dispatcher, the logon steps, the @-codes, the door runner and the server's
// task list look things up here by name, so a feature joins the program by
// registering itself, never by editing the session or the shell. Whatever is
// not registered is simply not there: an unknown action, a logon step
// passed over, an @-code shown as typed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "server/run.hpp"

namespace kestrove {

struct Session;

// One action handed to the dispatcher: the whole text as given and what
// follows its first ":" (possibly empty).
struct ActionCall {
  Session& s;
  std::string_view action;
  std::string_view arg;
};

// True to go on, false to end the call; an Error ends it too.
using ActionFn = std::function<boost::asio::awaitable<bool>(ActionCall&)>;
// A logon step with the text after its ":" (empty when none).
using LogonStepFn = std::function<boost::asio::awaitable<void>(Session&, std::string)>;
// An @-code's value for the caller, given the code's argument (upper case,
// empty when none); none leaves the code as typed.
using AtCodeFn = std::function<std::optional<std::string>(const Session&, std::string_view)>;
// A built-in door kind ("script" of builtin = "script:NAME") given the text
// after its ":".
using BuiltinDoorFn = std::function<boost::asio::awaitable<void>(Session&, std::string)>;
// Runs one door of any kind (the door module's runner).
using DoorRunFn = std::function<boost::asio::awaitable<void>(Session&, Door)>;
// The door with that code the caller may use, or none.
using DoorFindFn = std::function<std::optional<Door>(Session&, std::string_view)>;
// Opens a door section; false when there is none or it is not open to the
// caller.
using DoorSectionFn = std::function<boost::asio::awaitable<bool>(Session&, std::string)>;
// A program that takes only the session.
using SessionFn = std::function<boost::asio::awaitable<void>(Session&)>;

class Db;
struct Msg;
struct User;
struct Server;

// The message module's screens, for tools of other features (the sysop's
// message tools): a message's header, moving a message to an area the sysop
// picks, and the message editor (to, subject, area title; none when given
// up).
struct MsgServices {
  std::function<boost::asio::awaitable<void>(Session&, const Msg&)> show_header;
  std::function<boost::asio::awaitable<void>(Session&, Msg)> move;
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      Session&, std::string to, std::string subject, std::string area)>
      edit_body;
};

// Where the caller is in the features that keep a place: the message area
// (group, area in it), the file area, the message being read and the door
// section text of the last door menu. The screens' built-in codes and the
// built-in main menu see it; each part lives in its feature's own state.
struct CallPlace {
  size_t area_group = 0;
  size_t area_index = 0;
  size_t file_area_index = 0;
  const Msg* current_msg = nullptr;  // points into the feature's state
  std::string_view door_menu_text;
};

// A feature's part in the points of the call the session owns, for the
// state it keeps on the session; each may be empty.
struct CallStateHooks {
  // After log-on: the places saved in the user's record.
  std::function<void(Session&)> logged_on;
  // The settings were reloaded; `before` (null when none) is what the
  // state was kept for: the same places by code.
  std::function<void(Session&, const Config* before)> reloaded;
  // At log-off: the places into the record that is saved.
  std::function<void(const Session&, User& left)> logging_off;
  // Its part of the caller's place.
  std::function<void(const Session&, CallPlace&)> place;
  // Takes its part of a place the built-in main menu chose.
  std::function<void(Session&, const CallPlace&)> move;
};

// The user editor's tools that the sysop menu opens: the full-screen editor,
// the line-mode record screen (for a terminal that cannot show the editor)
// and the list of inactive users.
struct UserTools {
  SessionFn editor;
  SessionFn record_screen;
  SessionFn inactive_users;
};

class Registry {
 public:
  // Each registration fails (Error) when its name is taken already or could
  // never be looked up, so two features cannot silently shadow each other.
  // A registered function is called through the registry itself, so a
  // coroutine lambda may keep its captures there: they last as long as it.

  // A dispatcher keyword (3 to 11 characters, lower-case ASCII letters) for
  // menus, scripts and the built-in main menu.
  void add_action(std::string keyword, ActionFn run);
  // A logon step name of [bbs] logon ("mail" of "mail", "door" of "door:X").
  void add_logon_step(std::string name, LogonStepFn run);
  // An @-code name (upper case) that screens, prompts and scripts may show;
  // asked after the built-in codes, which keep their meaning.
  void add_at_code(std::string name, AtCodeFn value);
  // A kind of built-in door; run only after the door's own refusals.
  void add_builtin_door(std::string kind, BuiltinDoorFn run);
  // A hot key of the built-in main menu for a program with no keyword; keys
  // the menu uses itself stay its own.
  void add_menu_key(char32_t key, SessionFn run);
  // The main menu the caller spends the call in after the logon steps.
  void set_main_menu(SessionFn run);
  // The door module: its runner for every door (in place of the built-in
  // kinds alone), the lookup of a door asked for at connect time (rlogin
  // "xtrn=CODE"), and opening a door section from a menu.
  void set_door_runner(DoorRunFn run);
  void set_door_finder(DoorFindFn find);
  void set_door_sections(DoorSectionFn open);
  // A listener of the server, started after those registered before it
  // (telnet, rlogin, ssh, then web, ftp ...).
  void add_listener(ListenerEntry listener);
  // The event scheduler: takes the event queue. Without one the queue is
  // held open and its jobs are dropped.
  void set_scheduler(SchedulerFn run);
  // A feature's hooks for its per-call state, called in the order added.
  void add_call_state(CallStateHooks hooks);
  // The message module's services for other features.
  void set_msg_services(MsgServices ops);
  // The user editor's tools for the sysop menu.
  void set_user_tools(UserTools tools);
  // Work done once at start, before the listeners, after those registered
  // before it.
  void add_start_sweep(StartSweepFn sweep);

  // Lookups; null when nothing is registered under the name.
  const ActionFn* action(std::string_view keyword) const;
  const LogonStepFn* logon_step(std::string_view name) const;
  const AtCodeFn* at_code(std::string_view name) const;
  const BuiltinDoorFn* builtin_door(std::string_view kind) const;
  const SessionFn* menu_key(char32_t key) const;
  const SessionFn* main_menu() const { return main_menu_ ? &main_menu_ : nullptr; }
  const DoorRunFn* door_runner() const { return door_runner_ ? &door_runner_ : nullptr; }
  const DoorFindFn* door_finder() const { return door_finder_ ? &door_finder_ : nullptr; }
  const DoorSectionFn* door_sections() const { return door_sections_ ? &door_sections_ : nullptr; }
  const std::vector<ListenerEntry>& listeners() const { return listeners_; }
  const SchedulerFn* scheduler() const { return scheduler_ ? &scheduler_ : nullptr; }
  const std::vector<CallStateHooks>& call_states() const { return call_states_; }
  const MsgServices* msg_services() const { return msg_services_.show_header ? &msg_services_ : nullptr; }
  const UserTools* user_tools() const { return user_tools_.editor ? &user_tools_ : nullptr; }
  const std::vector<StartSweepFn>& start_sweeps() const { return start_sweeps_; }

 private:
  std::map<std::string, ActionFn, std::less<>> actions_;
  std::map<std::string, LogonStepFn, std::less<>> logon_steps_;
  std::map<std::string, AtCodeFn, std::less<>> at_codes_;
  std::map<std::string, BuiltinDoorFn, std::less<>> builtin_doors_;
  std::map<char32_t, SessionFn> menu_keys_;
  SessionFn main_menu_;
  DoorRunFn door_runner_;
  DoorFindFn door_finder_;
  DoorSectionFn door_sections_;
  std::vector<ListenerEntry> listeners_;
  SchedulerFn scheduler_;
  std::vector<CallStateHooks> call_states_;
  MsgServices msg_services_;
  UserTools user_tools_;
  std::vector<StartSweepFn> start_sweeps_;
};

// What the server's top-level task starts: the registered listeners in
// order, the scheduler (the queue holder when none is registered), the start
// sweeps, and the registry for the server's sessions.
ServerTasks server_tasks(std::shared_ptr<const Registry> r);

// The registry the session looks things up in: its own, else an empty one.
const Registry& session_registry(const Session& s);

// The session module's own registrations: the "screen" and "screen-nopause"
// logon steps, the "door" logon step, and the "avatar" action.
void register_session(Registry& r);

// Adapters for registering plain feature functions as actions.
//
// Runs F(session, args...) and goes on.
template <auto F, auto... Args>
boost::asio::awaitable<bool> action_of(ActionCall& c) {
  co_await F(c.s, Args...);
  co_return true;
}
// Runs F(session, args...) as a logon step that takes no argument.
template <auto F, auto... Args>
boost::asio::awaitable<void> logon_step_of(Session& s, std::string) {
  co_await F(s, Args...);
}

}  // namespace kestrove
