// Menu scripts: Rhai scripts of the menus folder run for one caller.
//
// A script runs on the blocking pool with its own engine; it reaches the
// caller only through thirteen functions (show, print, println, cls, pause,
// getkey, getstr, password, yes_no, run, user, is_sysop, log). Each of them
// sends a ScriptRequest to the caller's session task and blocks the script
// thread until the session task answers, so only the session task ever
// touches the terminal, the session and the database. A script that has lost
// its caller gets the run-time error "caller gone" from every call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "config/config.hpp"
#include "term/term.hpp"

namespace rhai {
class Engine;
}

namespace kestrove {

struct Session;

// What a script function asks of the session task.
struct ScriptRequest {
  struct Show {
    std::string name;  // a screen name such as "menu/example"
  };
  struct Print {
    std::string text;
  };
  struct Cls {};
  struct Pause {};
  struct GetKey {};
  struct GetStr {
    size_t max = 1;  // 1 to 255 characters
    bool hidden = false;
  };
  struct YesNo {
    std::string prompt;
    bool dflt = false;
  };
  struct Run {
    std::string action;
  };
  struct UserField {
    std::string field;
  };
  struct Log {
    std::string text;
  };
  std::variant<Show, Print, Cls, Pause, GetKey, GetStr, YesNo, Run, UserField, Log> v;
};

// The session task's answer. Gone: it serves no more requests of this run.
struct ScriptReply {
  struct Text {
    std::string text;
  };
  struct Bool {
    bool value = false;
  };
  struct Unit {};
  struct Gone {};
  std::variant<Text, Bool, Unit, Gone> v;
};

namespace detail {
// One reply on its way from the session task to a waiting script thread.
struct ScriptReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<ScriptReply> reply;
  bool closed = false;  // answered, or the answering side is gone
};
}  // namespace detail

// The session task's end of one reply. Dropping it unanswered wakes the
// script thread as well (it then fails with "caller gone").
class ScriptReplySender {
 public:
  explicit ScriptReplySender(std::shared_ptr<detail::ScriptReplySlot> slot)
      : slot_(std::move(slot)) {}
  ScriptReplySender(ScriptReplySender&&) noexcept = default;
  ScriptReplySender& operator=(ScriptReplySender&& o) noexcept;
  ScriptReplySender(const ScriptReplySender&) = delete;
  ScriptReplySender& operator=(const ScriptReplySender&) = delete;
  ~ScriptReplySender() { close(); }

  // Delivers the reply (only the first one counts).
  void send(ScriptReply reply);

 private:
  void close();
  std::shared_ptr<detail::ScriptReplySlot> slot_;
};

// A request on the request channel, with where its answer goes.
struct ScriptCall {
  ScriptRequest request;
  ScriptReplySender reply;
};

// The engine for one run: the standard packages, `import` of .rhai files of
// `modules` (the menus folder), expressions nested at most 64 deep, the
// cancel flag, and the thirteen functions, each holding its own copy of the
// request sender. Dropping the engine closes the request channel.
std::unique_ptr<rhai::Engine> new_script_engine(Sender<ScriptCall> tx,
                                                const std::filesystem::path& modules,
                                                std::shared_ptr<const std::atomic<bool>> cancel);

// The bridge every script function uses, on the script thread: sends the
// request and waits for the answer. Throws the engine's run-time error
// "caller gone" when the request cannot be sent, the answer is Gone, or the
// answer was dropped.
ScriptReply script_call_session(const Sender<ScriptCall>& tx, ScriptRequest request);

// The text getkey gives for a key: "ENTER", "PGDN", "CTRL-B", a character in
// upper case ("SS" for "ß")...
std::string script_key_name(const Key& key);

// Runs the script menus/NAME.rhai for the caller: true to go on, false when
// the call is to end (the script's `run` gave false), or the error that ends
// the call (hang-up, idle, out of time, put off, the error of an action run
// by the script). A script that does not compile or fails shows "The NAME
// menu has a problem: ..." and gives true.
boost::asio::awaitable<bool> run_script(Session& s, std::string name);

// The same for callers that need only success or failure (the main menu's
// main.rhai, a logon step, a door). When the script ended the call, the
// session's `logging_off` is set, so the menu loop or logon sequence around
// it ends the call too.
boost::asio::awaitable<void> run_script_boxed(Session& s, std::string name);

// Menu scripts may run inside one another (a script's `run` opening another
// script) this many deep for one caller; each holds a blocking-pool thread.
inline constexpr unsigned kMaxScriptDepth = 32;

}  // namespace kestrove
