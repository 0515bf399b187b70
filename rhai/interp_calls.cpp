/*
 * Finds the target of a call expression and runs it. Arguments are evaluated first or straight
 * into the callee's scope, and targets are looked up by name and argument count. Script bodies run
 * through run_fn, in a scope leased and filled by call_script or call_direct; native functions are
 * chosen by argument types in pick and run by call_native. A script function wins over natives,
 * and host natives win over built-in ones. A returned value travels through the shared
 * flow_value_, and a failed lookup ends in not_found. Native code calls back in through the
 * CallContext methods at the end.
 */
#include "rhai/interp_parts.hpp"

namespace rhai::detail {

// ---------------------------------------------------------------- calls

const NativeOverload* Interp::pick(const NativeList* list, Value** argv, std::size_t n) const {
  if (!list) return nullptr;
  // Overloads are tried in list order and the first whose masks accept the argument types wins, so
  // a broad overload placed early hides a narrower one after it. With n of 0 the inner loop does
  // not run and the first overload is taken. n must be the count the list was looked up with,
  // because params is indexed up to it.
  for (const NativeOverload& o : list->overloads) {
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i)
      ok = (mask_of(argv[i]->type()) & o.params[i]) != 0;
    if (ok) return &o;
  }
  return nullptr;
}

// Looks a native up afresh, for names known only at run time. The built-in registry is also asked
// when the host has functions of this name and count but none of them accepts the argument types.
const NativeOverload* Interp::find_native(const std::string& name, Value** argv, std::size_t n,
                                          CallCache*) const {
  if (const NativeOverload* o = pick(eng.host.find(name, n), argv, n)) return o;
  return pick(builtin_registry().find(name, n), argv, n);
}

// Caches what depends on name and argument count alone. Argument types can change from one run of
// a call site to the next, so pick still has to run on the lists stored here. With natives false,
// host and builtin keep their old content.
void Interp::resolve_now(CallCache& c, std::uint32_t name, std::size_t arity, const Lib* lib,
                         bool natives) const {
  c.script = lib ? lib->find(name, arity) : nullptr;
  if (natives) {
    const std::string& n = names.name(name);
    c.host = eng.host.find(n, arity);
    c.builtin = builtin_registry().find(n, arity);
  }
  c.lib = lib;
  c.resolved = true;
}

// Reports the argument types as a signature: f called with two integers gives "f (i64, i64)". It
// must not return, since several callers end with it and have no return statement after it.
void Interp::not_found(const std::string& name, Value** argv, std::size_t n,
                       Position pos) const {
  std::string sig = name + " (";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) sig += ", ";
    sig += argv[i]->type_name();
  }
  sig += ")";
  fail(ErrorKind::FunctionNotFound, "Function not found: " + sig, pos);
}

Value Interp::call_native(const NativeOverload& o, Value** argv, std::size_t n, Position pos,
                          Frame& f) {
  CallContext ctx(*this, f, pos);
  try {
    return o.fn(ctx, std::span<Value*>(argv, n));
  } catch (Error& e) {
    // An error from deeper code may already carry the place where it arose, which is more exact
    // than this call, so the position is filled in only when there is none.
    if (e.position().is_none()) e.set_position(pos);
    throw;
  } catch (const FlowSignal&) {
    // Control flow that leaves through native code, for instance out of a script callback, passes
    // on unchanged and does not become a script error.
    throw;
  } catch (const ExitSignal&) {
    throw;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler must stay ahead of the general
    // one to keep its own error kind.
    throw Error(ErrorKind::DataTooLarge, "Out of memory", pos);
  } catch (const std::exception& ex) {
    throw Error::thrown(Value::string(ex.what()), pos);
  }
}

