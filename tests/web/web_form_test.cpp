// The one record decoder: every reason, every number type, optional fields
// absent vs empty, extra fields, and the decoding of names and values.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "web/records.hpp"

namespace kestrove {
namespace {

using namespace web;

// "ok" and what the record holds, or the reason.
template <class R>
std::string outcome(std::string_view input, std::function<std::string(const R&)> show) {
  // R is named at each call, because it can't be deduced from a lambda passed as a std::function.
  FormResult<R> r = decode_record<R>(input);
  // The "ok " prefix keeps a shown value apart from a reason, so a row can't pass by printing the
  // right text from the wrong branch.
  return r.value ? "ok " + show(*r.value) : r.error;
}

// Gives an absent number its own word, so that it can't be taken for a sent 0.
std::string opt_text(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

TEST(WebForm, ReasonsAndNumberTypes) {
  auto node = [](const NodeForm& f) { return std::to_string(f.node); };
  auto id = [](const UserQ& f) { return std::to_string(f.id); };
  // The page is optional and goes through opt_text, while n is printed directly and reads 0 when
  // left out: "a=x" shows as "x/none/0".
  auto area = [](const member::AreaQ& f) { return f.a + "/" + opt_text(f.page) + "/" + std::to_string(f.n); };
  auto code = [](const CodeQ& f) { return f.code + "/" + (f.saved ? std::to_string(*f.saved) : "none"); };
  auto user = [](const UserForm& f) { return f.level + "/" + f.minutes; };
  struct Case {
    std::string got, want;
  };
  // Values are decoded before they are parsed: "%2B7" becomes "+7" and reads as 7, while "+7"
  // becomes " 7" and fails on the space. Fields are taken in order and the first fault is the
  // reason, so "id=x&id=1" reports the bad digit, not the twin. The bounds come in pairs, the last
  // number that fits and the next one that doesn't, such as 255 and 256 for saved.
  const Case cases[] = {
      {outcome<NodeForm>("node=70000", node), "node: number too large to fit in target type"},
      {outcome<NodeForm>("node=65535", node), "ok 65535"},
      {outcome<NodeForm>("node=-1", node), "node: invalid digit found in string"},
      {outcome<NodeForm>("node=%2B7", node), "ok 7"},
      {outcome<NodeForm>("node=+7", node), "node: invalid digit found in string"},  // "+" is a space
      {outcome<NodeForm>("node=", node), "node: cannot parse integer from empty string"},
      {outcome<NodeForm>("node", node), "node: cannot parse integer from empty string"},
      {outcome<NodeForm>("", node), "missing field `node`"},
      {outcome<NodeForm>("nodes=1", node), "missing field `node`"},
      {outcome<UserQ>("id=1&id=2", id), "duplicate field `id`"},
      {outcome<UserQ>("id=x&id=1", id), "id: invalid digit found in string"},
      {outcome<UserQ>("id=1&extra=2", id), "ok 1"},
      {outcome<UserQ>("id=-9223372036854775808", id), "ok -9223372036854775808"},
      {outcome<UserQ>("id=-9223372036854775809", id), "id: number too small to fit in target type"},
      {outcome<UserQ>("id=9223372036854775808", id), "id: number too large to fit in target type"},
      {outcome<UserQ>("id=%2B", id), "id: invalid digit found in string"},
      {outcome<UserQ>("id=-", id), "id: invalid digit found in string"},
      {outcome<UserQ>("id=%201", id), "id: invalid digit found in string"},
      {outcome<UserQ>("id=12x", id), "id: invalid digit found in string"},
      {outcome<UserQ>("ID=1", id), "missing field `id`"},
      {outcome<member::AreaQ>("a=x&page=", area), "page: cannot parse integer from empty string"},
      {outcome<member::AreaQ>("a=x", area), "ok x/none/0"},
      {outcome<member::AreaQ>("a=x&page=18446744073709551615&n=-3", area), "ok x/18446744073709551615/-3"},
      {outcome<member::AreaQ>("a=x&page=18446744073709551616", area), "page: number too large to fit in target type"},
      {outcome<member::AreaQ>("page=1", area), "missing field `a`"},
      {outcome<CodeQ>("code=m&saved=255", code), "ok m/255"},
      {outcome<CodeQ>("code=m&saved=256", code), "saved: number too large to fit in target type"},
      {outcome<CodeQ>("code=m", code), "ok m/none"},
      // The editor's numbers are texts: its own check refuses them, with the form.
      {outcome<UserForm>("id=1&level=256&minutes=3o", user), "ok 256/3o"},
      {outcome<UserForm>("id=1&level=99&minutes=-3", user), "ok 99/-3"},
      {outcome<UserForm>("id=1&level=99", user), "missing field `minutes`"},
      {outcome<UserForm>("level=1&minutes=1", user), "missing field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WebForm, TextFieldsAndOptionalDefaults) {
  auto post = decode_record<member::PostForm>("subject=Hi");
  // An ASSERT, since the lines below dereference the value.
  ASSERT_TRUE(post.value);
  EXPECT_EQ(post.value->a, "");
  EXPECT_EQ(post.value->reply, "");
  EXPECT_EQ(post.value->subject, "Hi");

  // Both "+" and "%20" must come out as a space.
  auto login = decode_record<sysop::LoginForm>("alias=a+b%20c&password=%20x%20");
  ASSERT_TRUE(login.value);
  EXPECT_EQ(login.value->alias, "a b c");
  EXPECT_EQ(login.value->password, " x ");  // never trimmed
  EXPECT_EQ(login.value->system_password, "");
  // A required text field that is absent is an error, unlike system_password above, which falls
  // back to empty.
  EXPECT_EQ(decode_record<sysop::LoginForm>("alias=a").error, "missing field `password`");

  // The sign-up keeps every other field; its named fields still refuse twins.
  auto signup = decode_record<member::SignupForm>("alias=Zed&q1=yes&q2=&q1=no&password2=p");
  ASSERT_TRUE(signup.value);
  EXPECT_EQ(signup.value->alias, "Zed");
  EXPECT_EQ(signup.value->password2, "p");
  // For a name the form doesn't know, the last value wins: q1 is "yes", then "no". An empty q2 is
  // still kept, and alias and password2 don't show up here again. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(signup.value->extra, (std::map<std::string, std::string>{{"q1", "no"}, {"q2", ""}}));
  EXPECT_EQ(decode_record<member::SignupForm>("nup=a&nup=b").error, "duplicate field `nup`");
}

TEST(WebForm, NamesAndValuesDecode) {
  struct Case {
    std::string_view in, want;
  };
  // A "%" without two hex digits after it stays as typed. A decoded byte that isn't valid UTF-8,
  // such as "%ff", turns into the replacement character EF BF BD. "%2B" ends as "+", not as a
  // space, so the plus rule must not run on decoded text.
  const Case cases[] = {
      {"a+b%20c", "a b c"},      {"%zz%4", "%zz%4"},          {"100%", "100%"},
      {"%C3%A4", "\xC3\xA4"},    {"%ff", "\xEF\xBF\xBD"},      {"%2B", "+"},
      {"%3D%26", "=&"},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.want) << c.in;
  using P = std::vector<std::pair<std::string, std::string>>;
  // Pairs split at "&" first, then at the first "=" only, so "d=1=2" keeps "1=2" as its value. The
  // empty piece between "&&" is dropped, but "=c" stays as a pair with an empty name.
  EXPECT_EQ(form_pairs("a&b=&=c&&d=1=2"), (P{{"a", ""}, {"b", ""}, {"", "c"}, {"d", "1=2"}}));
}

}  // namespace
}  // namespace kestrove
