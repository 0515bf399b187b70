// The form and query records of the site, each with its fields in order
// (web/form.hpp decodes them). Records that share a name on different routes
// live in their own namespaces: sysop::, menus::, fileadmin:: and member::.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "web/form.hpp"

namespace kestrove::web {

// ---- Sysop pages of the site core ----

namespace sysop {
struct LoginForm {
  std::string alias, password, system_password;
  static constexpr auto fields() {
    return std::tuple{req("alias", &LoginForm::alias).one_line(textkit::kUserNameChars),
                      req("password", &LoginForm::password), opt("system_password", &LoginForm::system_password)};
  }
};
}  // namespace sysop

struct JobForm {
  std::string job;
  static constexpr auto fields() { return std::tuple{req("job", &JobForm::job)}; }
};
struct IpForm {
  std::string ip;
  static constexpr auto fields() { return std::tuple{req("ip", &IpForm::ip)}; }
};
struct UserQ {
  int64_t id = 0;
  static constexpr auto fields() { return std::tuple{req("id", &UserQ::id, "User number")}; }
};
struct ScreenQ {
  std::string dir, name;
  static constexpr auto fields() { return std::tuple{req("dir", &ScreenQ::dir), req("name", &ScreenQ::name)}; }
};
struct NameForm {
  std::string name;
  static constexpr auto fields() { return std::tuple{req("name", &NameForm::name)}; }
};
struct NodeForm {
  uint16_t node = 0;
  static constexpr auto fields() { return std::tuple{req("node", &NodeForm::node)}; }
};

// The user editor's save. The numbers are texts so that a typo comes back
// in the form with its reason rather than as a refused request.
struct UserForm {
  int64_t id = 0;
  std::string level, minutes;
  std::string password, delete_, alias, real_name, location, email, flags1, flags2, flags3, flags4,
      exempt, restrict, credits, expire, birth, gender, note;
  static constexpr auto fields() {
    return std::tuple{req("id", &UserForm::id, "User number"), req("level", &UserForm::level),
                      req("minutes", &UserForm::minutes), opt("password", &UserForm::password),
                      opt("delete", &UserForm::delete_),  opt("alias", &UserForm::alias),
                      opt("real_name", &UserForm::real_name), opt("location", &UserForm::location),
                      opt("email", &UserForm::email),     opt("flags1", &UserForm::flags1),
                      opt("flags2", &UserForm::flags2),   opt("flags3", &UserForm::flags3),
                      opt("flags4", &UserForm::flags4),   opt("exempt", &UserForm::exempt),
                      opt("restrict", &UserForm::restrict), opt("credits", &UserForm::credits),
                      opt("expire", &UserForm::expire),   opt("birth", &UserForm::birth),
                      opt("gender", &UserForm::gender),   opt("note", &UserForm::note)};
  }
};

// ---- Sysop pages for menus, events and file areas ----

namespace menus {
struct OpForm {
  std::string op, code, new_code, title;
  static constexpr auto fields() {
    return std::tuple{req("op", &OpForm::op), req("code", &OpForm::code), opt("new_code", &OpForm::new_code),
                      opt("title", &OpForm::title)};
  }
};
struct CodeForm {
  std::string code;
  static constexpr auto fields() { return std::tuple{req("code", &CodeForm::code)}; }
};
}  // namespace menus

struct CodeQ {
  std::string code;
  std::optional<uint8_t> saved;
  static constexpr auto fields() { return std::tuple{req("code", &CodeQ::code), opt("saved", &CodeQ::saved)}; }
};
struct EvQ {
  std::string msg, bad;
  static constexpr auto fields() { return std::tuple{opt("msg", &EvQ::msg), opt("bad", &EvQ::bad)}; }
};
struct RunForm {
  std::string name;
  static constexpr auto fields() { return std::tuple{req("name", &RunForm::name)}; }
};

namespace fileadmin {
struct AreaQ {
  std::string a;
  static constexpr auto fields() { return std::tuple{req("a", &AreaQ::a)}; }
};
struct SaveForm {
  int64_t id = 0;
  std::string description, uploader, date, downloads, validated;
  static constexpr auto fields() {
    return std::tuple{req("id", &SaveForm::id, "File number"), req("description", &SaveForm::description),
                      req("uploader", &SaveForm::uploader), req("date", &SaveForm::date),
                      req("downloads", &SaveForm::downloads), opt("validated", &SaveForm::validated)};
  }
};
struct OpForm {
  int64_t id = 0;
  std::string op, to;
  static constexpr auto fields() {
    return std::tuple{opt("id", &OpForm::id, "File number"), req("op", &OpForm::op), opt("to", &OpForm::to)};
  }
};
struct AddForm {
  std::string a, name, description, all;
  static constexpr auto fields() {
    return std::tuple{req("a", &AddForm::a), req("name", &AddForm::name),
                      opt("description", &AddForm::description), opt("all", &AddForm::all)};
  }
};
struct ImportForm {
  std::string a, folder;
  static constexpr auto fields() { return std::tuple{req("a", &ImportForm::a), req("folder", &ImportForm::folder)}; }
};
struct IdQ {
  int64_t id = 0;
  static constexpr auto fields() { return std::tuple{req("id", &IdQ::id, "File number")}; }
};
}  // namespace fileadmin

// ---- Member site ----

namespace member {
struct LoginForm {
  std::string alias, password;
  static constexpr auto fields() {
    return std::tuple{req("alias", &LoginForm::alias).one_line(textkit::kUserNameChars),
                      opt("password", &LoginForm::password)};
  }
};
struct AreaQ {
  std::string a;
  std::optional<uint64_t> page;
  int64_t n = 0;
  static constexpr auto fields() {
    return std::tuple{req("a", &AreaQ::a), opt("page", &AreaQ::page), opt("n", &AreaQ::n)};
  }
};
struct ReadQ {
  std::string a;
  int64_t n = 0;
  static constexpr auto fields() { return std::tuple{req("a", &ReadQ::a), req("n", &ReadQ::n)}; }
};
struct CodeForm {
  std::string a;
  static constexpr auto fields() { return std::tuple{req("a", &CodeForm::a)}; }
};
struct PostQ {
  std::string a;
  int64_t reply = 0;
  static constexpr auto fields() { return std::tuple{req("a", &PostQ::a), opt("reply", &PostQ::reply, "The message answered")}; }
};
// A post or a mail; `reply` (the number answered) is a text so that a
// hand-edited one shows the form again with what was typed.
struct PostForm {
  std::string a, reply, to, subject, body;
  static constexpr auto fields() {
    return std::tuple{opt("a", &PostForm::a), opt("reply", &PostForm::reply), opt("to", &PostForm::to),
                      opt("subject", &PostForm::subject), opt("body", &PostForm::body)};
  }
};
struct InboxQ {
  std::string note;
  static constexpr auto fields() { return std::tuple{opt("note", &InboxQ::note)}; }
};
struct IdQ {
  int64_t id = 0;
  static constexpr auto fields() { return std::tuple{req("id", &IdQ::id, "Mail number")}; }
};
struct MailQ {
  std::string to, subject;
  int64_t reply = 0;
  static constexpr auto fields() {
    return std::tuple{opt("to", &MailQ::to), opt("subject", &MailQ::subject), opt("reply", &MailQ::reply, "The mail answered")};
  }
};
struct SearchQ {
  std::string q;
  static constexpr auto fields() { return std::tuple{opt("q", &SearchQ::q)}; }
};
struct GetQ {
  std::string a, f;
  static constexpr auto fields() { return std::tuple{req("a", &GetQ::a), req("f", &GetQ::f)}; }
};
// The sign-up form; the answers to the new-user questions ("q1", "q2", ...)
// and any other field land in `extra`. The name is read as sent: the
// sign-up refuses one that holds what the outside-line rule would take out.
struct SignupForm {
  std::string alias, password, password2, real_name, location, email, nup;
  std::map<std::string, std::string> extra;
  static constexpr auto fields() {
    return std::tuple{opt("alias", &SignupForm::alias),         opt("password", &SignupForm::password),
                      opt("password2", &SignupForm::password2),
                      opt("real_name", &SignupForm::real_name).one_line(textkit::kNameChars),
                      opt("location", &SignupForm::location).one_line(textkit::kNameChars),
                      opt("email", &SignupForm::email).one_line(textkit::kLineChars),
                      opt("nup", &SignupForm::nup)};
  }
};
}  // namespace member

}  // namespace kestrove::web
