// The page kit's exact outputs, the cookie reader and the client address.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

#include "web/address.hpp"
#include "web/page.hpp"

namespace kestrove {
namespace {

// Feeds fixed inputs to the escaping, encoding, time, path, cookie and address helpers and
// compares what comes back with literal expectations, so a changed byte in the markup or a changed
// parsing rule fails here. Larger groups of inputs sit in tables, and the loop streams the input
// into the failure message to tell which row broke. The cookie and client address tests first
// build an HttpHeaders for each row, then hand it to the function under test. No fixture is
// shared; the time test alone changes process-wide state, the time zone and the locale, and puts
// both back.
TEST(WebPage, TextLosesItsControlCharacters) {
  // What a page shows and what an edit box holds (which the browser turns
  // back into the stored text): C0 but TAB, LF and a CR LF, DEL and C1
  // never reach the page; UTF-8 and other bytes pass.
  struct Case {
    std::string text, shown, edited;
  };
  // Literals such as "\xC2\x9B" "1m" are split because a hex escape takes every hex digit after
  // it, so an unsplit \x9B1 would be one oversized escape. The explicit length 10 keeps the NUL
  // and the z behind it in the string. C1 goes both as UTF-8 (C2 9B) and as a lone byte (9B),
  // while A0, the first value past C1, stays.
  const Case cases[] = {
      {"a\tb\nc\r\nd", "a\tb\nc\r\nd", "a\tb\nc\r\nd"},
      {"clear\x1b[2J\x07!", "clear[2J!", "clear&#27;[2J&#7;!"},
      {"clip\x1b]52;c;eA==\x07", "clip]52;c;eA==", "clip&#27;]52;c;eA==&#7;"},
      {std::string("\x01hBold\r\x7f\0z", 10), "hBoldz", "\x01hBold&#13;&#127;&#0;z"},
      {"csi\xC2\x9B" "1m \xC2\x80\xC2\xA0\xC3\xA4", "csi1m \xC2\xA0\xC3\xA4", "csi1m \xC2\xA0\xC3\xA4"},
      {"lone\x9B" "1m \x80\xA0\xE4<", "lone1m \xA0\xE4&lt;", "lone1m \xA0\xE4&lt;"},
      {"cut\xC2", "cut\xC2", "cut\xC2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html_escape(c.text), c.shown) << c.text;
    EXPECT_EQ(html_escape_for_editing(c.text), c.edited) << c.text;
  }
}

TEST(WebPage, Encoders) {
  // The single quote passes unescaped, so escaped text fits inside double-quoted attributes, not
  // single-quoted ones.
  EXPECT_EQ(html_escape("a&b<c>\"'"), "a&amp;b&lt;c&gt;&quot;'");
  // Text that already looks like an entity is escaped again, so the reader sees the characters
  // &lt; as typed.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  // url_encode leaves the slash alone and so suits a whole path; url_encode_component turns it
  // into %2F for a single piece. Both encode UTF-8 byte by byte.
  EXPECT_EQ(url_encode("a b/\xC3\xA4"), "a%20b/%C3%A4");
  EXPECT_EQ(url_encode_component("a b/\xC3\xA4"), "a%20b%2F%C3%A4");
  EXPECT_EQ(url_encode("Az09-._~+&"), "Az09-._%7E%2B%26");
  EXPECT_EQ(url_encode(""), "");
  EXPECT_EQ(not_saved_html({}), "");
  EXPECT_EQ(not_saved_html({"<x>"}),
            "<section><h2>Not saved</h2><p class=\"bad\">Fix these first:</p><ul><li class=\"bad\">&lt;x&gt;</li>"
            "</ul></section>");
  // Surrounding blanks, a sign and a 0x prefix are accepted. Trailing junk or overflow gives 0
  // rather than a partial or clamped number, so a caller cannot tell a failure from a real zero.
  EXPECT_EQ(parse_int_text(" 0x1F "), 31);
  EXPECT_EQ(parse_int_text("-42"), -42);
  EXPECT_EQ(parse_int_text("+7"), 7);
  EXPECT_EQ(parse_int_text("12a"), 0);
  EXPECT_EQ(parse_int_text("99999999999999999999"), 0);
}

TEST(WebPage, TimeIsEnglishInAnyLocale) {
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards old_tz is
  // only tested for null.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // A locale with other names, where the machine has one.
  const char* old_locale = std::setlocale(LC_TIME, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  std::string saved_locale = old_locale ? old_locale : "C";
  // Where the machine lacks this locale the call fails and changes nothing, so the checks still
  // hold but prove less.
  std::setlocale(LC_TIME, "de_DE.UTF-8");
  EXPECT_EQ(web_fmt_time(0), "Thu 1 Jan 00:00");
  // 1717405500 is 19877 days and 32700 seconds after the epoch: 3 June 2024, 09:05 UTC. The day
  // has no leading zero, the hour does.
  EXPECT_EQ(web_fmt_time(1717405500), "Mon 3 Jun 09:05");
  // A year this far off does not fit the int in struct tm, and the result is empty text.
  EXPECT_EQ(web_fmt_time(INT64_MAX), "");
  std::setlocale(LC_TIME, saved_locale.c_str());
  // An unset TZ is not the same as an empty one, so the variable is removed again if it was not
  // there before.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(WebPage, ScreenHelpers) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // Leading slashes are dropped, so "///" gives an empty path, while an empty input gives nullopt.
  // A ".." part is refused anywhere, with either kind of slash; a "." part is refused at the start
  // but kept in the middle. The last row shows that backslashes are still refused once the leading
  // slashes are gone.
  const Case cases[] = {
      {"/art/logo.ans", "art/logo.ans"}, {"../x.ans", std::nullopt}, {"C:x.ans", std::nullopt},
      {"./x.ans", std::nullopt},         {"\\x.ans", std::nullopt},  {"", std::nullopt},
      {"///", ""},                        {"a/../b", std::nullopt},   {"a\\..\\b", std::nullopt},
      {"a/./b.ans", "a/./b.ans"},         {"logo.ans", "logo.ans"},   {"//\\\\srv\\x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_path_join(c.in), c.want) << c.in;
  // The extension matches in any case, the ampersand in the href is written as &amp;, and the
  // trailing blank belongs to the result.
  EXPECT_EQ(screen_edit_button("mine", "LOGO.ANS"),
            "<a href=\"/admin/screens/edit?dir=mine&amp;name=LOGO.ANS\"><button class=\"alt\">Edit</button></a> ");
  EXPECT_EQ(screen_edit_button("text", "a b.txt"),
            "<a href=\"/admin/screens/edit?dir=text&amp;name=a%20b.txt\"><button class=\"alt\">Edit</button></a> ");
  for (auto n : {"logo.ansi", "logo.", "readme", "x.rip"}) EXPECT_EQ(screen_edit_button("mine", n), "") << n;
}

TEST(WebPage, FrameAndOptions) {
  Config c;
  c.main.bbs.name = "A&B";
  Group g;
  for (auto [code, name] : {std::pair{"GENERAL", "General <chat>"}, std::pair{"tech", "Tech"}}) {
    Area a;
    a.code = code;
    a.name = name;
    g.area.push_back(a);
  }
  c.groups.push_back(g);
  // The area named by the first argument is left out, compared without regard to case: "general"
  // removes GENERAL. A code that matches nothing, as "x" below, leaves the whole list.
  EXPECT_EQ(msg_area_options("general", c), "<option value=\"tech\">Tech (tech)</option>");
  EXPECT_EQ(msg_area_options("x", c),
            "<option value=\"GENERAL\">General &lt;chat&gt; (GENERAL)</option><option value=\"tech\">Tech (tech)</option>");
  EXPECT_EQ(file_area_options("", c), "");

  std::string page = web_page_frame(c, "a<b", false, "<p>body</p>");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(page.rfind("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                       "content=\"width=device-width, initial-scale=1\"><title>a&lt;b - A&amp;B</title><style>\n",
                       0),
            0u);
  EXPECT_NE(page.find("\n</style></head><body><header><h1>A&amp;B</h1>" + std::string(kPublicNav) +
                      "</header><main><p>body</p></main></body></html>"),
            std::string::npos);
  EXPECT_NE(web_page_frame(c, "t", true, "").find(kSysopNav), std::string::npos);
  // The newlines at both ends belong to the style sheet itself; the frame checks above count on
  // them next to the style tags.
  EXPECT_EQ(web_style_sheet().front(), '\n');
  EXPECT_EQ(web_style_sheet().back(), '\n');
}

TEST(WebCookies, ThePieceThatCounts) {
  struct Case {
    std::vector<std::string> cookie_headers;
    std::optional<std::string> want;
  };
  // The name must match a whole piece, and the first of two equal names wins. An empty value is
  // found, unlike a missing cookie. A bad byte in another cookie voids the whole header, and a
  // second Cookie header is not searched.
  const Case cases[] = {
      {{"a=1;  ks_session=abc  ; b=2"}, "abc"},
      {{"xks_session=abc; b=2"}, std::nullopt},
      {{"a=ks_session=abc"}, std::nullopt},
      {{"ks_session="}, ""},
      {{"ks_session=one; ks_session=two"}, "one"},
      {{"ks_session=abc; n=\xC3\xA4"}, std::nullopt},
      {{"ks_session=abc;\tb=\x01"}, std::nullopt},
      {{"a=1", "ks_session=second-header"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    for (const auto& v : c.cookie_headers) h.add("Cookie", v);
    EXPECT_EQ(cookie_value(h, "ks_session"), c.want) << (c.cookie_headers.empty() ? "" : c.cookie_headers[0]);
  }
}

TEST(WebAddress, ForwardedOnlyFromTrustedProxies) {
  const std::vector<std::string> trusted{"127.0.0.2", " 10.0.0.0 / 24 ", "bogus", "fd00::/8"};
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      // Untrusted peers: headers ignored, loopback included.
      {"203.0.113.7", {{"X-Real-IP", "192.0.2.1"}}, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.4"}}, "127.0.0.1"},
      {"10.0.1.1", {{"X-Forwarded-For", "198.51.100.4"}}, "10.0.1.1"},
      // Trusted: right to left past the trusted hops.
      {"127.0.0.2", {{"X-Forwarded-For", "198.51.100.7, 10.0.0.2"}}, "198.51.100.7"},
      {"10.0.0.41", {{"X-Forwarded-For", "203.0.113.9, 198.51.100.7"}}, "198.51.100.7"},
      {"127.0.0.2", {{"X-Forwarded-For", "198.51.100.7, garbage"}}, "127.0.0.2"},
      {"127.0.0.2", {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-For", "10.0.0.3"}}, "198.51.100.7"},
      {"127.0.0.2", {{"X-Forwarded-For", "10.0.0.3, 10.0.0.4"}, {"X-Real-IP", "192.0.2.9"}}, "127.0.0.2"},
      {"127.0.0.2", {{"X-Forwarded-For", "198.51.100.7"}, {"X-Real-IP", "192.0.2.9"}}, "198.51.100.7"},
      {"127.0.0.2", {{"X-Real-IP", " 198.51.100.9 "}}, "198.51.100.9"},
      {"127.0.0.2", {{"X-Real-IP", "word"}}, "127.0.0.2"},
      {"127.0.0.2", {{"X-Forwarded-For", "198.51.100.7\xC3\xA4"}}, "127.0.0.2"},
      {"127.0.0.2", {{"X-Forwarded-For", "::ffff:198.51.100.8"}}, "198.51.100.8"},
      {"127.0.0.2", {{"X-Forwarded-For", "2001:DB8::1"}}, "2001:db8::1"},
      {"127.0.0.2", {{"X-Forwarded-For", "fe80::1%eth0"}}, "127.0.0.2"},
      {"fd00::5", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"::ffff:10.0.0.9", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    EXPECT_EQ(client_address(trusted, SocketAddr{c.peer, 4000}, h), c.want) << c.peer;
  }
  HttpHeaders fwd;
  fwd.add("X-Forwarded-For", "198.51.100.7");
  // This peer is trusted in the table above; with an empty list its header is ignored.
  EXPECT_EQ(client_address({}, SocketAddr{"127.0.0.2", 1}, fwd), "127.0.0.2");
}

TEST(WebAddress, ProxyEntries) {
  struct Case {
    std::vector<std::string> list;
    std::string ip;
    bool want;
  };
  // A prefix that is missing, negative or too long makes the entry match nothing. 4294967296 is
  // 2^32, which would wrap to 0 in 32 bits and match every IPv4 address as /0 does. /12 fixes the
  // top four bits of the second number, so 172.16 to 172.31 match and 172.32 does not.
  const Case cases[] = {
      {{"192.0.2.0/24"}, "::ffff:192.0.2.10", true},
      {{"10.0.0.0/33"}, "10.0.0.1", false},
      {{"10.0.0.0/0"}, "203.0.113.1", true},
      {{"10.0.0.0/0"}, "2001:db8::1", false},
      {{"10.0.0.0/+8"}, "10.9.9.9", true},
      {{"10.0.0.0/-8"}, "10.9.9.9", false},
      {{"10.0.0.0/"}, "10.9.9.9", false},
      {{"10.0.0.0/4294967296"}, "10.9.9.9", false},
      {{"10.1.2.3"}, "10.1.2.3", true},
      {{"10.1.2.3"}, "10.1.2.4", false},
      {{"172.16.0.0/12"}, "172.31.255.255", true},
      {{"172.16.0.0/12"}, "172.32.0.1", false},
      {{"::ffff:10.0.0.1"}, "10.0.0.1", true},
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"fd00::/8"}, "10.0.0.1", false},
      {{" 10.0.0.0 / +8 "}, "10.9.9.9", true},
      {{"garbage", "10.0.0.2"}, "10.0.0.2", true},
      {{"garbage"}, "10.0.0.2", false},
      {{}, "10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_proxy_match(c.list, c.ip), c.want) << c.ip;
}

// The one written form of an address, as the lists and the logs compare it.
TEST(WebAddress, CanonicalForms) {
  // Text that is no address comes back unchanged rather than empty. A number with a leading zero
  // is not read, since some parsers take it as octal.
  const std::pair<std::string, std::string> cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.0.0.9", "10.0.0.9"},
      {"[::ffff:192.0.2.1]", "192.0.2.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"[::1]", "::1"},
      {"not an address", "not an address"},
      {"010.0.0.1", "010.0.0.1"},
      {"256.0.0.1", "256.0.0.1"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.", "1.2.3.4."},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"1..3.4", "1..3.4"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ip_canonical(text), want) << text;
}

}  // namespace
}  // namespace kestrove