// Runs a body in a scope the caller has already filled with captures and parameters. The limits
// are checked before the body starts, and the result is what exec_stmts leaves in it unless a
// return statement put the value in flow_value_.
inline Value Interp::run_fn(const FnDef& fn, Environment* env, Value* self, Scope& sc,
                           Position pos) {
  // The depth counts calls already running: with a limit of 3, depths 0, 1 and 2 pass and the
  // fourth nested call fails.
  if (call_depth_ >= eng.limits.max_call_levels)
    fail(ErrorKind::StackOverflow,
         "Stack overflow: more than " + std::to_string(eng.limits.max_call_levels) +
             " levels of function calls",
         pos);
  // The script call limit does not bound native stack use, as one call can nest many expressions.
  // This cheap address comparison, for a stack that grows downwards, decides whether check_stack
  // is needed.
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_limit_)
    check_stack(pos);
  tick(pos);
  Frame nf;
  nf.scope = &sc;
  nf.this_ptr = self;
  nf.env = env;
  DepthCount depth(call_depth_);
  try {
    Value result;
    Flow fl = exec_stmts(fn.body, nf, result);
    if (fl == Flow::Return) result = std::move(flow_value_);
    return result;
  } catch (Error& e) {
    // Each script call the error passes through adds its own frame, so the trace builds up from
    // the innermost call outwards.
    e.add_frame(fn.is_anon ? std::string("in closure")
                           : "in call to function '" + names.name(fn.name) + "'",
                pos);
    throw;
  }
}

Value Interp::call_script(const FnDef& fn, Environment* env, Value* self, Value* args,
                          std::size_t n,
                          const std::vector<std::pair<std::uint32_t, Value>>* captures,
                          Position pos) {
  ScopeLease lease(*this);
  Scope& sc = *lease.s;
  // Captures go in before the parameters, so a parameter of the same name is the newer entry and
  // hides the capture. An unshared capture is entered as constant: eval_closure stores constants
  // as plain values and other variables as shared ones.
  if (captures)
    for (const auto& [name, v] : *captures) sc.vars.push_back({name, !v.is_shared(), v});
  // The arguments are moved out, so the caller must not read them afterwards. fn.params needs at
  // least n entries, which holds because fn was chosen by its argument count.
  for (std::size_t i = 0; i < n; ++i) sc.vars.push_back({fn.params[i], false, std::move(args[i])});
  return run_fn(fn, env, self, sc, pos);
}


// Evaluates the arguments straight into the callee's scope, without the temporary buffer
// call_script needs. They are evaluated in the caller's frame f, so they cannot see the parameters
// already pushed.
inline Value Interp::call_direct(const FnDef& fn, const CallExpr* e, Frame& f) {
  // Calls made by the arguments lease (and give back) the scopes after this one.
  ScopeLease lease(*this);
  Scope& sc = *lease.s;
  const std::size_t n = e->args.size();
  for (std::size_t i = 0; i < n; ++i) {
    Value v = eval(e->args[i].get(), f);
    sc.vars.push_back({fn.params[i], false, std::move(v)});
  }
  return run_fn(fn, f.env, nullptr, sc, e->pos);
}


// Suits ordinary calls only: a script function found here runs at once, before eval_call could
// look at e->special or e->caller_scope.
inline Value Interp::call_named(const CallExpr* e, Frame& f) {
  CallCache& c = e->cache;
  resolve(c, e->name, e->args.size(), f.env->lib.get(), true);
  if (c.script) return call_direct(*c.script, e, f);
  return eval_call(e, f);
}

// Entry point that takes a plain Expr. The static_cast is not verified, so x must really be a
// CallExpr.
Value Interp::call_named(Interp& in, const Expr* x, Frame& f) {
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < in.stack_limit_)
    in.check_stack(x->pos);
  return in.call_named(static_cast<const CallExpr*>(x), f);
}


