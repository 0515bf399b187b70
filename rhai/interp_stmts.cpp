/*
 * Runs statements and the control flow between them. A statement yields a Flow code and puts its
 * value in an out parameter, while the value of a break or return waits in flow_value_ for the
 * code that ends the loop or run. An expression cannot hand back a Flow code, so there it travels
 * as a FlowSignal exception until an enclosing statement turns it back. Blocks, for loops and
 * catch bodies cut the scope back through guards, which also work when an error passes through.
 * When a run ends, reference cycles are broken.
 */
#include "rhai/interp_parts.hpp"

namespace rhai::detail {

// ---------------------------------------------------------------- running

Value Interp::run_main(const std::shared_ptr<Lib>& lib) {
  root_env_ = std::make_shared<Environment>();
  root_env_->lib = lib;
  root_env_->source = lib->source;
  ScopeLease lease(*this);
  Frame f;
  f.scope = lease.s;
  f.env = root_env_.get();
  f.global = true;
  Value result;
  try {
    Flow fl = exec_stmts(lib->main, f, result);
    if (fl == Flow::Return) result = std::move(flow_value_);
  } catch (ExitSignal& sig) {
    result = std::move(sig.value);
  } catch (const std::bad_alloc&) {
    break_cycles(Value());
    throw Error(ErrorKind::DataTooLarge, "Out of memory", {});
  } catch (const FlowSignal&) {
    // break/continue cannot reach here: the parser refuses them outside loops
  } catch (const Error& e) {
    // The error may carry a thrown value that the host still reads, so the cells it reaches are
    // kept.
    break_cycles(e.value());
    throw;
  }
  result = result.flatten();
  // This runs once the result is final, because cells that the result does not reach are emptied.
  break_cycles(result);
  return result;
}

// A closure that captures the variable holding it (or a value holding it)
// makes a reference cycle that counting never frees. When the run ends, the
// cells it made are emptied, except those the result still reaches.
void Interp::break_cycles(const Value& keep) {
  if (cells_.empty()) return;
  std::unordered_set<const SharedBox*> kept;
  std::vector<const Value*> todo{&keep};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case Type::Shared:
        // A cell's content is queued only the first time the cell is seen, so the search ends even
        // when cells refer to each other.
        if (kept.insert(v->shared_box()).second) todo.push_back(&v->shared_box()->v);
        break;
      case Type::Array:
        for (const Value& e : v->as_array()) todo.push_back(&e);
        break;
      case Type::Map:
        for (const auto& [k, e] : v->as_map().entries()) todo.push_back(&e);
        break;
      case Type::FnPtr:
        for (const Value& c : v->as_fn_ptr().curried) todo.push_back(&c);
        for (const auto& [n, c] : v->as_fn_ptr().captures) todo.push_back(&c);
        break;
      default: break;
    }
  }
  // The local list holds on to every cell until the function ends, so emptying one cannot destroy
  // another that is still to be visited.
  std::vector<Value> cells = std::move(cells_);
  cells_.clear();
  for (Value& c : cells)
    if (!kept.count(c.shared_box())) c.shared_box()->v = Value();
}


Flow Interp::exec_block(const Block& b, Frame& f, Value& result) {
  BlockGuard g(f);
  result.reset();
  for (const auto& s : b) {
    Flow fl = exec(s.get(), f, result);
    // Any other code skips the rest of the block and goes up unchanged; the guard drops the
    // block's variables on this path too.
    if (fl != Flow::Normal) return fl;
  }
  return Flow::Normal;
}

