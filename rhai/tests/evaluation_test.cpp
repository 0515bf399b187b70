// How the evaluator runs the shapes it takes short cuts for (blocks that
// declare nothing, integer assignments in place, comparisons of plain
// operands, calls by name): the results, errors and operation counts must be
// those of the general path, including where the short cut has to give way.
#include "harness.hpp"

namespace rhai::test {
namespace {

// A block that declares nothing keeps no bookkeeping; what a switch case,
// eval() or a nested block declares must still stay where it belongs.
TEST(Evaluation, DeclarationsStayInTheirBlock) {
  check({
      {"if true { switch 1 { 1 => let a = 5 } } a", "!Variable not found: a (line 1, position 41)"},
      {"let x = 1; if true { switch 1 { 1 => let x = 5 } } x", "1"},
      {"let x = 1; let n = 0; while n < 3 { switch 1 { 1 => let x = 50 } x += 1; n += 1; } x", "1"},
      {"if true { switch 1 { 1 => const A = 5 } } global::A",
       "!Variable not found: global::A (line 1, position 43)"},
      {"if true { const B = 2; } B", "!Variable not found: B (line 1, position 26)"},
      {"const A = 3; fn f() { global::A } if true { f() }", "3"},
      {"let x = 1; if true { eval(\"let x = 9\"); } x", "1"},
      {"let x = 1; if true { eval(\"let y = 9\"); y }", "9"},
      {"let x = 1; if true { eval(\"let y = 9\"); } y", "!Variable not found: y"},
      {"let x = 1; while x < 3 { eval(\"let y = 9\"); x += 1; } x", "3"},
      {"fn f(x) { if x > 0 { eval(\"let y = x\"); y } else { 0 } } f(4)", "4"},
      {"fn f(x) { if x > 0 { let y = x; y } else { let z = -x; z } } [f(3), f(-4)]", "[3, 4]"},
      {"fn f() { let a = 1; if true { let a = 2; } a } f()", "1"},
      {"let x = 1; if true { let y = 2; x += y; } x", "3"},
      {"let i = 0; while i < 3 { i += 1; let k = i; } i", "3"},
      {"let t = 0; for i in 0..5 { if i > 1 { let j = i * 2; t += j; } } t", "18"},
      {"let t = 0; for i in 0..10 { switch i { 3 => let q = 1, _ => t += 1 } } t", "9"},
      {"let t = 0; for i in 0..3 { eval(\"let z = 1\"); t += 1; } t", "3"},
      {"let x = 0; do { let y = x; x = y + 3; } while x < 9; x", "9"},
      {"let t = 0; for i in 0..4 { for j in 0..i { t += j } } t", "4"},
  });
}

// break, continue and return met inside an expression end the statement
// that holds it, wherever the expression sits.
TEST(Evaluation, BreakAndReturnOutOfExpressions) {
  check({
      {"let x = 0; while x < 10 { x += if x > 5 { break } else { 1 }; } x", "6"},
      {"let x = 0; while x < 10 { x = if x > 5 { break } else { x + 1 }; } x", "6"},
      {"let x = 0; let r = loop { x += 1; if x > 4 { break x * 10 } }; r", "50"},
      {"let n = 0; for i in 0..10 { n += if i % 2 == 0 { continue } else { i }; } n", "25"},
      {"fn f(x) { let y = if x > 2 { return 100 } else { x }; y * 2 } [f(1), f(5)]", "[2, 100]"},
      {"fn f(x) { return if x { return 1 } else { 2 }; } [f(true), f(false)]", "[1, 2]"},
      {"fn f(x) { x + if x > 1 { return -1 } else { 0 } } [f(1), f(2)]", "[1, -1]"},
      {"fn f(n) { `x${if n > 1 { return \"early\" } else { n }}` } [f(1), f(2)]",
       R"(["x1", "early"])"},
      {"fn f(n) { for i in 0..n { if i > 5 { return i } } -1 } [f(100), f(3)]", "[6, -1]"},
      {"let a = [1, 2, 3]; let t = 0; for v in a { t += if v == 2 { continue } else { v } } t",
       "4"},
      {"let n = 0; let i = 0; while i < 10 { i += 1; if i % 2 == 0 { continue } "
       "n += if i > 7 { break } else { i }; } [n, i]",
       "[16, 9]"},
  });
}

// `x = v` and `x op= v` on integers work in place; anything else (another
// type, a constant, a captured variable, overflow) takes the general path
// with its error texts.
TEST(Evaluation, AssignmentsInPlace) {
  check({
      {"let a = 5; a *= 3; a -= 1; a += 100; a = 7; a", "7"},
      {"let a = 9223372036854775807; a += 1;",
       "!Integer overflow: 9223372036854775807 + 1 (line 1, position 32)"},
      {"let a = -9223372036854775807; a -= 2;",
       "!Integer overflow: -9223372036854775807 - 2 (line 1, position 33)"},
      {"let a = 4611686018427387904; a *= 2;",
       "!Integer overflow: 4611686018427387904 * 2 (line 1, position 32)"},
      {"try { let a = 9223372036854775807; a += 1; } catch (e) { e.message }",
       R"("Integer overflow: 9223372036854775807 + 1")"},
      {"let s = \"x\"; s += 1; s", R"("x1")"},
      {"let f = 1.5; f += 1; f", "2.5"},
      {"let i = 1; i += 1.5; i", "2.5"},
      {"let y = 1; y = \"now a string\"; y += \"!\"; y", R"("now a string!")"},
      {"const C = 1; C += 1;", "!Cannot assign to constant 'C' (line 1, position 14)"},
      {"const C = 1; C = 1;", "!Cannot assign to constant 'C' (line 1, position 14)"},
      {"let x = 1; let f = || x; x += 5; x = 9; f.call()", "9"},
      {"let x = 1; let f = || { x += 1; x }; f.call(); f.call(); x", "3"},
      {"let x = 1; let f = || { x = 10 }; f.call(); x += 1; x", "11"},
      {"let x = 10; let y = x; y += 1; [x, y]", "[10, 11]"},
      {"fn f(x) { x += 1; x } let a = 1; [f(a), a]", "[2, 1]"},
      {"let x = 1; { let x = 2; x += 1; } x", "1"},
      {"let x = 1; let y = 2; x = y; y = 3; [x, y]", "[2, 3]"},
  });
}

// Operators and conditions on plain operands give the general path's
// answers and errors for every type.
TEST(Evaluation, OperatorsOnPlainOperands) {
  check({
      {"let x = 3; let y = \"a\"; x + y", R"("3a")"},
      {"let x = 3; let y = \"a\"; x - y", "!Function not found: - (i64, string) (line 1, position 27)"},
      {"let a = 9223372036854775807; let b = 1; a + b",
       "!Integer overflow: 9223372036854775807 + 1 (line 1, position 43)"},
      {"let x = 2; let y = 0; x / y", "!Division by zero: 2 / 0 (line 1, position 25)"},
      {"let x = 2; let y = 64; x << y", "!Shift by too many bits: 2 << 64 (line 1, position 26)"},
      {"let x = 1; let f = || x; x = 5; x + 1", "6"},
      {"let x = 1; let f = || { x += 1 }; f.call(); if x > 1 { x - 1 } else { x + 1 }", "1"},
      {"let x = \"a\"; x + 1", R"("a1")"},
      {"let x = 2; if x > 1 { x ** 70 } else { 0 }",
       "!Integer overflow: 2 ** 70 (line 1, position 25)"},
      {"let x = 3; let y = (); x < y", "false"},
      {"let x = 3; if x < \"s\" { 1 } else { 2 }", "2"},
      {"let x = 1.5; let y = 2; if x < y { 1 } else { 2 }", "1"},
      {"let x = 3; if x { 1 }", "!Data type incorrect: i64 (expecting bool) (line 1, position 15)"},
      {"let x = 3; while x { 1 }", "!Data type incorrect: i64 (expecting bool) (line 1, position 18)"},
      {"let x = 1; do { x += 1 } until x > 10; x", "11"},
      {"fn f(a, b) { a - b } f(9223372036854775807, -1)",
       "!Integer overflow: 9223372036854775807 - -1 (line 1, position 16) in call to function 'f' "
       "(line 1, position 22)"},
      {"fn f(a) { g(a) } f(1)",
       "!Function not found: g (i64) (line 1, position 11) in call to function 'f' (line 1, "
       "position 18)"},
      {"fn f(a) { a } f(1, 2)", "!Function not found: f (i64, i64) (line 1, position 15)"},
      {"fn f(a) { a } let x = [1]; let y = f(x); y.push(2); [x, y]", "[[1], [1, 2]]"},
  });
}

// Every statement, loop round and call counts one operation, and a limit
// stops the script at exactly that many, small limits too.
TEST(Evaluation, OperationsCountedExactly) {
  struct Limit {
    const char* script;
    std::uint64_t operations;  // the fewest the script needs
  };
  const Limit cases[] = {
      {"fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } } fib(15)", 5920},
      {"let sum = 0; let i = 0; while i < 1000 { sum += i; i += 1; } sum", 3005},
      {"let x = 0; while x < 10 { x += if x > 5 { break } else { 1 }; } x", 24},
      {"let a = 0; let b = 0; while a < 5 { a += 1; if a == 3 { continue; } b += a; } b", 25},
      {"fn f(n) { let t = 0; for i in 0..n { if i > 5 { return t } t += i } t } f(100)", 25},
      {"let i = 0; loop { i += 1; if i >= 3 { break; } } i", 13},
      {"let x = 1; do { x += 1 } while x < 10; x", 21},
      {"let x = 1; try { x += 1; throw x; } catch (e) { x = e * 10; } x", 6},
  };
  for (const Limit& c : cases) {
    SCOPED_TRACE(c.script);
    const std::uint64_t n = c.operations;
    Outcome enough = run(c.script, [n](Engine& e) { e.set_max_operations(n); });
    EXPECT_FALSE(enough.failed) << enough.error;
    Outcome short_one = run(c.script, [n](Engine& e) { e.set_max_operations(n - 1); });
    EXPECT_EQ(short_one.kind, ErrorKind::TooManyOperations) << short_one.error;
  }
}

// The call-depth limit counts calls by name, through pointers and from
// closures alike.
TEST(Evaluation, CallDepthLimitIsExact) {
  struct Depth {
    const char* script;
    bool fits;
  };
  const Depth cases[] = {
      {"fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } f(63)", true},
      {"fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } f(64)", false},
      {"fn f(n) { if n == 0 { 0 } else { 1 + Fn(\"f\").call(n - 1) } } f(63)", true},
      {"fn f(n) { if n == 0 { 0 } else { 1 + Fn(\"f\").call(n - 1) } } f(64)", false},
      {"fn f(n) { if n == 0 { return 0; } return f(n - 1); } f(63)", true},
      {"fn f(n) { if n == 0 { return 0; } return f(n - 1); } f(64)", false},
  };
  for (const Depth& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = run(c.script);
    if (c.fits) {
      EXPECT_FALSE(o.failed) << o.error;
    } else {
      EXPECT_EQ(o.kind, ErrorKind::StackOverflow);
      EXPECT_THAT(o.error, ::testing::HasSubstr("more than 64 levels of function calls"));
    }
  }
}

// Without a call-depth limit, recursion through any of the short cuts still
// ends in an error before the thread's stack runs out.
TEST(Evaluation, RunawayRecursionEndsInAnError) {
  const char* cases[] = {
      "fn f(n) { f(n + 1) } f(0)",
      "fn f(n) { if n > -1 { f(n + 1) } else { 0 } } f(0)",
      "fn f(n) { return f(n + 1); } f(0)",
      "fn f(n) { let x = f(n + 1); x } f(0)",
      "fn f(n) { 1 + f(n + 1) } f(0)",
      "fn f(n) { while true { f(n + 1); } } f(0)",
      "fn f(n) { let x = 0; x += f(n + 1); x } f(0)",
      "let g = |n, me| me.call(n + 1, me); g.call(0, g)",
  };
  for (const char* script : cases) {
    SCOPED_TRACE(script);
    Outcome o = run(script, [](Engine& e) { e.set_max_call_levels(100000000); });
    EXPECT_EQ(o.kind, ErrorKind::StackOverflow) << o.error;
    EXPECT_THAT(o.error, ::testing::HasSubstr("nests too deeply"));
  }
}

}  // namespace
}  // namespace rhai::test
