// Fuzz target of the access-string reader and its evaluation: the strings
// a sysop types into the settings and the editors. The first 16 bytes make
// the user and the clock (level, flag letters, node, screen, kind of
// connection, the time of day), the rest is the access string. Checks: a
// parse gives a tree or a reason, never both; the same text parses the same
// again; a string that parses is admitted exactly when its tree evaluates
// true, and "NOT (...)" of it admits exactly the others.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/charset.hpp"
#include "rules/access.hpp"

namespace {

using namespace kestrove;

void check(bool ok) {
  if (!ok) std::abort();
}

class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t t) : t_(t) {}
  int64_t now_unix() const override { return t_; }
  steady_point now_steady() const override { return steady_point(std::chrono::seconds(t_)); }

 private:
  int64_t t_;
};

constexpr std::string_view kKinds[] = {"Telnet", "RLogin", "SSH", "Web", "web", "ftp", "qwk", "local"};

std::string letters(uint8_t bits) {
  std::string out;
  for (int i = 0; i < 8; ++i)
    if (bits & (1u << i)) out += char('A' + i * 3);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 16, size - 16);

  const AccessParseResult parsed = access_parse(text);
  check(parsed.expr.has_value() == parsed.error.empty());
  const AccessParseResult again = access_parse(text);
  check(again.expr == parsed.expr && again.error == parsed.error);
  if (parsed.expr) (void)debug_text(*parsed.expr);

  // A day of 2026 and a minute of it, so the day and time keys are stable.
  set_clock(std::make_shared<FixedClock>(1767225600 + int64_t(data[0]) * 86400 + int64_t(data[1]) * 337));
  User u;
  u.id = data[2];
  u.level = data[3];
  u.flags = {letters(data[4]), letters(data[5]), letters(data[6]), letters(data[7])};
  u.exempt = letters(data[8]);
  u.restrict = letters(data[9]);
  u.gender = data[10] & 1 ? "F" : "M";
  u.birth = data[10] & 2 ? "1990-05-17" : "";
  u.calls = data[11];
  u.posts = data[12];
  AccessCtx ctx;
  ctx.kind = kKinds[data[13] % std::size(kKinds)];
  ctx.user = &u;
  ctx.node = data[14] % 32;
  ctx.cols = uint16_t(40 + data[15]);
  ctx.ansi = data[15] & 1;
  ctx.utf8 = data[15] & 2;
  ctx.expert = data[15] & 4;
  ctx.minutes_left = data[11];
  ctx.minutes_used = data[12];

  const bool allowed = access_allows(text, ctx);
  if (parsed.expr && !trim_unicode_space(text).empty()) {
    check(allowed == access_eval(*parsed.expr, ctx));
    const std::string negated = "NOT (" + std::string(text) + ")";
    const AccessParseResult n = access_parse(negated);
    // Only a depth limit may refuse the bracketed form.
    if (n.expr) check(access_allows(negated, ctx) == !allowed);
  }
  set_clock(nullptr);
  return 0;
}