Flow Interp::exec_node(const Stmt* s, Frame& f, Value& result) {
  tick(s->pos);
  // A break, continue or return raised inside an expression arrives as a FlowSignal. The handler
  // below turns it back into a code, with any value already waiting in flow_value_.
  try {
    switch (s->kind) {
      case SK::Expr: {
        const Expr* e = static_cast<const ExprStmt*>(s)->e.get();
        // Compound expressions used as statements are run directly, so a break or return inside
        // them comes back as a code and needs no exception.
        switch (e->kind) {
          case EK::If: return exec_if(static_cast<const IfExpr*>(e), f, result);
          case EK::Block:
          case EK::Switch:
          case EK::While:
          case EK::Do:
          case EK::For: return exec_compound(e, f, result);
          default: result = eval(e, f); return Flow::Normal;
        }
      }
      case SK::Let:
        exec_let(static_cast<const LetStmt*>(s), f);
        result = Value();
        return Flow::Normal;
      case SK::Assign:
        exec_assign(static_cast<const AssignStmt*>(s), f);
        result.reset();
        return Flow::Normal;
      case SK::Return:
      case SK::Break: {
        auto* v = static_cast<const ValueStmt*>(s);
        flow_value_ = v->value ? eval(v->value.get(), f) : Value();
        result = Value();
        return s->kind == SK::Return ? Flow::Return : Flow::Break;
      }
      case SK::Continue: result = Value(); return Flow::Continue;
      case SK::Throw: {
        auto* v = static_cast<const ValueStmt*>(s);
        if (!v->value) {
          // A bare throw raises the most recently caught error again, which in nested catches is
          // the innermost one. It throws a copy, because unwinding the catch removes the stored
          // entry.
          if (!caught_.empty()) throw Error(caught_.back());
          throw Error::thrown(Value(), s->pos);
        }
        Value x = eval(v->value.get(), f);
        throw Error::thrown(std::move(x), s->pos);
      }
      case SK::Try: return exec_try(static_cast<const TryStmt*>(s), f, result);
      case SK::Import:
        exec_import(static_cast<const ImportStmt*>(s), f);
        result = Value();
        return Flow::Normal;
      case SK::Export:
        // Only the names are recorded here; load_module looks up the values once the script has
        // finished.
        for (const auto& [var, alias] : static_cast<const ExportStmt*>(s)->names)
          f.env->exports.emplace_back(var, alias);
        result = Value();
        return Flow::Normal;
      case SK::Noop: result = Value(); return Flow::Normal;
    }
  } catch (const FlowSignal& sig) {
    result = Value();
    return sig.flow;
  }
  return Flow::Normal;
}

void Interp::exec_let(const LetStmt* s, Frame& f) {
  // The initializer runs before the new variable is pushed, so in let x = x + 1 the right-hand x
  // is an earlier one.
  Value v = s->init ? eval(s->init.get(), f) : Value();
  // Constants declared at the top level, outside any block, are also copied into the environment.
  // The copy has to be made before v is moved into the scope.
  if (s->is_const && f.global && f.block_depth == 0) f.env->globals[s->name] = v;
  if (s->exported) f.env->exports.emplace_back(s->name, s->name);
  f.scope->vars.push_back({s->name, s->is_const, std::move(v)});
}

Flow Interp::exec_compound(const Expr* e, Frame& f, Value& result) {
  switch (e->kind) {
    case EK::If: return exec_if(static_cast<const IfExpr*>(e), f, result);
    case EK::Block: return exec_block(static_cast<const BlockExpr*>(e)->body, f, result);
    case EK::Switch: return exec_switch(static_cast<const SwitchExpr*>(e), f, result);
    case EK::While: return exec_while(static_cast<const WhileExpr*>(e), f, result);
    case EK::Do: return exec_do(static_cast<const DoExpr*>(e), f, result);
    case EK::For: return exec_for(static_cast<const ForExpr*>(e), f, result);
    default: result = eval(e, f); return Flow::Normal;
  }
}

Value Interp::eval_compound(const Expr* e, Frame& f) {
  Value r;
  Flow fl = exec_compound(e, f, r);
  // The caller expects a Value, so any other flow leaves as an exception for exec_node to catch.
  if (fl != Flow::Normal) throw FlowSignal{fl};
  return r;
}

bool Interp::eval_bool(const Expr* e, Frame& f, const char*) {
  Value v = eval(e, f);
  if (!v.is(Type::Bool)) type_mismatch(v, "bool", e->pos);
  return v.as_bool();
}

