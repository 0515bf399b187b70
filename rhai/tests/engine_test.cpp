// The engine as the host sees it: limits, registered functions, the cancel
// flag, modules, hooks and error positions.
#include <atomic>
#include <thread>

#include "harness.hpp"

using ::testing::HasSubstr;

namespace rhai::test {
namespace {

// Zero or a negative n gives an empty string, since the loop body then never runs.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------- limits

TEST(Limits, ExpressionDepthAtGlobalLevelAndInFunctions) {
  // Wraps the literal in n pairs of parentheses: deep(2) gives "let a = ((1)); a".
  auto deep = [](int n) { return "let a = " + repeat("(", n) + "1" + repeat(")", n) + "; a"; };
  // 60 and 70 lie on either side of the limit of 64 with some room, so the test does not depend on
  // how many levels the surrounding statement uses up itself.
  EXPECT_FALSE(run(deep(60)).failed);
  Outcome o = run(deep(70));
  EXPECT_EQ(o.kind, ErrorKind::Syntax);
  EXPECT_THAT(o.error, HasSubstr("nested too deeply (the limit is 64 levels)"));

  // Functions have their own, lower limit by default...
  std::string in_fn = "fn f() { " + repeat("(", 40) + "1" + repeat(")", 40) + " } f()";
  // 40 levels were picked to fall between the two limits: too many for the 32 of a function body,
  // but within the 64 set for the second run of the same script.
  EXPECT_THAT(run(in_fn).error, HasSubstr("the limit is 32 levels"));
  // ...which the host can raise (the script engine set-up uses 64 for both).
  EXPECT_FALSE(run(in_fn, [](Engine& e) { e.set_max_expr_depths(64, 64); }).failed);
  // And so on for the other nesting forms.
  EXPECT_EQ(run(repeat("{", 70) + repeat("}", 70)).kind, ErrorKind::Syntax);
  EXPECT_EQ(run("let a = " + repeat("[", 70) + repeat("]", 70) + ";").kind, ErrorKind::Syntax);
  // Only 40 levels are written here, fewer than 64, yet refusal is expected: an `if` together with
  // its block has to count for more than one level.
  EXPECT_EQ(run(repeat("if true { ", 40) + "1" + repeat("}", 40)).kind, ErrorKind::Syntax);
}

TEST(Limits, VeryLongExpressionsAreRefusedNotCrashing) {
  // Nothing is nested in this source. The length of a single operator chain has to be enough for
  // the refusal, whereas 20000 separate statements below must still run.
  Outcome o = run("1" + repeat(" + 1", 50000));
  EXPECT_EQ(o.kind, ErrorKind::Syntax);
  EXPECT_THAT(o.error, HasSubstr("too complex"));
  // Long flat scripts are fine.
  EXPECT_EQ(run("let x = 0; " + repeat("x += 1; ", 20000) + "x").value, "20000");
}

TEST(Limits, CallDepth) {
  // f(n) adds 1 for each level, so the result equals the argument and a lost or extra call would
  // show. The upper-case N is a placeholder that occurs once; keep it that way, because only the
  // first one found is replaced.
  const char* recurse = "fn f(n) { if n == 0 { 0 } else { 1 + f(n - 1) } } f(N)";
  auto with = [&](int n) {
    std::string s = recurse;
    s.replace(s.find('N'), 1, std::to_string(n));
    return s;
  };
  // f(60) down to f(0) makes 61 nested calls, just within the default of 64. The argument 100
  // makes 101, which is too many here but fits once the limit is raised to 200.
  EXPECT_EQ(run(with(60)).value, "60");
  Outcome o = run(with(100));
  EXPECT_EQ(o.kind, ErrorKind::StackOverflow);
  EXPECT_THAT(o.error, HasSubstr("more than 64 levels of function calls"));
  // Repeated frames are reported once with a count.
  EXPECT_THAT(o.error, HasSubstr("times)"));
  EXPECT_EQ(run(with(100), [](Engine& e) { e.set_max_call_levels(200); }).value, "100");
  // Zero means that no call is allowed, not that calls are unlimited: even one call of a function
  // that does nothing more must fail.
  EXPECT_EQ(run("fn f() { 1 } f()", [](Engine& e) { e.set_max_call_levels(0); }).kind,
            ErrorKind::StackOverflow);
}

TEST(Limits, RunawayRecursionWithoutALimitEndsInAnErrorNotACrash) {
  // There is no base case, and the call limit is set so high that another guard has to end the
  // recursion. That is why the text expected is "nests too deeply" and not the one about levels of
  // function calls. The three array literals around each call add expression nesting to every
  // level.
  Outcome o = run("fn f(n) { [[[f(n + 1)]]] } f(0)",
                  [](Engine& e) { e.set_max_call_levels(100000000); });
  EXPECT_EQ(o.kind, ErrorKind::StackOverflow);
  EXPECT_THAT(o.error, HasSubstr("nests too deeply"));
}

// The first two scripts end in 1, so that the nested value only has to be freed. In the third, a
// has 200001 pairs of brackets, or 400002 characters if written out, so a length below 2000 shows
// that printing stops early. In the last, a and b are built alike and the answer expected is still
// false: a comparison that gets too deep reports "not equal" and raises no error.
TEST(Limits, DeeplyNestedValuesDoNotCrash) {
  // Built in a loop, values can nest far deeper than any script could
  // write; freeing, printing and comparing them must not exhaust the stack.
  check({
      {"let a = []; for i in 0..200000 { a = [a]; } 1", "1"},
      {"let m = #{}; for i in 0..200000 { m = #{m: m}; } 1", "1"},
      {"let a = []; for i in 0..200000 { a = [a]; } a.to_string().len() < 2000", "true"},
      {"let a = []; let b = []; for i in 0..200000 { a = [a]; b = [b]; } a == b", "false"},
  });
}

TEST(Limits, Operations) {
  // 500 operations have to be enough for ten rounds of the small loop. The other scripts never end
  // by themselves, so if the limit were not enforced the test would hang instead of failing.
  auto limit = [](Engine& e) { e.set_max_operations(500); };
  EXPECT_EQ(run("let x = 0; while x < 10 { x += 1; } x", limit).value, "10");
  Outcome o = run("let x = 0; loop { x += 1; }", limit);
  EXPECT_EQ(o.kind, ErrorKind::TooManyOperations);
  // A limit is not an error a script can catch.
  EXPECT_EQ(run("try { loop { } } catch { 1 }", limit).kind, ErrorKind::TooManyOperations);
}

TEST(Limits, DataSizes) {
  // The limits are tiny so that short literals can reach them and go one past them.
  auto small = [](Engine& e) {
    e.set_max_string_size(10);
    e.set_max_array_size(3);
    e.set_max_map_size(2);
  };
  // An expected text that starts with "!" is part of an error message. The sizes sit right at the
  // edge: s + s is exactly 10 bytes and passes, and adding "x" makes 11 and fails. In the doubling
  // loop the string goes 2, 4, 8, and the step to 16 is refused. A literal that is too long gets
  // its own message, as a syntax matter and not as the result of an operation.
  check(
      {
          {R"("0123456789")", R"("0123456789")"},
          {R"("01234567890")", "!string literal is longer than the maximum allowed"},
          {R"(let s = "01234"; s + s + "x")", "!Length of string exceeds the maximum (10 bytes)"},
          {R"(let s = "01234"; s += "567890";)", "!Length of string exceeds"},
          {R"(`${"01234"}${"567890"}`)", "!Length of string exceeds"},
          {"[1, 2, 3]", "[1, 2, 3]"},
          {"[1, 2, 3, 4]", "!Size of array exceeds the maximum (3 elements)"},
          {"let a = [1, 2, 3]; a.push(4);", "!Size of array exceeds"},
          {"let a = [1, 2]; a + [3, 4]", "!Size of array exceeds"},
          {"let m = #{a: 1, b: 2}; m.c = 3;", "!Size of object map exceeds the maximum (2 properties)"},
          {R"(let s = "ab"; loop { s += s; })", "!Length of string exceeds"},
      },
      small);
  // Limits cannot be caught either.
  EXPECT_EQ(run(R"(try { let s = "ab"; loop { s += s; } } catch { 0 })", small).kind,
            ErrorKind::DataTooLarge);
}

TEST(Limits, Modules) {
  auto setup = [](Engine& e) {
    // The two strings are joined at compile time, so RHAI_TEST_DATA has to be defined as a string
    // literal.
    e.set_module_resolver(file_module_resolver(RHAI_TEST_DATA "/modules"));
    e.set_max_modules(1);
  };
  // With a limit of one module, importing the same one under two names must still pass: distinct
  // modules are counted, not import statements.
  EXPECT_FALSE(run("import \"counter\" as c; import \"counter\" as d; d::VALUE", setup).failed);
  EXPECT_EQ(run("import \"counter\" as c; import \"greeting\" as g;", setup).kind,
            ErrorKind::TooManyModules);
}

// ---------------------------------------------------------------- host functions

TEST(HostFunctions, ExactParameterTypes) {
  // The C++ parameter types of each lambda decide which script types it accepts. There is no
  // conversion between them: 3.0 does not fit INT, 3 does not fit FLOAT and 1 does not fit bool. A
  // `const Value&` parameter takes a value of whatever type, as the `anything` cases show.
  auto setup = [](Engine& e) {
    e.register_fn("show", [](const std::string& name) { return name == "menu/example"; });
    e.register_fn("getstr", [](INT max) { return std::string(static_cast<std::size_t>(max), 'x'); });
    // Returns the opposite of deflt, so a call with true must give false, which shows that the
    // second argument really arrived.
    e.register_fn("yes_no", [](std::string_view prompt, bool deflt) { return !deflt; });
    e.register_fn("is_sysop", [] { return true; });
    e.register_fn("half", [](FLOAT x) { return x / 2; });
    e.register_fn("initial", [](char32_t c) { return c; });
    e.register_fn("count", [](const Array& a) { return static_cast<INT>(a.size()); });
    e.register_fn("keys_of", [](const Map& m) { return static_cast<INT>(m.size()); });
    e.register_fn("anything", [](const Value& v) { return std::string(v.type_name()); });
  };
  // A call that fits no overload is reported with the types of its arguments. The last cases reach
  // host functions by other routes: as a method, where the receiver becomes the first argument,
  // and through a function pointer made from the name. The final one shows that a failed lookup,
  // unlike a limit, can be caught by the script.
  check(
      {
          {R"(show("menu/example"))", "true"},
          {R"(show("nope"))", "false"},
          {"show(1)", "!Function not found: show (i64)"},
          {R"(show("a", "b"))", "!Function not found: show (string, string)"},
          {"getstr(3)", R"("xxx")"},
          {"getstr(3.0)", "!Function not found: getstr (f64)"},
          {R"(yes_no("Log off now", true))", "false"},
          {R"(yes_no("Log off now", 1))", "!Function not found: yes_no (string, i64)"},
          {"is_sysop()", "true"},
          {"is_sysop(1)", "!Function not found: is_sysop (i64)"},
          {"half(3.0)", "1.5"},
          {"half(3)", "!Function not found: half (i64)"},
          {"initial('q')", "'q'"},
          {"count([1, 2])", "2"},
          {"keys_of(#{a: 1})", "1"},
          {"[anything(()), anything(1..2), anything(|| 1)]", R"x(["()", "range", "Fn"])x"},
          {R"("menu/example".show())", "true"},
          {R"(let f = Fn("getstr"); f.call(2))", R"("xx")"},
          {"try { show(1) } catch (e) { e.type }", R"("function_not_found")"},
      },
      setup);
}

TEST(HostFunctions, OverloadsByArityAndType) {
  auto setup = [](Engine& e) {
    e.register_fn("describe", [](INT) { return std::string("int"); });
    e.register_fn("describe", [](const std::string&) { return std::string("string"); });
    e.register_fn("describe", [](INT, INT) { return std::string("two ints"); });
    // One entry serves two types here because the masks are combined for a single parameter. A
    // float is in none of the masks, so describe(1.0) finds nothing.
    e.register_native("describe", {mask_of(Type::Bool) | mask_of(Type::Char)},
                      [](CallContext&, std::span<Value*>) { return Value::string("bool or char"); });
  };
  check(
      {
          {"describe(1)", R"("int")"},
          {R"(describe("x"))", R"("string")"},
          {"describe(1, 2)", R"("two ints")"},
          {"describe(true)", R"("bool or char")"},
          {"describe('c')", R"("bool or char")"},
          {"describe(1.0)", "!Function not found: describe (f64)"},
          // Script functions come first.
          {"fn describe(x) { \"script\" } describe(1)", R"("script")"},
      },
      setup);
}

TEST(HostFunctions, ReplaceStandardFunctionsForTheirTypes) {
  // A host `print` taking a string handles strings; other values keep the
  // standard print (which goes to the print hook).
  std::string host;
  // The registered lambda writes to `host` by reference, so that string has to outlive the run.
  auto setup = [&](Engine& e) {
    e.register_fn("print", [&](const std::string& s) { host += "[" + s + "]"; });
  };
  // The overload is chosen by the value after evaluation: "a" + 1 is already the string "a1" when
  // print is called, so it goes to the host, while 42 goes to the hook.
  Outcome o = run(R"(print("hi"); print(42); print("a" + 1);)", setup);
  EXPECT_FALSE(o.failed) << o.error;
  EXPECT_EQ(host, "[hi][a1]");
  EXPECT_EQ(o.printed, "42\n");
}

TEST(HostFunctions, MutatingTheFirstArgument) {
  auto setup = [](Engine& e) {
    // The arguments arrive as pointers, and the final `true` marks the first one as modified.
    // Writing through a[0] therefore changes the script's own variable, array element or map
    // property in place: x goes from 1 to 3 after two calls. The same mark is what lets a constant
    // be refused.
    e.register_native(
        "bump", {mask_of(Type::Int)},
        [](CallContext&, std::span<Value*> a) {
          *a[0] = Value::integer(a[0]->as_int() + 1);
          return Value();
        },
        true);
  };
  check(
      {
          {"let x = 1; x.bump(); bump(x); x", "3"},
          {"let a = [1]; a[0].bump(); a", "[2]"},
          {"const C = 1; C.bump();", "!Cannot modify constant 'C'"},
          {"let m = #{n: 5}; m.n.bump(); m.n", "6"},
      },
      setup);
}

TEST(HostFunctions, CallBackIntoTheScript) {
  auto setup = [](Engine& e) {
    // Computes f(f(x)): inc takes 1 to 2 to 3, and the closure with k = 10 takes 2 to 20 to 200.
    // An error thrown in the callback passes through this function, which does not catch it, and
    // reaches the script's caller with its text intact.
    e.register_native("apply", {mask_of(Type::FnPtr), mask_of(Type::Int)},
                      [](CallContext& ctx, std::span<Value*> a) {
                        Value first = ctx.call(*a[0], {*a[1]});
                        return ctx.call(*a[0], {first});
                      });
  };
  check(
      {
          {"fn inc(x) { x + 1 } apply(Fn(\"inc\"), 1)", "3"},
          {"let k = 10; apply(|x| x * k, 2)", "200"},
          {"apply(|x| throw \"inner\", 1)", "!Runtime error: inner"},
      },
      setup);
}

TEST(HostFunctions, ErrorsRaisedByTheHost) {
  auto setup = [](Engine& e) {
    // The return type is spelled out because a lambda whose body only throws would be deduced as
    // void. Error::thrown carries a script value, which is what `catch (e)` receives; the plain
    // std::runtime_error below is turned into a runtime error with the same text.
    e.register_fn("getkey", []() -> std::string {
      throw Error::thrown(Value::string("caller gone"));
    });
    e.register_fn("oops", []() -> INT { throw std::runtime_error("disk full"); });
  };
  // The call is put on the second line to show that the engine adds the position: the host gives
  // none when it throws, and getkey starts at character 9.
  Outcome o = run("let a = 1;\nlet k = getkey();", setup);
  EXPECT_EQ(o.kind, ErrorKind::Runtime);
  EXPECT_EQ(o.error, "Runtime error: caller gone (line 2, position 9)");
  check(
      {
          // A script that catches it sees the text, and the same error again later.
          {R"(let seen = []; for i in 0..2 { try { getkey() } catch (e) { seen.push(e) } } seen)",
           R"(["caller gone", "caller gone"])"},
          {"fn menu() { getkey() } menu()",
           "!Runtime error: caller gone (line 1, position 13) in call to function 'menu'"},
          {"oops()", "!Runtime error: disk full"},
      },
      setup);
}

// ---------------------------------------------------------------- cancel flag

TEST(CancelFlag, StopsALoopThatCallsNoFunction) {
  // The flag is shared: the lambda holds its own copy of the pointer, so the flag lives as long as
  // the lambda does.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Raising the flag from inside the script makes the moment certain, without a second thread or a
  // delay. The loop itself then has to notice it, since nothing in its body calls a function.
  Outcome o = run("started(); let x = 0; loop { x += 1; }", [&](Engine& e) {
    e.set_cancel_flag(flag);
    // The caller hangs up once the script is running.
    e.register_fn("started", [flag] { flag->store(true); });
  });
  EXPECT_EQ(o.kind, ErrorKind::Terminated);
  EXPECT_THAT(o.error, HasSubstr("Script terminated"));
}

TEST(CancelFlag, CannotBeCaughtAndWorksFromAnotherThread) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Engine e;
  e.set_cancel_flag(flag);
  e.register_fn("ready", [flag] { flag->store(true); });
  // An exception that left the thread function would end the whole process, so the expected Error
  // is caught inside it. The engine and the flag are used by reference or shared, and remain alive
  // until the join below.
  std::thread t([&] {
    try {
      e.eval("ready(); try { while true { } } catch { }");
      // Reached only if eval returns normally, for example because the script's own catch block
      // swallowed the termination.
      ADD_FAILURE() << "the script was not stopped";
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), ErrorKind::Terminated);
      EXPECT_FALSE(err.catchable());
    }
  });
  // The join has to come before the flag is lowered and the engine is used again; otherwise the
  // loop might miss the flag and run on, and two threads would be using one engine.
  t.join();
  // Not raised: scripts run normally.
  flag->store(false);
  // The same engine must be usable after a terminated run. The sum of 0 to 4999 is 5000 * 4999 / 2
  // = 12497500.
  EXPECT_EQ(to_debug(e.eval("let n = 0; for i in 0..5000 { n += i; } n")), "12497500");
}

