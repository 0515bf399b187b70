// The language, feature by feature: snippets and what they give.
#include "harness.hpp"

namespace rhai::test {
namespace {

TEST(Language, LiteralsAndTypes) {
  check({
      {"42", "42"},
      {"1_000_000", "1000000"},
      {"0xff + 0o17 + 0b101", "275"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "!integer literal is too large"},
      {"1.5", "1.5"},
      {"42.", "42.0"},
      {"1e3", "1000.0"},
      {"123_456.789e-3", "123.456789"},
      {"1.0e20", "1e20"},
      {"'x'", "'x'"},
      {R"('\u00e9')", "'é'"},
      {R"("a\tb\n\"q\" \x41 \u2764")", R"("a\tb\n\"q\" A ❤")"},
      {R"("say ""hi""")", R"("say \"hi\"")"},
      // a continued line drops its indentation up to the opening quote's column
      {"let s = \"one \\\n         two\"; s", R"("one two")"},
      {"\"one \\\n     two\"", R"("one     two")"},
      {"`raw \\n ${1 + 1}`", R"("raw \\n 2")"},
      {"`a``b`", R"("a`b")"},
      {"`\nfirst line`", R"("first line")"},
      {"()", "()"},
      {"true && !false", "true"},
      {"type_of(1)", R"("i64")"},
      {"type_of(1.0)", R"("f64")"},
      {"type_of(true)", R"("bool")"},
      {"type_of('c')", R"("char")"},
      {"type_of(\"s\")", R"("string")"},
      {"type_of([])", R"("array")"},
      {"type_of(#{})", R"("map")"},
      {"type_of(())", "\"()\""},
      {"type_of(1..2)", R"("range")"},
      {"type_of(1..=2)", R"("range=")"},
      {"type_of(Fn(\"f\"))", R"("Fn")"},
      {"let x = 5; x.type_of()", R"("i64")"},
      {"// line comment\n/* block /* nested */ comment */ 7", "7"},
  });
}

TEST(Language, Arithmetic) {
  check({
      {"1 + 2 * 3 - 4 / 2", "5"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"2 ** 10", "1024"},
      {"-2 ** 2", "4"},
      {"2 ** 3 ** 2", "512"},
      {"1 << 4", "16"},
      {"256 >> 4", "16"},
      {"1 << -1", "0"},
      {"0b1100 & 0b1010", "8"},
      {"0b1100 | 0b1010", "14"},
      {"0b1100 ^ 0b1010", "6"},
      {"5.0 / 2", "2.5"},
      {"1 + 0.5", "1.5"},
      {"2.0 ** 3", "8.0"},
      {"7.5 % 2", "1.5"},
      {"-(-42)", "42"},
      {"+5", "5"},
      {"9223372036854775807 + 1", "!Integer overflow: 9223372036854775807 + 1"},
      {"-9223372036854775807 - 2", "!Integer overflow"},
      {"4611686018427387904 * 2", "!Integer overflow"},
      {"2 ** 63", "!Integer overflow"},
      {"2 ** -1", "!negative power"},
      {"10 / 0", "!Division by zero: 10 / 0"},
      {"10 % 0", "!Division by zero"},
      {"1 << 64", "!Shift by too many bits"},
      {"let x = -9223372036854775807 - 1; -x", "!Integer overflow"},
      {"1.0 / 0.0", "inf"},
      {"1 + \"a\" * 2", "!Function not found: * (string, i64)"},
      {"5 & 1.0", "!Function not found: & (i64, f64)"},
  });
}

TEST(Language, Comparisons) {
  check({
      {"42 == 42.0", "true"},
      {"42.0 < 42", "false"},
      {"42 >= 42.0", "true"},
      {R"(42 > "42")", "false"},
      {R"(42 == "42")", "false"},
      {R"(42 != "42")", "true"},
      {R"('x' == "x")", "true"},
      {R"("" < 'a')", "true"},
      {R"('x' > "hello")", "true"},
      {R"("apple" < "banana")", "true"},
      {"() == ()", "true"},
      {"true == true", "true"},
      {"true < false", "!Function not found: < (bool, bool)"},
      {"[1, 2] == [1, 2]", "true"},
      {"[1, 2] == [1, 2.0]", "true"},
      {"[1, [2]] != [1, [3]]", "true"},
      {"#{a: 1} == #{a: 1}", "true"},
      {"#{a: 1} == #{a: 2}", "false"},
      {"1..3 == 1..3", "true"},
      {"(1 < 2) && (2 < 3) || false", "true"},
      {"1 && true", "!Data type incorrect: i64 (expecting bool)"},
      {"false && (1 / 0 == 0)", "false"},
      {"true || (1 / 0 == 0)", "true"},
      {"false & true", "false"},
      {"true | false", "true"},
      {"true ^ true", "false"},
  });
}

TEST(Language, NullCoalesceAndElvis) {
  check({
      {"let x; x ?? 5", "5"},
      {"let x = 0; x ?? 5", "0"},
      {"let m = #{a: 1}; m.b ?? 9", "9"},
      {"let x; x?.len()", "()"},
      {"let x; x?.foo", "()"},
      {"let x; x?[0]", "()"},
      {"let m = #{}; m.a?.b?.c", "()"},
      {"let x = [1]; x?[0]", "1"},
      {"let x; x?.a = 5; x", "()"},
      {"let x; x.foo", "!Property 'foo' not found for ()"},
      {"true ?? (1 / 0)", "true"},
  });
}

TEST(Language, VariablesAndConstants) {
  check({
      {"let x; x", "()"},
      {"let x = 1; let x = x + 1; x", "2"},
      {"let x = 1; { let x = 2; } x", "1"},
      {"let x = 1; { x = 2; } x", "2"},
      {"{ let y = 5; } y", "!Variable not found: y"},
      {"undefined", "!Variable not found: undefined"},
      {"x = 1;", "!Variable not found: x"},
      {"const X = 40 + 2; X", "42"},
      {"const X = 1; X = 2;", "!Cannot assign to constant 'X'"},
      {"const X = 1; X += 2;", "!Cannot assign to constant 'X'"},
      {"const A = [1]; A.push(2);", "!Cannot modify constant 'A'"},
      {"const A = [1]; A[0] = 2;", "!Cannot modify constant 'A'"},
      {"const A = [1, 2]; A.len()", "2"},
      {"let _x_ = 1; let c3po = 2; _x_ + c3po", "3"},
      {"let _9 = 1;", "!not a valid name"},
      {"let var = 1;", "!reserved keyword"},
      {"let x = 1; is_def_var(\"x\")", "true"},
      {"is_def_var(\"nope\")", "false"},
      {"let a = 1; let b = a; b = 2; a", "1"},
      {"let a = [1]; let b = a; b.push(2); a", "[1]"},
  });
}

// Which variable a name means when others of the same name come and go:
// blocks, loops, caught errors, closures, calls in the caller's scope and
// eval(), which adds variables the parser never saw.
TEST(Language, ShadowingFindsTheNewest) {
  check({
      {"let x = 1; let y = 2; let x = 3; x + y", "5"},
      {"let x = 1; let x = 2; { let q = 0; } x", "2"},
      {"let x = 1; let x = 2; if true { let y = 3; } x", "2"},
      {"let x = 1; let s = 0; for x in [10, 20] { let t = x; s += t; } s + x", "31"},
      {"let x = 1; let s = 0; for (v, x) in [5, 6] { s += x; } s * 10 + x", "11"},
      {"let x = 1; let n = 0; while n < 2 { let x = n; n += 1; } x", "1"},
      {"let e = 1; try { throw 5; } catch (e) { let k = e; } e", "1"},
      {"let e = 1; try { throw 5; } catch (e) { e }", "5"},
      {"let x = 1; let v = 0; eval(\"let x = 2; let x = 3;\"); x", "3"},
      {"let x = 1; let v = 0; eval(\"let w = 2;\"); let u = 0; x + w", "3"},
      {"let x = 1; let x = 2; eval(\"let q = 0;\"); x", "2"},
      {"fn f(x) { let y = x * 2; eval(\"let x = 7;\"); x + y } f(1)", "9"},
      {"fn g() { let a = 5; a } let a = 1; let b = 0; g!() + a", "6"},
      {"fn h(a) { a + k } let k = 10; let a = 1; h!(2) + a", "13"},
      {"let k = 2; let f = |x| { let k2 = k * x; k2 }; let k = 100; f.call(3) + k", "106"},
      {"let f = |x| { let x = x + 1; x }; f.call(1)", "2"},
      {"let a = 1; let b = `${ let a = 5; a }`; a", "1"},
      {"let x = [1]; let y = 0; x.push(2); x", "[1, 2]"},
      {"let x = 1; let y = 0; x += 4; x", "5"},
  });
}

TEST(Language, BlocksAndStatements) {
  check({
      {"let a = { 40 + 2 }; a", "42"},
      {"let a = { let b = 1; b + 1; }; a", "2"},
      {"let a = { let b = 1; }; a", "()"},
      {"{}", "()"},
      {"1; 2; 3", "3"},
      {"let x = 1 let y = 2;", "!expecting ';' to terminate this statement"},
      {"if true { 1 } 2", "2"},
      {"let x = 1 + { 2 } * 3; x", "7"},
      {"return 5; 6", "5"},
      {"return;", "()"},
      {";;; 4", "4"},
  });
}

TEST(Language, If) {
  check({
      {"if 1 > 0 { \"yes\" } else { \"no\" }", R"("yes")"},
      {"let x = if false { 1 }; x", "()"},
      {"let x = 1 + if true { 42 } else { 123 } / 2; x", "22"},
      {"let n = 5; if n < 0 { -1 } else if n == 0 { 0 } else { 1 }", "1"},
      {"if 1 { 2 }", "!Data type incorrect: i64 (expecting bool)"},
      {"if (true) print(1);", "!expecting '{'"},
  });
}

TEST(Language, Switch) {
  check({
      {"switch 2 { 1 => \"one\", 2 => \"two\", _ => \"many\" }", R"("two")"},
      {"switch 9 { 1 => \"one\", _ => \"many\" }", R"("many")"},
      {"switch 9 { 1 => \"one\" }", "()"},
      {"let x = switch \"b\" { \"a\" => 1, \"b\" => 2, }; x", "2"},
      {"switch 1.0 { 1 => \"int\", 1.0 => \"float\", _ => \"?\" }", R"("float")"},
      {"switch 3 { 1 | 2 => \"low\", 3 | 4 => \"mid\", _ => \"high\" }", R"("mid")"},
      {"let c = false; switch 1 { 1 if c => \"guarded\", _ => \"default\" }", R"("default")"},
      {"switch 42 { 1 => 1, 0..50 if false => 2, -10..20 => 3, 0..50 => 4, 30..100 => 5 }", "4"},
      {"switch 50 { 0..=50 => \"in\", _ => \"out\" }", R"("in")"},
      {"switch 'x' { 0..100 => \"range\", _ => \"other\" }", R"("other")"},
      {"switch [1, \"a\"] { [1, \"a\"] => \"matched\", _ => \"no\" }", R"("matched")"},
      {"switch #{a: 1} { #{a: 1} => \"map\", _ => \"no\" }", R"("map")"},
      {"switch -1 { -1 => \"minus one\", _ => \"no\" }", R"("minus one")"},
      {"switch 2 { 1 => { let y = 10; y } 2 => { let y = 20; y } }", "20"},
      {"let v = 0; switch 1 { 1 => v = 5, _ => v = 6 } v", "5"},
      {"switch 1 { _ => 1, 2 => 2 }", "!the default case must be the last one"},
      {"switch 1 { 1 => 1, 1 => 2 }", "!duplicated switch case"},
      {"switch 1 { 0..5 => 1, 7 => 2 }", "!integer cases must come before range cases"},
      {"switch 1 { _ if true => 1 }", "!the default case cannot have a condition"},
      {"let x = 1; switch 1 { x => 1 }", "!a switch case must be a literal value"},
  });
}

TEST(Language, Loops) {
  check({
      {"let x = 0; let n = 0; while x < 10 { x += 1; if x % 2 == 0 { continue; } n += 1; } n",
       "5"},
      {"let x = 0; loop { x += 1; if x == 3 { break; } } x", "3"},
      {"let x = 0; let r = loop { x += 1; if x == 3 { break x * 100; } }; r", "300"},
      {"let x = 0; let r = while x < 5 { x += 1; }; r", "()"},
      {"let x = 0; let r = while true { x += 1; if x > 4 { break \"done\"; } }; r",
       R"("done")"},
      {"let x = 10; do { x -= 1; } while x > 5; x", "5"},
      {"let x = 10; do { x -= 1; } until x < 5; x", "4"},
      {"let x = 0; do { x += 1; } while false; x", "1"},
      {"let r = do { break 7; } until true; r", "7"},
      {"let s = 0; for i in 0..5 { s += i; } s", "10"},
      {"let s = 0; for i in 0..=5 { s += i; } s", "15"},
      {"let s = 0; for i in 5..0 { s += i; } s", "0"},
      {"let v = []; for x in [1, 2, 3] { v.push(x * 2); } v", "[2, 4, 6]"},
      {"let v = []; for (x, i) in [\"a\", \"b\"] { v.push(`${i}${x}`); } v", R"(["0a", "1b"])"},
      {"let v = []; for c in \"héj\" { v.push(c); } v", "['h', 'é', 'j']"},
      {"let v = []; for x in range(0, 10, 4) { v.push(x); } v", "[0, 4, 8]"},
      {"let v = []; for x in range(10, 0, -4) { v.push(x); } v", "[10, 6, 2]"},
      {"let v = []; for x in range(0..=10, 5) { v.push(x); } v", "[0, 5, 10]"},
      {"let v = []; for x in range(1.0, 2.0, 0.5) { v.push(x); } v", "[1.0, 1.5]"},
      {"range(0, 10, 0)", "!step of a range cannot be zero"},
      {"let v = []; for (b, i) in 5.bits() { if i < 4 { v.push(b); } } v",
       "[true, false, true, false]"},
      {"let r = for (x, i) in [5, 6, 7] { if x == 6 { break i; } }; r", "1"},
      {"let r = for x in [] { }; r", "()"},
      {"let a = [1, 2]; for x in a { a.push(x); } a", "[1, 2, 1, 2]"},
      {"for x in #{a: 1} { }", "!For loop expects an iterable value, not map"},
      {"for x in 5 { }", "!For loop expects an iterable value, not i64"},
      {"let n = 0; for i in 0..3 { for j in 0..3 { if j == 1 { break; } n += 1; } } n", "3"},
      {"break;", "!'break' is not inside a loop"},
      {"fn f() { continue; }", "!'continue' is not inside a loop"},
      {"while true { fn f() {} }", "!functions can only be defined at global level"},
  });
}

TEST(Language, InOperator) {
  check({
      {"2 in [1, 2, 3]", "true"},
      {"2.0 in [1, 2, 3]", "true"},
      {"\"x\" in [1, 2]", "false"},
      {"\"a\" in #{a: 1}", "true"},
      {"\"b\" in #{a: 1}", "false"},
      {"'w' in \"hello, world\"", "true"},
      {"\"wor\" in \"hello, world\"", "true"},
      {"42 in -100..100", "true"},
      {"100 in 0..100", "false"},
      {"100 in 0..=100", "true"},
      {"5 !in [1, 2]", "true"},
      {"1 in 5", "!Function not found: contains (i64, i64)"},
  });
}

TEST(Language, Strings) {
  check({
      {R"("a" + 1 + 2.5 + true + () + 'c')", R"("a12.5truec")"},
      {R"(1 + "a")", R"("1a")"},
      {R"('a' + 'b')", R"("ab")"},
      {R"("x" + [1, "y"])", R"("x[1, \"y\"]")"},
      {R"("x" + #{a: 1})", R"("x#{\"a\": 1}")"},
      {R"(let s = "ab"; s += 'c'; s += 1; s)", R"("abc1")"},
      {R"("hello" - 'l')", R"("heo")"},
      {R"("hello" - "ll")", R"("heo")"},
      {R"(let s = "hello"; s[0])", "'h'"},
      {R"(let s = "hello"; s[-1])", "'o'"},
      {R"("héllo"[1])", "'é'"},
      {R"("foo"[3])", "!String index 3 out of bounds: only 3 characters"},
      {R"(let s = "hello"; s[0] = 'J'; s)", R"("Jello")"},
      {R"(let s = "héllo"; s[1] = 'e'; s)", R"("hello")"},
      {R"(let s = "hi"; s[0] = "x";)", "!Data type incorrect: string (expecting char)"},
      {R"(let x = 42; `x = ${x}, next = ${x + 1}`)", R"("x = 42, next = 43")"},
      {R"(let x = 42; `${ let w = `${x} world`; if x > 1 { w += "s" } w }!`)",
       R"("42 worlds!")"},
      {R"(`${[1, 2]} ${#{a: ()}} ${()}.`)", R"("[1, 2] #{\"a\": ()} .")"},
      {R"(let a = "x"; let b = a; b += "y"; a)", R"("x")"},
  });
}

TEST(Language, Arrays) {
  check({
      {"[1, 2, 3,]", "[1, 2, 3]"},
      {"[1, \"a\", [true], ()]", R"([1, "a", [true], ()])"},
      {"[1, 2, 3][0]", "1"},
      {"[1, 2, 3][-1]", "3"},
      {"[1, 2, 3][-3]", "1"},
      {"[1, 2, 3][3]", "!Array index 3 out of bounds: only 3 elements"},
      {"[][0]", "!Array index 0 out of bounds: the array is empty"},
      {"[1, 2, 3][-4]", "!out of bounds"},
      {"[1][\"a\"]", "!Cannot index into array with string"},
      {"let a = [1, 2]; a[1] = 5; a", "[1, 5]"},
      {"let a = [[1, 2], [3]]; a[0][1] = 9; a", "[[1, 9], [3]]"},
      {"let a = [1, 2]; a[5] = 1;", "!Array index 5 out of bounds"},
      {"let a = [1]; a += 2; a += [3, 4]; a", "[1, 2, 3, 4]"},
      {"[1] + [2, 3]", "[1, 2, 3]"},
      {"let a = [1, 2]; let b = a; a[0] = 9; b", "[1, 2]"},
      {"let a = [[1]]; a[0].push(2); a", "[[1, 2]]"},
      {"let a = [1, 2, 3]; a[1] += 10; a", "[1, 12, 3]"},
  });
}

TEST(Language, ObjectMaps) {
  check({
      {"let m = #{a: 1, \"b c\": 2, ``: 3}; m.a + m[\"b c\"] + m[\"\"]", "6"},
      {"#{b: 2, a: 1}", R"(#{"a": 1, "b": 2})"},
      {"let m = #{a: 1}; m.zzz", "()"},
      {"let m = #{a: 1}; m[\"zzz\"]", "()"},
      {"let m = #{}; m.x = 5; m[\"y\"] = 6; m", R"(#{"x": 5, "y": 6})"},
      {"let m = #{a: #{b: 1}}; m.a.b = 2; m.a.b", "2"},
      {"let m = #{a: [1]}; m.a.push(2); m.a", "[1, 2]"},
      {"let m = #{n: 1}; m.n += 1; m.n *= 10; m", R"(#{"n": 20})"},
      {"let m = #{a: 1}; m += #{b: 2}; m", R"(#{"a": 1, "b": 2})"},
      {"#{a: 1} + #{a: 2, b: 3}", R"(#{"a": 2, "b": 3})"},
      {"#{a: 1, a: 2}", "!duplicated property 'a'"},
      {"let m = #{a: 1}; m.len", "()"},
      {"let m = #{a: 1}; m.len()", "1"},
      {"let m = #{a: 1}; m[1]", "!Object map index must be a string, not i64"},
      {"let m = #{a: 1}; m.b.c", "!Property 'c' not found for ()"},
      {"let x = 5; x.foo = 1;", "!Cannot set property 'foo' of i64"},
      {"let m = #{ `x`: 1 }; m.x", "1"},
  });
}

TEST(Language, Ranges) {
  check({
      {"1..5", "1..5"},
      {"1..=5", "1..=5"},
      {"let r = 2..7; r.start + r.end", "9"},
      {"(1..=5).is_inclusive", "true"},
      {"(1..5).is_exclusive", "true"},
      {"(5..5).is_empty", "true"},
      {"(1..5).contains(4)", "true"},
      {"1.0..2", "!Range bounds must be integers"},
  });
}

TEST(Language, BitFields) {
  check({
      {"let x = 0b1010; x[1]", "true"},
      {"let x = 0b1010; x[0]", "false"},
      {"let x = -1; x[-1]", "true"},
      {"let x = 0; x[64]", "!Bit-field index 64 out of bounds"},
      {"let x = 0; x[3] = true; x", "8"},
      {"let x = 0xff; x[4..8]", "15"},
      {"let x = 0; x[4..=7] = 5; x", "80"},
      {"let x = 0b1100; x.get_bit(2)", "true"},
      {"let x = 0; x.set_bit(1, true); x", "2"},
      {"let x = 0xabcd; x.get_bits(4, 8)", "188"},
      {"let x = 0; x.set_bits(0, 4, 0xf); x", "15"},
  });
}

}  // namespace
}  // namespace rhai::test