// Runs a script function on the caller's own scope instead of a leased one, so its body can read
// and change the caller's variables. The limit checks repeat those of run_fn, which is not used
// here.
Value Interp::call_in_caller_scope(const FnDef& fn, Frame& f, Value* args, std::size_t n,
                                   Position pos) {
  if (call_depth_ >= eng.limits.max_call_levels)
    fail(ErrorKind::StackOverflow,
         "Stack overflow: more than " + std::to_string(eng.limits.max_call_levels) +
             " levels of function calls",
         pos);
  check_stack(pos);
  tick(pos);
  BlockGuard g(f);  // what the function defines does not survive it
  for (std::size_t i = 0; i < n; ++i)
    f.scope->vars.push_back({fn.params[i], false, std::move(args[i])});
  // The copied frame keeps the caller's scope and environment, but this is unbound and the body
  // does not count as global code, even when the caller's does.
  Frame nf = f;
  nf.this_ptr = nullptr;
  nf.global = false;
  DepthCount depth(call_depth_);
  try {
    Value result;
    Flow fl = exec_stmts(fn.body, nf, result);
    if (fl == Flow::Return) result = std::move(flow_value_);
    return result;
  } catch (Error& e) {
    e.add_frame("in call to function '" + names.name(fn.name) + "'", pos);
    throw;
  }
}

// Calls a closure, a script function or a native, tried in that order. Curried values come before
// the new arguments: a pointer curried with 1 and called with 2 passes 1, 2.
Value Interp::call_fn_ptr(const Value& fpv, Value* self, Value* args, std::size_t n,
                          Position pos, Frame& f) {
  Value hold = fpv;  // the call may replace the variable the pointer came from
  const FnPtr& fp = hold.as_fn_ptr();
  ArgBuf all;
  all.reserve(fp.curried.size() + n);
  for (const Value& c : fp.curried) all.push_back(c);
  for (std::size_t i = 0; i < n; ++i) all.push_back(std::move(args[i]));
  // The pointer holds its environment weakly. Locking keeps it alive during the call; if it is
  // already gone, the caller's environment stands in.
  std::shared_ptr<Environment> env = fp.env.lock();
  Environment* envp = env ? env.get() : f.env;
  if (fp.anon) {
    // Curried values count here too: a closure with two parameters and one curried value takes
    // exactly one more argument.
    if (fp.anon->params.size() != all.size()) {
      PtrBuf argv;
      for (auto& a : all) argv.push_back(&a);
      not_found(fp.name, argv.data(), argv.size(), pos);
    }
    return call_script(*fp.anon, envp, self, all.data(), all.size(), &fp.captures, pos);
  }
  // An id of 0 means the name is not in the name table, so no script function can match and the
  // search goes on to natives.
  std::uint32_t id = names.find(fp.name);
  const Lib* lib = fp.lib ? fp.lib.get() : envp->lib.get();
  if (id)
    if (const FnDef* d = lib->find(id, all.size()))
      return call_script(*d, envp, self, all.data(), all.size(), nullptr, pos);
  // A native receives self as its first argument, so it is looked up with one argument more than a
  // script function, which gets self as its this value.
  PtrBuf argv;
  if (self) argv.push_back(self);
  for (auto& a : all) argv.push_back(&a);
  if (const NativeOverload* o = find_native(fp.name, argv.data(), argv.size(), nullptr))
    return call_native(*o, argv.data(), argv.size(), pos, f);
  not_found(fp.name, argv.data(), argv.size(), pos);
}

// Accepts a function pointer or a string naming a function; the string is first turned into a
// pointer made in frame f. Other types are a type mismatch.
Value Interp::call_value(const Value& fn, Value* self, Value* args, std::size_t n, Frame& f,
                         Position pos) {
  if (fn.is(Type::FnPtr)) return call_fn_ptr(fn, self, args, n, pos, f);
  if (fn.is(Type::String)) {
    Value fp = Value::fn_ptr(make_fn_ptr(fn.as_string(), f));
    return call_fn_ptr(fp, self, args, n, pos, f);
  }
  type_mismatch(fn, "Fn", pos);
}