// ---------------------------------------------------------------- modules

TEST(Modules, ImportExportAndPrivateFunctions) {
  auto setup = [](Engine& e) {
    e.set_module_resolver(file_module_resolver(RHAI_TEST_DATA "/modules"));
  };
  // A third text in a case is the output expected from print, which is how "loading counter"
  // proves that the module ran once for two imports. Private names are reported as not found, just
  // like names that do not exist. In the x.call case, x itself is changed from 40 to 42.
  check(
      {
          {R"(import "greeting" as g; g::greet("Bob"))", R"("Hello, Bob")"},
          // File names match without regard to case.
          {R"(import "GREETING" as g; g::NAME)", R"("greeting")"},
          {R"(import "greeting" as g; [g::NAME, g::answer, g::shown])",
           R"(["greeting", 42, "visible"])"},
          {R"(import "greeting" as g; g::hidden)", "!Variable not found: g::hidden"},
          {R"(import "greeting" as g; g::counter)", "!Variable not found: g::counter"},
          {R"(import "greeting" as g; g::prefix())", "!Function not found: g::prefix ()"},
          {R"(import "greeting" as g; g::NAME = "x";)", "!Cannot assign to a module's constant"},
          // A module's function pointer keeps reaching its private function.
          {R"(import "greeting" as g; let x = 40; x.call(g::add, 2); x)", "42"},
          // Sub-folders, and modules imported by modules.
          {R"(import "tools/strings" as t; t::twice("A"))", R"("Hello, A / Hello, A")"},
          {R"(import "tools/strings" as t; t::g::NAME)", R"("greeting")"},
          // Global imports are seen by functions; block imports end with the block.
          {R"(import "greeting" as g; fn f() { g::greet("f") } f())", R"("Hello, f")"},
          {R"({ import "greeting" as g; } g::NAME)", "!Module not found: g"},
          // The path may be computed.
          {R"(let name = "greet" + "ing"; import name as g; g::NAME)", R"("greeting")"},
          {"import 42 as g;", "!Data type incorrect: i64 (expecting string)"},
          // A module is run once however often it is imported.
          {R"(import "counter" as a; import "counter" as b; a::VALUE + b::VALUE)", "14",
           "loading counter\n"},
          {R"(import "counter";)", "()", "loading counter\n"},
          {R"(import "missing" as m;)", "!Module not found: missing"},
          {R"(import "cycle_a" as a;)", "!is imported by itself"},
          {R"(import "broken" as b;)", "!in module 'broken'"},
          {R"(import "../modules/greeting" as g;)", "!may not leave the folder"},
          {R"(import "/etc/passwd" as g;)", "!relative to the folder"},
          {"m::f()", "!Module not found: m"},
      },
      setup);
  // Without a resolver nothing can be imported.
  EXPECT_EQ(run(R"(import "greeting" as g;)").kind, ErrorKind::ModuleNotFound);
}

