// Script-defined functions, function pointers, closures and exceptions.
#include "harness.hpp"

namespace rhai::test {
namespace {

TEST(Functions, DefinitionAndCalls) {
  check({
      {"fn add(x, y) { x + y } add(2, 3)", "5"},
      {"let r = later(41); fn later(x) { x + 1 } r", "42"},
      {"fn sub(x, y,) { x - y } sub(2, 3,)", "-1"},
      {"fn f(x) { x + 1; } f(1)", "2"},
      {"fn f(x) { return x * 2; 999 } f(4)", "8"},
      {"fn f() { } f()", "()"},
      {"fn fact(n) { if n <= 1 { 1 } else { n * fact(n - 1) } } fact(20)",
       "2432902008176640000"},
      {"fn f(x) { \"one\" } fn f(x, y) { \"two\" } fn f() { \"none\" } f() + f(1) + f(1, 2)",
       R"("noneonetwo")"},
      {"fn f(x) { 1 } fn f(x) { 2 } f(0)", "2"},
      {"fn f(x) { x } f()", "!Function not found: f ()"},
      {"fn f(x) { x } f(1, 2)", "!Function not found: f (i64, i64)"},
      {"fn change(s) { s = 42; } let x = 500; change(x); x", "500"},
      {"fn grow(a) { a.push(1); a } let v = []; grow(v); v", "[]"},
      {"let x = 42; fn foo() { x } foo()", "!Variable not found: x"},
      {"fn f(x, x) { }", "!duplicated parameter 'x'"},
      {"fn f() { fn g() { } }", "!functions can only be defined at global level"},
      {"{ fn g() { } }", "!functions can only be defined at global level"},
      {"fn f() { 1 } is_def_fn(\"f\", 0)", "true"},
      {"fn f() { 1 } is_def_fn(\"f\", 1)", "false"},
      {"fn print(x) { \"mine\" } print(1)", R"("mine")"},
  });
}

TEST(Functions, GlobalConstants) {
  check({
      {"const C = 42; fn foo(x) { x * global::C } foo(2)", "84"},
      {"let v = 1; fn foo() { global::v } foo()", "!Variable not found: global::v"},
      {"{ const INNER = 1; } fn foo() { global::INNER } foo()",
       "!Variable not found: global::INNER"},
      {"const C = 1; global::C", "1"},
  });
}

TEST(Functions, ThisAndMethodCalls) {
  check({
      {"fn change() { this = 42; } let x = 500; x.change(); x", "42"},
      {"fn inc(n) { this += n; } let x = 1; x.inc(2); x.inc(3); x", "6"},
      {"fn double() { this * 2 } 21.double()", "42"},
      {"fn add() { this.push(1); } let a = []; a.add(); a.add(); a", "[1, 1]"},
      {"fn set_x(v) { this.x = v; } let m = #{}; m.set_x(3); m", R"(#{"x": 3})"},
      {"fn f() { this } f()", "!'this' is not bound"},
      {"fn f() { this = 1; } f()", "!'this' is not bound"},
      {"let x = [1, 2]; x.len()", "2"},
      {"let x = [1, 2]; len(x)", "2"},
      {"let x = [1]; push(x, 2); x", "[1, 2]"},
      {"let a = [[1]]; push(a[0], 2); a", "[[1]]"},
      {"const C = 5; fn bump() { this += 1; this } C.bump()", "6"},
      {"let x = 1; x.nope()", "!Function not found: nope (i64)"},
  });
}

TEST(Functions, CallerScope) {
  check({
      {"fn foo(y) { x += y; let z = 0; x } let x = 1; foo!(41); x", "42"},
      {"fn foo(y) { let z = 5; } foo!(1); z", "!Variable not found: z"},
      {"fn foo(y) { x += y; x } let x = 1; let f = Fn(\"foo\"); call!(f, 2)", "3"},
      {"fn foo() { x } let x = 1; foo()", "!Variable not found: x"},
  });
}

TEST(Functions, FunctionPointers) {
  check({
      {"fn foo(x) { 41 + x } let f = Fn(\"foo\"); f.call(1)", "42"},
      {"fn foo(x) { 41 + x } let f = foo; f.call(1)", "42"},
      {"fn foo(x) { 41 + x } call(Fn(\"foo\"), 1)", "42"},
      {"fn foo(x) { x } Fn(\"foo\")", "Fn(foo)"},
      {"fn foo(x) { x } print(Fn(\"foo\"));", "()", "Fn(foo)\n"},
      {"let f = Fn(\"foo\"); f.name", R"("foo")"},
      {"Fn(\"len\").call(\"hello\")", "5"},
      {"let f = Fn(\"hello_world\"); f.call(0)", "!Function not found: hello_world (i64)"},
      {"Fn(\"f::do_work\")", "!Invalid function name: f::do_work"},
      {"fn mul(x, y) { x * y } let c = Fn(\"mul\").curry(21); c.call(2)", "42"},
      {"fn mul(x, y) { x * y } curry(Fn(\"mul\"), 6).call(7)", "42"},
      {"fn add(x) { this += x; } let f = Fn(\"add\"); let x = 41; x.call(f, 1); x", "42"},
      {"fn add(x) { this += x; } let f = Fn(\"add\"); f.call(1)", "!'this' is not bound"},
      {"fn add(x) { this += x; } let f = Fn(\"add\"); call(f, 41, 1)",
       "!Function not found: add (i64, i64)"},
      {"fn m1(x) { 1 } fn m2(x) { 2 } let table = [Fn(\"m1\"), Fn(\"m2\")]; table[1].call(0)",
       "2"},
      {"let f = |x| x * 2; f(21)", "42"},
      {"let f = Fn(\"nope\"); f.is_anonymous", "false"},
  });
}

TEST(Functions, Closures) {
  check({
      {"let f = |x| x + 1; f.call(41)", "42"},
      {"let f = || 42; f.call()", "42"},
      {"let f = |x, y| { let z = x * y; z + 1 }; f.call(4, 10)", "41"},
      {"let f = |x| x; f.is_anonymous", "true"},
      {"let f = |x| x; type_of(f)", R"("Fn")"},
      {"let x = 1; let f = |y| x + y; f.call(2)", "3"},
      {"let x = 1; let f = |y| x + y; x = 40; f.call(2)", "42"},
      {"let x = 1; let f = || x += 1; f.call(); f.call(); x", "3"},
      {"let x = 1; is_shared(x)", "false"},
      {"let x = 1; let f = |y| x + y; is_shared(x)", "true"},
      {"let x = 1; let f = |x| x * 2; is_shared(x)", "false"},
      {"let list = []; for i in 0..3 { list.push(|| i); } list.map(|f| f.call())", "[2, 2, 2]"},
      {"fn make(n) { |x| x + n } let add5 = make(5); add5.call(1)", "6"},
      {"let a = 1; let outer = || { let inner = || a * 10; inner.call() }; a = 2; outer.call()",
       "20"},
      {"const K = 3; let f = |x| x * K; f.call(2)", "6"},
      {"let f = |x| x; f.call()", "!Function not found"},
      {"let x = 20; let f = |a| this += x + a; x.call(f, 2)",
       "!Data race detected on variable 'x'"},
      {"let obj = #{ data: 40, action: |x| this.data += x }; obj.action(2); obj.data", "42"},
      {"fn inc(n) { this.count += n; } let o = #{count: 0, bump: Fn(\"inc\")}; o.bump(5); o.count",
       "5"},
      {"let o = #{v: 1}; let get = |m| m.v; get.call(o)", "1"},
      {"let f = |x| { if x > 1 { return \"big\"; } \"small\" }; f.call(5) + f.call(0)",
       R"("bigsmall")"},
      // A closure reaching itself through the variable that holds it.
      {"let f = 0; f = |n| if n == 0 { 0 } else { f.call(n - 1) + 1 }; f.call(5)", "5"},
  });
}

TEST(Functions, Exceptions) {
  check({
      {"throw \"boom\";", "!Runtime error: boom"},
      {"throw;", "!Runtime error"},
      {"try { throw 42; } catch (err) { err + 1 }", "43"},
      {"try { throw #{code: 7}; } catch (e) { e.code }", "7"},
      {"let r = \"none\"; try { print(42 / 0); } catch { r = \"caught\"; } r", R"("caught")"},
      {"fn thrower() { throw \"inner\"; } try { thrower(); } catch (e) { `got ${e}` }",
       R"("got inner")"},
      {"try { 1 / 0 } catch (e) { e.message }", R"("Division by zero: 1 / 0")"},
      {"try { 1 / 0 } catch (e) { e.type }", R"("arithmetic")"},
      {"try {\n  1 / 0\n} catch (e) { [e.line, e.position] }", "[2, 5]"},
      {"try { nope() } catch (e) { e.type }", R"("function_not_found")"},
      {"try { let a = [1]; a[5] } catch (e) { e.type }", R"("index_out_of_bounds")"},
      {"try { try { throw 1; } catch { throw; } } catch (e) { e }", "1"},
      {"try { try { throw 1; } catch { throw 2; } } catch (e) { e }", "2"},
      {"try { throw 1; } catch (e) { } e", "!Variable not found: e"},
      {"let n = 0; for i in 0..5 { try { if i == 2 { break; } } catch { } n += 1; } n", "2"},
      {"fn f(n) { f(n + 1) } try { f(0) } catch { \"caught\" }", "!Stack overflow"},
  });
}

TEST(Functions, Exit) {
  check({
      {"fn foo() { exit(42); } fn bar() { foo(); 1 } let x = bar(); print(x); 0", "42", ""},
      {"exit(); 5", "()"},
      {"try { exit(7); } catch { 0 }", "7"},
      {"[1, 2].map(|x| exit(x * 10))", "10"},
      {"exit(1, 2)", "!Function not found: exit (i64, i64)"},
  });
}

TEST(Functions, Eval) {
  check({
      {"let x = 10; eval(\"x += 32\"); x", "42"},
      {"eval(\"let z = 5\"); z", "5"},
      {"eval(\"{ let z = 5 }\"); z", "!Variable not found: z"},
      {"eval(\"40 + 2\")", "42"},
      {"eval(\"fn f() { }\")", "!functions cannot be defined here"},
      {"eval(\"1 +\")", "!Syntax error"},
  });
}

}  // namespace
}  // namespace rhai::test