// Tells how many further arguments fn expects once its curried values are counted, or -1 if that
// cannot be told, as for a name that has only native functions.
int Interp::arity_of(const Value& fn, Frame& f) {
  if (!fn.is(Type::FnPtr) && !fn.is(Type::String)) return -1;
  std::string name = fn.is(Type::String) ? fn.as_string() : fn.as_fn_ptr().name;
  std::size_t curried = fn.is(Type::FnPtr) ? fn.as_fn_ptr().curried.size() : 0;
  if (fn.is(Type::FnPtr) && fn.as_fn_ptr().anon)
    return static_cast<int>(fn.as_fn_ptr().anon->params.size()) - static_cast<int>(curried);
  const Lib* lib = fn.is(Type::FnPtr) && fn.as_fn_ptr().lib ? fn.as_fn_ptr().lib.get()
                                                            : f.env->lib.get();
  std::uint32_t id = names.find(name);
  if (id) {
    // The largest count wins. With one curried value and script functions of 2 and 3 parameters, a
    // = 3 looks for 4 and fails, a = 2 looks for 3 and is returned.
    for (int a = 3; a >= 0; --a)
      if (lib->find(id, curried + static_cast<std::size_t>(a))) return a;
  }
  return -1;
}

// Adapts one element to what the callback accepts. A callback without parameters gets the element
// itself as this and so can change it; the others get a copy, with the index added when arity_of
// reports two or more. An unknown arity of -1 is called with the element alone.
Value Interp::call_with_element(const Value& fn, Value& element, INT index, Frame& f,
                                Position pos) {
  int a = arity_of(fn, f);
  if (a == 0) return call_value(fn, &element, nullptr, 0, f, pos);
  if (a >= 2) {
    Value args[2] = {element, Value::integer(index)};
    return call_value(fn, nullptr, args, 2, f, pos);
  }
  Value args[1] = {element};
  return call_value(fn, nullptr, args, 1, f, pos);
}

// Goes through binop, so a host function for the operator can order its own types. A result that
// is not a bool counts as false.
bool Interp::less_than(const Value& a, const Value& b, Position pos, Frame& f) {
  Value r = binop(Op::Lt, a, b, pos, f);
  return r.is(Type::Bool) && r.as_bool();
}

// Parses text under the engine's limits, with function definitions turned off, and runs it in the
// caller's frame. Errors from parsing and from running both get an "in eval" frame.
Value Interp::eval_text(const std::string& text, Frame& f, Position pos) {
  ParseOptions o;
  o.max_expr_depth = eng.limits.max_expr_depth;
  o.max_fn_expr_depth = eng.limits.max_fn_expr_depth;
  o.max_string_size = eng.limits.max_string_size;
  o.allow_functions = false;
  std::shared_ptr<Lib> lib;
  try {
    lib = parse_script(text, names, o, f.env->source);
  } catch (Error& e) {
    e.add_frame("in eval", pos);
    throw;
  }
  Value result;
  try {
    Flow fl = exec_stmts(lib->main, f, result);
    // A return inside the text ends the text and supplies its value; it does not return from the
    // function around it.
    if (fl == Flow::Return) result = std::move(flow_value_);
  } catch (Error& e) {
    e.add_frame("in eval", pos);
    throw;
  }
  return result;
}

namespace {
// Accepts ASCII letters, digits and underscores, with a letter before the first digit. "_a1"
// passes; "_1a" fails at the 1, and "__" fails at the end because it has no letter.
bool valid_fn_name(const std::string& s) {
  if (s.empty()) return false;
  bool letter = false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (c >= '0' && c <= '9');
    if (!ok) return false;
    if (!letter && c >= '0' && c <= '9') return false;
    if (c != '_' && !(c >= '0' && c <= '9')) letter = true;
  }
  return letter;
}
}  // namespace

