// Object maps under many inserts and removals, and strings built by
// appending: what scripts see must not depend on how the engine stores them.
#include <map>
#include <string>

#include "rhai/tests/harness.hpp"

namespace rhai::test {
namespace {

// The same pseudo-random sets and removals, in a script and in std::map.
TEST(Maps, ManySetsAndRemovalsMatchAnOrderedModel) {
  const char* script = R"(
    let m = #{};
    let x = 12345;
    for i in 0..6000 {
      x = (x * 1103515245 + 12345) % 2147483648;
      let k = "k" + (x / 7) % 400;
      if x % 3 == 0 { m.remove(k); } else { m[k] = i; }
    }
    m
  )";
  std::map<std::string, INT> model;
  INT x = 12345;
  for (INT i = 0; i < 6000; ++i) {
    x = (x * 1103515245 + 12345) % 2147483648;
    std::string k = "k" + std::to_string((x / 7) % 400);
    if (x % 3 == 0)
      model.erase(k);
    else
      model[k] = i;
  }
  Engine e;
  Value v = e.eval(script);
  ASSERT_TRUE(v.is(Type::Map));
  const Map& m = v.as_map();
  ASSERT_EQ(m.size(), model.size());
  // Walked in key order, with the model's values.
  auto it = model.begin();
  for (const auto& [k, val] : m) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(k, it->first);
    EXPECT_EQ(val.as_int(), it->second);
    ++it;
  }
  // Every key is found or not found as in the model, after all the removals.
  for (int i = 0; i < 400; ++i) {
    std::string k = "k" + std::to_string(i);
    SCOPED_TRACE(k);
    auto found = model.find(k);
    const Value* got = m.find(k);
    ASSERT_EQ(got != nullptr, found != model.end());
    if (got) {
      EXPECT_EQ(got->as_int(), found->second);
    }
  }
}

TEST(Maps, OrderAndEquality) {
  check({
      // Walks are in byte order of the keys, whatever order they came in.
      {R"(let m = #{}; m["é"] = 1; m.b = 2; m["_"] = 3; m.B = 4; m.a = 5; m.keys())",
       R"(["B", "_", "a", "b", "é"])"},
      {"let m = #{c: 3, a: 1}; m.b = 2; [m.values(), m.to_json()]",
       R"([[1, 2, 3], "{\"a\":1,\"b\":2,\"c\":3}"])"},
      {"let m = #{c: 3, a: 1, b: 2}; m.remove(\"a\"); m.d = 4; m", R"(#{"b": 2, "c": 3, "d": 4})"},
      {"let m = #{b: 1}; m.mixin(#{a: 2, b: 3}); m.fill_with(#{c: 4, a: 9}); m",
       R"(#{"a": 2, "b": 3, "c": 4})"},
      // Equal maps are equal however they were built.
      {"let a = #{}; let b = #{}; for i in 0..200 { a[`k${i}`] = i; b[`k${199 - i}`] = 199 - i; } a == b",
       "true"},
      {"let a = #{x: 1, y: 2}; let b = #{y: 2, z: 1}; [a == b, a != b]", "[false, true]"},
      {"#{a: 1, b: [1, #{c: 2}]} == #{b: [1, #{c: 2}], a: 1}", "true"},
      // A copy is its own map.
      {"let m = #{a: 1}; let n = m; n.b = 2; n.remove(\"a\"); [m, n]", R"([#{"a": 1}, #{"b": 2}])"},
      {"let m = #{}; for i in 0..100 { m[`k${i}`] = i; } for i in 0..100 { m.remove(`k${i}`); } [m.len(), m, \"k5\" in m]",
       "[0, #{}, false]"},
      {"let m = #{a: 1}; m.clear(); m.b = 2; m", R"(#{"b": 2})"},
  });
}

TEST(Strings, AppendingLeavesOtherHoldersAlone) {
  check({
      {R"(let a = "x"; let b = a; a += "y"; [a, b])", R"(["xy", "x"])"},
      {R"(let a = "x"; let b = a; a = a + "y"; [a, b])", R"(["xy", "x"])"},
      {R"(let a = "x"; let arr = [a]; let m = #{s: a}; a = a + 1 + 'c' + 2.5; [a, arr, m.s])",
       R"(["x1c2.5", ["x"], "x"])"},
      {R"(let a = "ab"; a = a + a + a; a)", R"("ababab")"},
      {R"(let a = "x"; a.append("y"); let b = a; b.append(1); [a, b])", R"(["xy", "xy1"])"},
      // A variable a closure captured is one value for both.
      {R"(let a = "x"; let f = || a; a = a + "y"; f.call())", R"("xy")"},
      // Not a string: the sum is worked out as before.
      {R"(let s = 5; s = s + "x"; s)", R"("5x")"},
      {R"(let a = [1]; a = a + [2]; a)", "[1, 2]"},
      {R"(const c = "x"; c = c + "y";)", "!Cannot assign to constant 'c'"},
      {R"(let s = "a"; s = s + t;)", "!Variable not found: t"},
  });
  check({{R"(let s = "01234"; s = s + "5" + "67890";)",
          "!Length of string exceeds the maximum (10 bytes)"}},
        [](Engine& e) { e.set_max_string_size(10); });
}

TEST(Strings, LargeStringsBuildWhole) {
  check({
      {R"(let s = ""; for i in 0..100000 { s += "abcdefghij"; } [s.len(), s.sub_string(999990)])",
       R"([1000000, "abcdefghij"])"},
      // A copy taken while the string grows keeps what it had.
      {R"(let s = ""; let snap = ""; for i in 0..100000 { s = s + "ab"; if i == 49999 { snap = s; } }
          [snap.len(), s.len(), s.starts_with(snap)])",
       "[100000, 200000, true]"},
      {R"(let s = ""; for i in 0..200000 { s = s + i % 10; } [s.len(), s.sub_string(0, 12), s.sub_string(199995)])",
       R"([200000, "012345678901", "56789"])"},
  });
}

}  // namespace
}  // namespace rhai::test
