// The handler of one SSH connection: who may come in, what the pty says
// about the terminal, and the shell that starts the caller session.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "db/records.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "rules/login/login.hpp"
#include "server/filter.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "textkit/line.hpp"
#include "net/ssh.hpp"
#include "server/server.hpp"
#include "term/term.hpp"

namespace kestrove {

namespace {

// The process log of the connection modules.
constexpr auto handler_log = &module_logger<"kestrove::net">;

// Longest terminal name kept; real ones are a few letters.
constexpr size_t kMaxTermName = 64;

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_signup_name(std::string_view user) {
  return user.size() == 3 && (user[0] | 0x20) == 'n' && (user[1] | 0x20) == 'e' &&
         (user[2] | 0x20) == 'w';
}

SshAuthGate::SshAuthGate(const SshLimits& limits)
    : delay_(limits.rejection_delay), limit_(limits.max_auth_requests) {}

bool SshAuthGate::arrive(Clock::steady_point now) {
  ++requests_;
  // The first request is normally the client's "none" probe: no waiting.
  due_ = requests_ == 1 ? now : now + delay_;
  return requests_ <= limit_;
}

Utf8Choice ssh_charset_hint(std::string_view t) {
  bool cp437 = t.find("syncterm") != std::string_view::npos ||
               t.find("ansi-bbs") != std::string_view::npos ||
               t.find("pcansi") != std::string_view::npos || t == "ansi";
  return cp437 ? Utf8Choice::No : Utf8Choice::Yes;
}

SshHandler::SshHandler(std::shared_ptr<Server> s, std::optional<SocketAddr> p, SshSessionStarter start)
    : peer(p.value_or(SocketAddr{"0.0.0.0", 0})),
      server(std::move(s)),
      window(std::make_shared<WindowSlot>()),
      term_type(std::make_shared<TermTypeSlot>("xterm")),
      start_(std::move(start)),
      connected_at_(clock().now_steady()) {}

SshHandler::~SshHandler() { end_of_input(); }

SshHandler::Auth SshHandler::auth_none(std::string_view user) {
  return is_signup_name(user) ? Auth::Accept : Auth::Refuse;
}

SshHandler::Auth SshHandler::auth_password(std::string_view user, std::string_view pw) {
  if (is_signup_name(user)) return Auth::Accept;
  std::optional<User> u;
  try {
    u = find_user(server->db, user);
  } catch (const std::exception& e) {
    handler_log()->warn("ssh: looking up a user for {}: {}", peer.ip, e.what());
    return Auth::Fail;
  }
  if (!u || u->deleted) {
    unknown_name = outside_text(user, textkit::kUserNameChars);
    return Auth::Accept;
  }
  LoginPlace place;
  place.db = server->db;
  place.filter = &server->filter;
  place.settings = current_config(*server);
  place.addr = peer.ip;
  // The connection's own gate makes a refused client wait.
  place.failure_wait = std::chrono::milliseconds(0);
  LoginClaim claim;
  claim.name = std::string(user);
  claim.password = std::string(pw);
  // This thread runs no loop: the rule runs on one of its own here.
  LoginOutcome out = log_in_waiting(std::move(place), std::move(claim));
  switch (out.verdict) {
    case LoginVerdict::Passed:
      user_id = out.user->id;
      password = std::string(pw);
      return Auth::Accept;
    case LoginVerdict::Wrong: return Auth::Refuse;
    case LoginVerdict::WrongBlocked:
    case LoginVerdict::Blocked: return Auth::RefuseAndEnd;
    case LoginVerdict::TryLater: return Auth::Fail;
  }
  return Auth::Fail;
}

void SshHandler::pty_request(std::string_view term, uint32_t cols, uint32_t rows) {
  std::string name = unicode_lower(outside_text(term, kMaxTermName));
  term_type->store(std::move(name));
  window_change(cols, rows);
}

void SshHandler::window_change(uint32_t cols, uint32_t rows) {
  if (cols == 0 || rows == 0) return;
  window->store(uint16_t(cols & 0xFFFF), uint16_t(rows & 0xFFFF));
}

std::shared_ptr<SessionPipe> SshHandler::shell() {
  if (shell_started) return nullptr;
  shell_started = true;
  std::shared_ptr<SessionPipe> pipe = SessionPipe::make(kSessionPipeCapacity);
  writer = pipe;
  if (wake_far) pipe->on_near_activity(wake_far);
  SessionStart st;
  st.conn = pipe->take_near_end();
  st.via = "SSH";
  st.peer = peer;
  st.window_slot = window;
  st.term_type_slot = term_type;
  st.utf8_choice = ssh_charset_hint(term_type->get());
  st.preset_user_id = user_id;
  st.unknown_name = unknown_name;
  st.password = password;
  st.server = server;
  // The listener asked the connection filter when it accepted the socket.
  st.filter_passed = true;
  st.grace_spent = clock().now_steady() - connected_at_;
  if (start_) start_(std::move(st));
  return pipe;
}

size_t SshHandler::data(std::span<const uint8_t> bytes) {
  if (!writer) return bytes.size();
  std::optional<size_t> n = writer->write_far(bytes);
  if (!n) {
    // The session has gone: what comes later is dropped.
    writer.reset();
    return bytes.size();
  }
  return *n;
}

bool SshHandler::wants_data() const { return writer && writer->far_space() > 0; }

void SshHandler::end_of_input() {
  if (!writer) return;
  writer->shut_far_write();
  writer.reset();
}

}  // namespace kestrove