Value Interp::eval_call(const CallExpr* e, Frame& f) {
  if (e->special == Special::None && !e->caller_scope) {
    // The target depends only on the name and the number of arguments.
    CallCache& c = e->cache;
    resolve(c, e->name, e->args.size(), f.env->lib.get(), true);
    if (c.script) return call_direct(*c.script, e, f);
  }
  // From here the arguments are evaluated once, left to right, into a buffer that the special
  // forms and the ordinary lookup below share.
  ArgBuf args;
  args.reserve(e->args.size());
  for (const auto& a : e->args) args.push_back(eval(a.get(), f));
  const std::size_t n = args.size();

  // A special form takes over only when the arguments have the count and types it needs. Otherwise
  // it breaks out and the name is looked up like that of an ordinary function.
  switch (e->special) {
    case Special::None: break;
    case Special::FnCtor:
      if (n == 1 && args[0].is(Type::String)) {
        if (!valid_fn_name(args[0].as_string()))
          fail(ErrorKind::FunctionNotFound, "Invalid function name: " + args[0].as_string(),
               e->args[0]->pos);
        return Value::fn_ptr(make_fn_ptr(args[0].as_string(), f));
      }
      break;
    case Special::Call:
      if (n >= 1 && args[0].is(Type::FnPtr)) {
        Value fp = args[0];
        if (e->caller_scope) {
          const FnPtr& p = fp.as_fn_ptr();
          ArgBuf all(p.curried.begin(), p.curried.end());
          for (std::size_t i = 1; i < n; ++i) all.push_back(std::move(args[i]));
          std::uint32_t id = names.find(p.name);
          // Running in the caller's scope is limited to named script functions: closures and
          // natives are reported as not found.
          const FnDef* d = (id && !p.anon) ? f.env->lib->find(id, all.size()) : nullptr;
          if (!d) {
            PtrBuf argv;
            for (auto& a : all) argv.push_back(&a);
            not_found(p.name, argv.data(), argv.size(), e->pos);
          }
          return call_in_caller_scope(*d, f, all.data(), all.size(), e->pos);
        }
        return call_fn_ptr(fp, nullptr, args.data() + 1, n - 1, e->pos, f);
      }
      break;
    case Special::Curry:
      if (n >= 1 && args[0].is(Type::FnPtr)) {
        // The currying is done on a copy, so the pointer passed in keeps its own list of curried
        // values.
        Value fp = args[0];
        FnPtr& p = fp.fn_ptr_mut();
        for (std::size_t i = 1; i < n; ++i) p.curried.push_back(std::move(args[i]));
        return fp;
      }
      break;
    case Special::IsDefVar:
      if (n == 1 && args[0].is(Type::String)) {
        std::uint32_t id = names.find(args[0].as_string());
        return Value::boolean(id != 0 && find_var(f, id) != nullptr);
      }
      break;
    case Special::IsDefFn:
      if (n == 2 && args[0].is(Type::String) && args[1].is(Type::Int)) {
        std::uint32_t id = names.find(args[0].as_string());
        INT arity = args[1].as_int();
        return Value::boolean(id != 0 && arity >= 0 && arity < 256 &&
                              f.env->lib->find(id, static_cast<std::size_t>(arity)) != nullptr);
      }
      break;
    case Special::IsShared:
      if (n == 1) {
        // The evaluated argument is only a value, so whether it is shared has to be read from the
        // variable the expression names. An argument that is not a plain variable is never shared.
        if (e->args[0]->kind == EK::Var) {
          Var* slot = find_var(f, static_cast<const VarExpr*>(e->args[0].get())->name);
          return Value::boolean(slot && slot->value.is_shared());
        }
        return Value::boolean(false);
      }
      break;
    case Special::Eval:
      if (n == 1 && args[0].is(Type::String)) return eval_text(args[0].as_string(), f, e->pos);
      break;
    case Special::Exit:
      if (n <= 1) throw ExitSignal{n == 1 ? std::move(args[0]) : Value()};
      break;
  }

  // Special forms that broke out and calls in the caller's scope skipped the lookup at the top, so
  // the cache has to be made ready here.
  CallCache& c = e->cache;
  resolve(c, e->name, n, f.env->lib.get(), true);
  if (e->caller_scope) {
    if (!c.script) {
      PtrBuf argv;
      for (auto& a : args) argv.push_back(&a);
      not_found(names.name(e->name), argv.data(), n, e->pos);
    }
    return call_in_caller_scope(*c.script, f, args.data(), n, e->pos);
  }
  if (c.script) return call_script(*c.script, f.env, nullptr, args.data(), n, nullptr, e->pos);

  PtrBuf argv;
  for (auto& a : args) argv.push_back(&a);
  const NativeOverload* o = pick(c.host, argv.data(), n);
  if (!o) o = pick(c.builtin, argv.data(), n);
  if (o) {
    // A method called as a function works on the variable given first.
    Target t;
    if (o->mutates_first && n > 0 && e->args[0]->kind == EK::Var) {
      auto* ve = static_cast<const VarExpr*>(e->args[0].get());
      if (Var* slot = find_var(f, ve->name, ve->slot)) {
        // A constant is refused before the native runs, so the call cannot change it halfway.
        if (slot->is_const)
          fail(ErrorKind::AssignToConstant,
               "Cannot modify constant '" + names.name(ve->name) + "'", e->args[0]->pos);
        // The evaluated copy is dropped, as argv[0] is pointed at the variable itself and the
        // native works on that.
        args[0] = Value();
        root_target(ve, f, t, true);
        argv[0] = t.ptr;
      }
    }
    return call_native(*o, argv.data(), n, e->pos, f);
  }
  // A variable holding a function pointer can be called by its name.
  if (Var* slot = find_var(f, e->name)) {
    // This comes last, so a function that accepts the arguments wins over a variable of the same
    // name.
    const Value& v = var_value(*slot, e->pos);
    if (v.is(Type::FnPtr)) {
      Value fp = v;
      return call_fn_ptr(fp, nullptr, args.data(), n, e->pos, f);
    }
  }
  not_found(names.name(e->name), argv.data(), n, e->pos);
}