// ---------------------------------------------------------------- hooks and positions

TEST(Hooks, DebugGetsThePosition) {
  Engine e;
  std::vector<std::string> seen;
  // The handler has to be set before eval. It copies the text into its own string, so the entries
  // in `seen` do not depend on the view after the callback returns.
  e.on_debug([&](std::string_view text, std::string_view, Position pos) {
    seen.push_back(std::string(text) + "@" + std::to_string(pos.line) + ":" +
                   std::to_string(pos.column));
  });
  e.eval("let x = 1;\n  debug(x);");
  // ASSERT stops the test here if nothing was recorded, so seen[0] is not read from an empty
  // vector.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "1@2:3");
}

TEST(Errors, LineAndPosition) {
  // Lines and columns both count from 1.
  struct PosCase {
    const char* script;
    ErrorKind kind;
    int line, column;
  };
  // The position is that of the token where the problem was noticed: a missing semicolon is
  // reported at the `let` of the next line, an unterminated string at its opening quote, and a bad
  // index at the bracket. In the script with "ééé", `missing` starts at character 20 but at byte
  // 23, so counting bytes would fail.
  const PosCase cases[] = {
      {"let x = 1;\nlet y = x +;\n", ErrorKind::Syntax, 2, 12},
      {"let s = \"unterminated;", ErrorKind::Syntax, 1, 9},
      {"let x = 1\nlet y = 2;", ErrorKind::Syntax, 2, 1},
      {"let a = 1;\n\n    a.nope();", ErrorKind::FunctionNotFound, 3, 7},
      {"let x = 1;\nx + missing", ErrorKind::VariableNotFound, 2, 5},
      // Positions count characters, not bytes.
      {"let é = 1;", ErrorKind::Syntax, 1, 5},
      {"let s = \"ééé\"; s + missing", ErrorKind::VariableNotFound, 1, 20},
      {"let a = [1];\nlet b = a[7];", ErrorKind::IndexOutOfBounds, 2, 10},
      {"fn f() {\n  throw \"x\";\n}\nf();", ErrorKind::Runtime, 2, 3},
  };
  // Each script gets a new engine, so no state passes from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Engine e;
    try {
      e.eval(c.script);
      ADD_FAILURE() << "no error";
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), c.kind) << err.what();
      EXPECT_EQ(err.position().line, c.line) << err.what();
      EXPECT_EQ(err.position().column, c.column) << err.what();
    }
  }
}