bool Interp::eval_cond(const Expr* e, Frame& f, const char* what) {
  if (e->kind != EK::Binary) return eval_bool(e, f, what);
  auto* b = static_cast<const BinaryExpr*>(e);
  if (is_comparison(b->op)) {
    // Comparing two plain integers gives the answer without building a Value; other operands go
    // through eval_binary and the type check.
    const Value* pa = plain_operand(b->a.get(), f);
    const Value* pb = pa ? plain_operand(b->b.get(), f) : nullptr;
    if (pb && pa->is(Type::Int) && pb->is(Type::Int))
      return cmp_result(b->op, pa->as_int(), pb->as_int());
  }
  Value v = eval_binary(b, f);
  if (!v.is(Type::Bool)) type_mismatch(v, "bool", e->pos);
  return v.as_bool();
}


Flow Interp::exec_while(const WhileExpr* e, Frame& f, Value& result) {
  for (;;) {
    tick(e->pos);
    // A loop without a condition ends only through break, return or an exception.
    if (e->cond && !cond(e->cond.get(), f, "while")) break;
    Value r;
    Flow fl = exec_body(e->body, e->body_plain, f, r);
    // The value given to break becomes the value of the loop, while a loop that runs out gives
    // Value(). A continue needs no branch, as it simply leads to the next pass.
    if (fl == Flow::Break) {
      result = std::move(flow_value_);
      return Flow::Normal;
    }
    if (fl == Flow::Return) return fl;
  }
  result = Value();
  return Flow::Normal;
}

Flow Interp::exec_do(const DoExpr* e, Frame& f, Value& result) {
  for (;;) {
    tick(e->pos);
    Value r;
    Flow fl = exec_body(e->body, e->body_plain, f, r);
    if (fl == Flow::Break) {
      result = std::move(flow_value_);
      return Flow::Normal;
    }
    if (fl == Flow::Return) return fl;
    bool c = cond(e->cond.get(), f, "do");
    // One test serves both forms: with until set, the loop stops when the condition is true,
    // otherwise when it is false.
    if (c == e->until) break;
  }
  result = Value();
  return Flow::Normal;
}

Flow Interp::exec_for(const ForExpr* e, Frame& f, Value& result) {
  // The iterable is evaluated before the loop variable exists, so it cannot refer to it.
  Value it = eval(e->iterable.get(), f);
  BlockGuard g(f);
  // The loop variable is remembered by position, because the body may add variables and make the
  // vector move its elements.
  const std::size_t vi = f.scope->vars.size();
  f.scope->vars.push_back({e->var, false, Value()});
  if (e->counter) f.scope->vars.push_back({e->counter, false, Value()});
  INT count = 0;
  Flow out = Flow::Normal;
  bool stop = false;
  result = Value();

  // Runs the body for one item; false when the loop ends.
  auto step = [&](Value item) -> bool {
    tick(e->pos);
    var_value(f.scope->vars[vi], e->pos) = std::move(item);
    if (e->counter) var_value(f.scope->vars[vi + 1], e->pos) = Value::integer(count);
    ++count;
    Value r;
    Flow fl = exec_body(e->body, e->body_plain, f, r);
    if (fl == Flow::Break) {
      result = std::move(flow_value_);
      stop = true;
      return false;
    }
    if (fl == Flow::Return) {
      out = fl;
      stop = true;
      return false;
    }
    return true;
  };

  switch (it.type()) {
    case Type::Array: {
      const Array& a = it.as_array();  // `it` holds its own reference: changes to the
                                      // variable inside the loop do not disturb it
      for (std::size_t i = 0; i < a.size() && !stop; ++i)
        if (!step(a[i])) break;
      break;
    }
    case Type::String: {
      const std::string& s = it.as_string();
      std::size_t i = 0;
      while (i < s.size() && !stop)
        if (!step(Value::character(decode_utf8(s, i)))) break;
      break;
    }
    case Type::Range: {
      for (INT i = it.range_start(); i < it.range_end() && !stop; ++i)
        if (!step(Value::integer(i))) break;
      break;
    }
    case Type::RangeInclusive: {
      INT a = it.range_start(), b = it.range_end();
      if (a <= b) {
        for (INT i = a;; ++i) {
          // Testing for b before the increment lets a range end at the largest integer without
          // overflowing i.
          if (!step(Value::integer(i)) || i == b) break;
        }
      }
      break;
    }
    case Type::Iterator: {
      const IterSpec& sp = it.as_iter();
      switch (sp.kind) {
        case IterSpec::Kind::IntStep: {
          INT x = sp.from;
          // The sign of the step sets the direction: from 10 to 0 by -3 gives 10, 7, 4 and 1, with
          // the end left out.
          while (sp.step > 0 ? x < sp.to : x > sp.to) {
            if (!step(Value::integer(x))) break;
            // A step that would pass the integer limits ends the loop quietly instead of wrapping
            // around.
            if (__builtin_add_overflow(x, sp.step, &x)) break;
          }
          break;
        }
        case IterSpec::Kind::FloatStep: {
          FLOAT x = sp.ffrom;
          while (sp.fstep > 0 ? x < sp.fto : x > sp.fto) {
            if (!step(Value::floating(x))) break;
            x += sp.fstep;
          }
          break;
        }
        case IterSpec::Kind::Chars: {
          std::size_t i = 0;
          while (i < sp.text.size())
            if (!step(Value::character(decode_utf8(sp.text, i)))) break;
          break;
        }
        case IterSpec::Kind::Bits: {
          // sp.to is a count here and not an end: from 4 with to 3 visits bits 4, 5 and 6.
          for (INT b = sp.from; b < sp.from + sp.to; ++b)
            if (!step(Value::boolean(((static_cast<std::uint64_t>(sp.bits_value) >> b) & 1) != 0)))
              break;
          break;
        }
      }
      break;
    }
    default:
      fail(ErrorKind::NotIterable,
           std::string("For loop expects an iterable value, not ") + it.type_name(),
           e->iterable->pos);
  }
  return out;
}