// Calls a method on a place or on a temporary value. The order tried is a function pointer in a
// map property, the pointer methods call and curry, a call on a given pointer, script functions,
// then natives.
Value Interp::eval_method(const MethodExpr* e, Frame& f) {
  Path path;
  Target t;
  const bool is_path = collect_path(e->obj.get(), f, path);
  Value tmp;
  if (!is_path) tmp = eval(e->obj.get(), f);
  ArgBuf args;
  args.reserve(e->args.size());
  for (const auto& a : e->args) args.push_back(eval(a.get(), f));
  const std::size_t n = args.size();
  // The place is looked up after the arguments have run, since they may change the variable or
  // make the scope's storage move, which would leave t.ptr stale.
  if (is_path) {
    root_target(path.root, f, t, false);
    walk(t, path, path.steps.size(), false, f);
    if (t.short_circuit) return Value();
  } else {
    t.set_temp(std::move(tmp));
  }
  // The arguments have already been evaluated by now, so their side effects happen even when the
  // call is skipped.
  if (e->elvis && t.ptr->is_unit()) return Value();

  // Gets a place the call may change; a constant gives a copy.
  auto make_mutable = [&](bool copy_const) {
    if (!is_path || !t.addressable) return;
    // Script functions and pointers pass true and work on a copy, so their changes to a constant
    // are lost. Natives that change their first argument pass false and get an error instead.
    if (t.is_const) {
      if (!copy_const) {
        auto* ve = static_cast<const VarExpr*>(path.root);
        fail(ErrorKind::AssignToConstant, "Cannot modify constant '" + names.name(ve->name) + "'",
             e->pos);
      }
      Value copy = *t.ptr;
      t.set_temp(std::move(copy));
      return;
    }
    retarget(t, path, path.steps.size(), f, true);
  };

  const std::string& name = names.name(e->name);
  {
    Value& obj = *t.ptr;
    // An object map's property holding a function pointer is called as a
    // method of the map.
    if (obj.is(Type::Map)) {
      const Value* it = obj.as_map().find(name);
      if (it && it->is(Type::FnPtr)) {
        // Copied before make_mutable, which may point t at another place than the one obj refers
        // to.
        Value fp = *it;
        make_mutable(true);
        return call_fn_ptr(fp, t.ptr, args.data(), n, e->pos, f);
      }
    }
    if (obj.is(Type::FnPtr)) {
      if (name == "call") {
        Value fp = obj;
        return call_fn_ptr(fp, nullptr, args.data(), n, e->pos, f);
      }
      if (name == "curry") {
        Value fp = obj;
        FnPtr& p = fp.fn_ptr_mut();
        for (auto& a : args) p.curried.push_back(std::move(a));
        return fp;
      }
    }
    // In obj.call(fp, 1) the object becomes this and the arguments after the pointer are passed
    // on.
    if (name == "call" && n >= 1 && args[0].is(Type::FnPtr)) {
      Value fp = args[0];
      make_mutable(true);
      return call_fn_ptr(fp, t.ptr, args.data() + 1, n - 1, e->pos, f);
    }
  }
  resolve(e->cache, e->name, n, f.env->lib.get(), false);
  if (e->cache.script) {
    make_mutable(true);
    return call_script(*e->cache.script, f.env, t.ptr, args.data(), n, nullptr, e->pos);
  }
  // A native method is a function with the object in front: x.f(a) is looked up as f(x, a). Hence
  // n + 1, and a second cache apart from the script one.
  resolve(e->ncache, e->name, n + 1, nullptr, true);
  PtrBuf argv;
  argv.push_back(t.ptr);
  for (auto& a : args) argv.push_back(&a);
  const NativeOverload* o = pick(e->ncache.host, argv.data(), n + 1);
  if (!o) o = pick(e->ncache.builtin, argv.data(), n + 1);
  if (!o) not_found(name, argv.data(), n + 1, e->pos);
  if (o->mutates_first) {
    make_mutable(false);
    // make_mutable may have moved the target, so the pointer taken earlier is refreshed.
    argv[0] = t.ptr;
  } else if (is_path && t.box && t.addressable) {
    // hold a shared variable while the function runs
    retarget(t, path, path.steps.size(), f, false);
    argv[0] = t.ptr;
  }
  return call_native(*o, argv.data(), n + 1, e->pos, f);
}