// The calls are listed from the innermost outwards, each with the place it was called from, after
// the position of the throw itself.
TEST(Errors, TextNamesTheProblemAndWhere) {
  check({
      {"let x = 1 +;", "!Syntax error: expecting an expression, found ';' (line 1, position 12)"},
      {"fn a() { b() }\nfn b() { throw \"deep\"; }\na()",
       "!Runtime error: deep (line 2, position 10) in call to function 'b' (line 1, position 10) "
       "in call to function 'a' (line 3, position 1)"},
      {"\xff", "!not valid UTF-8"},
  });
}

// Names are looked up only when the script runs, so calling an unknown function still compiles.
TEST(Engine, CompileChecksSyntaxOnly) {
  Engine e;
  EXPECT_NO_THROW(e.compile("undefined_function(); let x = 1;"));
  EXPECT_THROW(e.compile("let = ;"), Error);
}

// The closure is still held while the same engine evaluates another script. The engine is declared
// first, so it is destroyed after both values.
TEST(Engine, ValuesOutliveTheRun) {
  Engine e;
  Value f = e.eval("let k = 2; |x| x * k");
  ASSERT_TRUE(f.is(Type::FnPtr));
  EXPECT_TRUE(f.as_fn_ptr().is_anonymous());
  Value m = e.eval("#{list: [1, 2], name: \"n\"}");
  EXPECT_EQ(m.as_map().at("name").as_string(), "n");
}

}  // namespace
}  // namespace rhai::test