Flow Interp::exec_switch(const SwitchExpr* e, Frame& f, Value& result) {
  Value v = eval(e->subject.get(), f);
  const Stmt* body = nullptr;
  for (const SwitchCase& c : e->cases) {
    if (c.is_range) {
      // A range case can match only an integer; other subjects move on to the next case.
      if (!v.is(Type::Int)) continue;
      INT x = v.as_int();
      bool in = c.inclusive ? (x >= c.lo && x <= c.hi) : (x >= c.lo && x < c.hi);
      if (!in) continue;
    } else if (!strict_equal(c.value, v)) {
      continue;
    }
    // Several cases can share one body: body_of gives the index of the case that owns the body and
    // its condition, and a negative value means the case has its own.
    const SwitchCase& owner =
        c.body_of >= 0 ? e->cases[static_cast<std::size_t>(c.body_of)] : c;
    // A failed condition does not end the switch; later cases still get their chance, and then the
    // default.
    if (owner.cond && !eval_bool(owner.cond.get(), f, "switch")) continue;
    body = owner.body.get();
    break;
  }
  if (!body) body = e->default_body.get();
  if (!body) {
    result = Value();
    return Flow::Normal;
  }
  return exec(body, f, result);
}

Flow Interp::exec_try(const TryStmt* s, Frame& f, Value& result) {
  try {
    // exec_block's guard has already removed the try body's variables by the time the handler
    // runs.
    return exec_block(s->body, f, result);
  } catch (Error& err) {
    if (!err.catchable()) throw;
    Value ev = error_value(err);
    // Kept so that a bare throw in the catch body can raise it again. Pop removes it on every
    // exit, so the stack matches the nesting of active catches.
    caught_.push_back(err);
    struct Pop {
      std::vector<Error>& v;
      ~Pop() { v.pop_back(); }
    } pop{caught_};
    // This guard covers the error variable as well as the body's own, which is why the body runs
    // through exec_stmts without a second guard.
    BlockGuard g(f);
    if (s->err_var) f.scope->vars.push_back({s->err_var, false, std::move(ev)});
    return exec_stmts(s->catch_body, f, result);
  }
}

}  // namespace rhai::detail