Value Interp::eval_mod_call(const ModCallExpr* e, Frame& f) {
  ArgBuf args;
  args.reserve(e->args.size());
  for (const auto& a : e->args) args.push_back(eval(a.get(), f));
  auto mod = find_module(f, e->path, e->pos);
  const FnDef* d = mod->env->lib->find(e->name, args.size());
  // A private function is reported just like a missing one, with the full module path in the
  // message.
  if (!d || d->is_private) {
    std::string full;
    for (auto p : e->path) full += names.name(p) + "::";
    PtrBuf argv;
    for (auto& a : args) argv.push_back(&a);
    not_found(full + names.name(e->name), argv.data(), argv.size(), e->pos);
  }
  // The body runs in the module's environment, so names in it resolve there and not in the
  // caller's.
  return call_script(*d, mod->env.get(), nullptr, args.data(), args.size(), nullptr, e->pos);
}

}  // namespace rhai::detail

// ---------------------------------------------------------------- CallContext

namespace rhai {

// Runs fn in the frame and at the position of the native call this context was made for. The
// vector is taken by value because the call moves the arguments out of it.
Value CallContext::call(const Value& fn, std::vector<Value> args) {
  return in_.call_value(fn, nullptr, args.data(), args.size(), frame_, pos_);
}

Value CallContext::call_with_this(const Value& fn, Value& self, std::vector<Value> args) {
  return in_.call_value(fn, &self, args.data(), args.size(), frame_, pos_);
}

Value CallContext::call_with_element(const Value& fn, Value& element, INT index) {
  return in_.call_with_element(fn, element, index, frame_, pos_);
}

void CallContext::check_string(std::size_t bytes) const { in_.check_string(bytes, pos_); }
void CallContext::check_array(std::size_t n) const { in_.check_array(n, pos_); }
void CallContext::check_map(std::size_t n) const { in_.check_map(n, pos_); }

}  // namespace rhai
