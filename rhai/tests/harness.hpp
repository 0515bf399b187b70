// Runs snippets and compares what they give with a table of expectations.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rhai/engine.hpp"

namespace rhai::test {

struct Outcome {
  bool failed = false;
  std::string value;  // debug form of the result
  std::string error;  // the error's full text
  ErrorKind kind = ErrorKind::Runtime;
  std::string printed;  // print output, one line per call
};

inline Outcome run(const std::string& script,
                   const std::function<void(Engine&)>& setup = {}) {
  Engine engine;
  Outcome o;
  engine.on_print([&](std::string_view t) {
    o.printed += t;
    o.printed += '\n';
  });
  engine.on_debug([&](std::string_view t, std::string_view, Position) {
    o.printed += t;
    o.printed += '\n';
  });
  if (setup) setup(engine);
  try {
    o.value = to_debug(engine.eval(script));
  } catch (const Error& e) {
    o.failed = true;
    o.error = e.what();
    o.kind = e.kind();
  }
  return o;
}

// `expect` is the debug form of the value, or "!" and a piece of the error
// text. `printed`, when given, is the print output expected.
struct Case {
  const char* script;
  const char* expect;
  const char* printed = nullptr;
};

inline void check(const std::vector<Case>& cases,
                  const std::function<void(Engine&)>& setup = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = run(c.script, setup);
    std::string want = c.expect;
    if (!want.empty() && want[0] == '!') {
      EXPECT_TRUE(o.failed) << "gave " << o.value;
      EXPECT_THAT(o.error, ::testing::HasSubstr(want.substr(1)));
    } else {
      EXPECT_FALSE(o.failed) << o.error;
      EXPECT_EQ(o.value, want);
    }
    if (c.printed) {
      EXPECT_EQ(o.printed, c.printed);
    }
  }
}

}  // namespace rhai::test
