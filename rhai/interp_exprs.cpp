/*
 * Computes the value of expression nodes. eval_node sends a node to the evaluator for its kind,
 * which evaluates the operands through eval and combines them. For two integers, operators go to
 * int_op; other pairs go to binop, which tries the rules built in here, then host functions, and
 * then reports that no function was found. Variables are read from the frame's scope, and a shared
 * variable is read through its box after a borrow check. Closures turn the variables they capture
 * into shared ones, so both sides see later changes.
 */
#include "rhai/interp_parts.hpp"

namespace rhai::detail {

// ---------------------------------------------------------------- variables

Var* Interp::find_var_by_name(Frame& f, std::uint32_t name) {
  auto& vars = f.scope->vars;
  // Searches from the newest entry back, so an inner variable hides an outer one of the same name.
  // The pointer returned goes stale when the scope grows.
  for (std::size_t i = vars.size(); i-- > 0;)
    if (vars[i].name == name) return &vars[i];
  return nullptr;
}

Value& Interp::var_value(Var& v, Position pos) {
  if (v.value.is_shared()) {
    SharedBox* box = v.value.shared_box();
    // A box marked as borrowed is in use elsewhere, so touching it now is reported as a data race
    // and not read.
    if (box->borrows)
      fail(ErrorKind::DataRace, "Data race detected on variable '" + names.name(v.name) + "'",
           pos);
    return box->v;
  }
  return v.value;
}

Value Interp::eval_var(const VarExpr* e, Frame& f) {
  auto& vars = f.scope->vars;
  // slot counts from the end of the scope, 1 being the newest entry: with 5 variables, slot 2 is
  // vars[3]. A slot of 0 gives no hint, and one beyond the size is ignored.
  if (e->slot != 0 && e->slot <= vars.size()) {
    Var& v = vars[vars.size() - e->slot];
    // The slot is only a hint, since the scope may have a different layout at run time. Comparing
    // names catches that, and the search below then finds the variable.
    if (v.name == e->name) {
      if (v.value.is_shared()) return var_value(v, e->pos);
      return v.value;
    }
  }
  for (std::size_t i = vars.size(); i-- > 0;) {
    if (vars[i].name == e->name) {
      const Value& v = vars[i].value;
      if (v.is_shared()) return var_value(vars[i], e->pos);
      return v;
    }
  }
  // A script function's name on its own is a pointer to it.
  if (f.env->lib->fn_names.count(e->name))
    return Value::fn_ptr(make_fn_ptr(names.name(e->name), f));
  fail(ErrorKind::VariableNotFound, "Variable not found: " + names.name(e->name), e->pos);
}

// ---------------------------------------------------------------- expressions

Value Interp::eval_node(const Expr* e, Frame& f) {
  // Leaves first: they neither nest nor need the stack check.
  if (e->kind == EK::Lit) return static_cast<const LitExpr*>(e)->value;
  if (e->kind == EK::Var) {
    if (const Value* v = plain_operand(e, f)) return *v;
    return eval_var(static_cast<const VarExpr*>(e), f);
  }
  // Nested expressions recurse through here, so deep nesting is stopped while there is still
  // native stack left to raise an error on.
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_limit_)
    check_stack(e->pos);
  switch (e->kind) {
    case EK::Lit: return static_cast<const LitExpr*>(e)->value;
    case EK::Var: return eval_var(static_cast<const VarExpr*>(e), f);
    case EK::This:
      // this is bound only when the function was called as a method or through a pointer with a
      // target, so a null pointer is a script error.
      if (!f.this_ptr) fail(ErrorKind::UnboundThis, "'this' is not bound", e->pos);
      return *f.this_ptr;
    case EK::ModVar: return eval_mod_var(static_cast<const ModVarExpr*>(e), f);
    case EK::Interp: return eval_interp(static_cast<const InterpExpr*>(e), f);
    case EK::Array: return eval_array(static_cast<const ArrayExpr*>(e), f);
    case EK::Map: return eval_map(static_cast<const MapExpr*>(e), f);
    case EK::Index: return eval_index(static_cast<const IndexExpr*>(e), f);
    case EK::Prop: return eval_prop(static_cast<const PropExpr*>(e), f);
    case EK::Method: return eval_method(static_cast<const MethodExpr*>(e), f);
    case EK::Call: return eval_call(static_cast<const CallExpr*>(e), f);
    case EK::ModCall: return eval_mod_call(static_cast<const ModCallExpr*>(e), f);
    case EK::Unary: return eval_unary(static_cast<const UnaryExpr*>(e), f);
    case EK::Binary: return eval_binary(static_cast<const BinaryExpr*>(e), f);
    case EK::Closure: return eval_closure(static_cast<const ClosureExpr*>(e), f);
    case EK::Block:
    case EK::If:
    case EK::Switch:
    case EK::While:
    case EK::Do:
    case EK::For: return eval_compound(e, f);
  }
  return Value();
}

// Joins text parts and the displayed values of embedded blocks into one string.
Value Interp::eval_interp(const InterpExpr* e, Frame& f) {
  std::string s;
  for (const auto& part : e->parts) {
    if (part.is_text) {
      s += part.text;
    } else {
      Value r;
      Flow fl = exec_block(part.block, f, r);
      // An expression can only hand back a value, so a break, continue or return inside the block
      // leaves as an exception.
      if (fl != Flow::Normal) throw FlowSignal{fl};
      s += to_display(r);
    }
    // Checked after each part, so an oversized string stops the work before the remaining blocks
    // run.
    check_string(s.size(), e->pos);
  }
  return Value::string(std::move(s));
}

Value Interp::eval_array(const ArrayExpr* e, Frame& f) {
  // The size is known from the literal, so one that is too large fails before any item is
  // evaluated.
  check_array(e->items.size(), e->pos);
  Array a;
  a.reserve(e->items.size());
  for (const auto& item : e->items) a.push_back(eval(item.get(), f));
  return Value::array(std::move(a));
}

Value Interp::eval_map(const MapExpr* e, Frame& f) {
  check_map(e->items.size(), e->pos);
  Map m;
  // A repeated key overwrites the earlier value, yet the repeated entries count towards the limit
  // checked above.
  for (const auto& [k, item] : e->items) m[k] = eval(item.get(), f);
  return Value::map(std::move(m));
}

// Makes a function pointer that carries its code and the outer variables it uses. call_script
// later puts these captures into the scope of the call.
Value Interp::eval_closure(const ClosureExpr* e, Frame& f) {
  FnPtr p;
  p.name = names.name(e->def->name);
  p.anon = e->def;
  // The owning library is held strongly, so the closure's code outlives the script text it came
  // from. The environment is held weakly, and call_fn_ptr falls back to the caller's when it has
  // gone.
  p.lib = e->owner->shared_from_this();
  p.env = f.env->weak_from_this();
  for (std::uint32_t name : e->def->free_vars) {
    Var* slot = find_var(f, name);
    // A free variable that is not in scope now is left out, so reading it in the body goes through
    // the ordinary lookup and may fail there.
    if (!slot) continue;
    if (slot->is_const) {
      // A constant cannot change, so a flattened value is enough and the variable itself stays
      // unshared.
      p.captures.emplace_back(name, slot->value.flatten());
      continue;
    }
    // The variable becomes shared: the closure and the scope see one value.
    if (!slot->value.is_shared()) {
      slot->value = Value::make_shared(std::move(slot->value));
      cells_.push_back(slot->value);
    }
    // A second closure over the same variable finds it already shared and captures the same box,
    // so the two closures see each other's changes.
    p.captures.emplace_back(name, slot->value);
  }
  return Value::fn_ptr(std::move(p));
}

// Reads a variable through a module path, or from the environment's globals for global::name. The
// value is returned as a copy, so this is no way to change it.
Value Interp::eval_mod_var(const ModVarExpr* e, Frame& f) {
  if (e->global) {
    auto it = f.env->globals.find(e->name);
    if (it == f.env->globals.end())
      fail(ErrorKind::VariableNotFound, "Variable not found: global::" + names.name(e->name),
           e->pos);
    return it->second;
  }
  auto mod = find_module(f, e->path, e->pos);
  auto it = mod->vars.find(e->name);
  if (it == mod->vars.end()) {
    std::string full;
    for (auto p : e->path) full += names.name(p) + "::";
    fail(ErrorKind::VariableNotFound, "Variable not found: " + full + names.name(e->name),
         e->pos);
  }
  return it->second;
}

Value Interp::eval_unary(const UnaryExpr* e, Frame& f) {
  Value v = eval(e->a.get(), f);
  switch (e->op) {
    case Op::Neg:
      if (v.is(Type::Int)) {
        // The most negative integer has no positive counterpart in 64 bits, and negating it would
        // be undefined behaviour in C++.
        if (v.as_int() == INT64_MIN)
          fail(ErrorKind::Arithmetic, "Integer overflow: -" + int_text(v.as_int()), e->pos);
        return Value::integer(-v.as_int());
      }
      if (v.is(Type::Float)) return Value::floating(-v.as_float());
      break;
    case Op::Plus:
      if (v.is(Type::Int) || v.is(Type::Float)) return v;
      break;
    case Op::Not:
      if (v.is(Type::Bool)) return Value::boolean(!v.as_bool());
      break;
    default: break;
  }
  // What the cases above do not handle can be supplied by the host as a function of one argument
  // named after the operator.
  Value* argv[1] = {&v};
  std::string name = op_text(e->op);
  if (const NativeOverload* o = pick(eng.host.find(name, 1), argv, 1))
    return call_native(*o, argv, 1, e->pos, f);
  not_found(name, argv, 1, e->pos);
}

Value Interp::eval_binary(const BinaryExpr* e, Frame& f) {
  switch (e->op) {
    case Op::And:
    case Op::Or: {
      Value a = eval(e->a.get(), f);
      // Both sides must be bool; the right one is checked only if it is evaluated, so false && 1
      // gives false while true && 1 is a type mismatch.
      if (!a.is(Type::Bool)) type_mismatch(a, "bool", e->a->pos);
      // One test serves both operators. For || the right side is skipped when the left is true,
      // for && when it is false; that is when the value equals whether the operator is Or.
      if (a.as_bool() == (e->op == Op::Or)) return a;
      Value b = eval(e->b.get(), f);
      if (!b.is(Type::Bool)) type_mismatch(b, "bool", e->b->pos);
      return b;
    }
    case Op::Coalesce: {
      Value a = eval(e->a.get(), f);
      if (!a.is_unit()) return a;
      return eval(e->b.get(), f);
    }
    case Op::In:
    case Op::NotIn: {
      // The item on the left is evaluated first, although contains takes the container as its
      // first argument.
      Value item = eval(e->a.get(), f);
      Value container = eval(e->b.get(), f);
      bool r = contains(container, item, e->pos, f);
      return Value::boolean(e->op == Op::In ? r : !r);
    }
    default: {
      // Two plain operands cannot change each other: integers are taken
      // where they are. Otherwise the left one is copied before the right
      // one runs, as it may change what the left one read.
      const Value* pa = plain_operand(e->a.get(), f);
      // The right side is looked at only if the left is plain. Were the left still to be
      // evaluated, it could change the variable that pb points to.
      const Value* pb = pa ? plain_operand(e->b.get(), f) : nullptr;
      if (pb && pa->is(Type::Int) && pb->is(Type::Int))
        return int_op(e->op, pa->as_int(), pb->as_int(), e->pos);
      Value a = pa ? *pa : eval(e->a.get(), f);
      Value b = pb ? *pb : eval(e->b.get(), f);
      if (a.is(Type::Int) && b.is(Type::Int)) return int_op(e->op, a.as_int(), b.as_int(), e->pos);
      return binop(e->op, a, b, e->pos, f);
    }
  }
}

// Integer arithmetic that reports overflow as an error and does not wrap around. Comparisons and
// ranges of two integers are handled here as well.
Value Interp::int_op_rest(Op op, INT x, INT y, Position pos) {
  INT r;
  switch (op) {
    case Op::Add:
      if (__builtin_add_overflow(x, y, &r)) overflow(x, op, y, pos);
      return Value::integer(r);
    case Op::Sub:
      if (__builtin_sub_overflow(x, y, &r)) overflow(x, op, y, pos);
      return Value::integer(r);
    case Op::Mul:
      if (__builtin_mul_overflow(x, y, &r)) overflow(x, op, y, pos);
      return Value::integer(r);
    case Op::Div:
      if (y == 0) fail(ErrorKind::Arithmetic, "Division by zero: " + int_text(x) + " / 0", pos);
      // The quotient would be one more than the largest integer, so this single case overflows.
      // Dividing by zero has been ruled out above.
      if (x == INT64_MIN && y == -1) overflow(x, op, y, pos);
      return Value::integer(x / y);
    case Op::Mod:
      if (y == 0) fail(ErrorKind::Arithmetic, "Division by zero: " + int_text(x) + " % 0", pos);
      // The remainder by -1 is 0 for any x. Computing it for the most negative integer is
      // undefined in C++ and can trap, so the operation is not carried out.
      if (y == -1) return Value::integer(0);
      return Value::integer(x % y);
    case Op::Pow: {
      if (y < 0)
        fail(ErrorKind::Arithmetic,
             "Integer raised to a negative power: " + int_text(x) + " ** " + int_text(y), pos);
      // Squares repeatedly, taking one bit of the exponent per turn. For 3 ** 5, result becomes 3,
      // base goes to 9 and then 81, and the last bit gives 3 * 81 = 243. With y of 0 the loop is
      // skipped and the result is 1.
      INT result = 1, base = x, n = y;
      while (n > 0) {
        if (n & 1)
          if (__builtin_mul_overflow(result, base, &result)) overflow(x, op, y, pos);
        n >>= 1;
        // The base is squared only if bits are left. In 2 ** 62 the last turn uses a base of 2 to
        // the 32nd; squaring it once more would report an overflow although the result fits.
        if (n > 0 && __builtin_mul_overflow(base, base, &base)) overflow(x, op, y, pos);
      }
      return Value::integer(result);
    }
    case Op::Shl:
    case Op::Shr: {
      bool left = op == Op::Shl;
      INT n = y;
      // A negative count shifts the other way: 8 << -1 becomes 8 >> 1, which is 4. The most
      // negative count cannot be negated and is refused first.
      if (n < 0) {
        if (n == INT64_MIN) overflow(x, op, y, pos);
        n = -n;
        left = !left;
      }
      // C++ leaves a shift of a 64-bit value by 64 or more undefined, so it becomes a script
      // error. Counts from 0 to 63 pass.
      if (n >= 64)
        fail(ErrorKind::Arithmetic,
             "Shift by too many bits: " + int_text(x) + " " + op_text(op) + " " + int_text(y),
             pos);
      // The left shift goes through an unsigned type and drops the high bits without an overflow
      // error. The right shift keeps the sign, so -8 >> 1 is -4.
      return Value::integer(left ? static_cast<INT>(static_cast<std::uint64_t>(x) << n)
                                 : (x >> n));
    }
    case Op::BitAnd: return Value::integer(x & y);
    case Op::BitOr: return Value::integer(x | y);
    case Op::BitXor: return Value::integer(x ^ y);
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: return Value::boolean(cmp_result(op, x, y));
    case Op::Range: return Value::range(x, y, false);
    case Op::RangeIncl: return Value::range(x, y, true);
    default: break;
  }
  fail(ErrorKind::FunctionNotFound, std::string("Function not found: ") + op_text(op) +
                                        " (i64, i64)",
       pos);
}

// Unlike the integer version this raises no errors: dividing by zero follows floating-point rules
// and gives an infinity or NaN. For an operator it does not know, ok is false and binop goes on to
// host functions.
Value Interp::float_op(Op op, FLOAT x, FLOAT y, Position, bool& ok) {
  ok = true;
  switch (op) {
    case Op::Add: return Value::floating(x + y);
    case Op::Sub: return Value::floating(x - y);
    case Op::Mul: return Value::floating(x * y);
    case Op::Div: return Value::floating(x / y);
    case Op::Mod: return Value::floating(std::fmod(x, y));
    case Op::Pow: return Value::floating(std::pow(x, y));
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: return Value::boolean(cmp_result(op, x, y));
    default: ok = false; return Value();
  }
}

// Compares by content, looking through shared boxes. Numbers of different types compare by value,
// so 1 equals 1.0, and a char equals a string of that one character. Otherwise different types are
// unequal, with no error.
bool Interp::values_equal(const Value& ra, const Value& rb, int depth) {
  const Value& a = ra.get();
  const Value& b = rb.get();
  Type ta = a.type(), tb = b.type();
  // Two integers are compared directly, because a conversion to floating point could make large
  // neighbouring values look the same.
  if (ta == Type::Int && tb == Type::Int) return a.as_int() == b.as_int();
  if (is_numeric(ta) && is_numeric(tb)) return as_number(a) == as_number(b);
  if ((ta == Type::String || ta == Type::Char) && (tb == Type::String || tb == Type::Char) &&
      ta != tb)
    return as_text(a) == as_text(b);
  if (ta != tb) return false;
  if (depth > 256) return false;  // absurdly deep values are not compared
  if (ta == Type::Array) {
    const Array& x = a.as_array();
    const Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!values_equal(x[i], y[i], depth + 1)) return false;
    return true;
  }
  if (ta == Type::Map) {
    const Map& x = a.as_map();
    const Map& y = b.as_map();
    // With equal sizes it is enough to find each key of x in y: y then has no room for a key that
    // x lacks.
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x.entries()) {
      const Value* w = y.find(k);
      if (!w || !values_equal(v, *w, depth + 1)) return false;
    }
    return true;
  }
  return strict_equal(a, b);
}

// Applies an operator to values that are already evaluated. The order matters: rules built in here
// come first, so a host function is reached only for combinations they leave open.
Value Interp::binop(Op op, const Value& a, const Value& b, Position pos, Frame& f) {
  Type ta = a.type(), tb = b.type();
  if (ta == Type::Int && tb == Type::Int) return int_op(op, a.as_int(), b.as_int(), pos);
  // Two integers have returned by now, so what gets here cannot form a range. The message names
  // both types, which the general one below would not explain as well.
  if (op == Op::Range || op == Op::RangeIncl)
    fail(ErrorKind::MismatchType, std::string("Range bounds must be integers, not ") +
                                      a.type_name() + " and " + b.type_name(),
         pos);
  if (is_numeric(ta) && is_numeric(tb)) {
    bool ok;
    Value r = float_op(op, as_number(a), as_number(b), pos, ok);
    // Mixed operands such as 1 + 2.5 are computed as floats. Without a result, control falls
    // through to the host lookup.
    if (ok) return r;
  } else {
    switch (op) {
      case Op::Add:
        // One string is enough to make this a concatenation; the other operand is converted to its
        // display text, on whichever side it stands.
        if (ta == Type::String || tb == Type::String) {
          std::string s = ta == Type::String ? a.as_string() : to_display(a);
          s += tb == Type::String ? b.as_string() : to_display(b);
          check_string(s.size(), pos);
          return Value::string(std::move(s));
        }
        if (ta == Type::Char && tb == Type::Char) {
          std::string s;
          textkit::utf8_append(s, a.as_char());
          textkit::utf8_append(s, b.as_char());
          return Value::string(std::move(s));
        }
        if (ta == Type::Array && tb == Type::Array) {
          check_array(a.as_array().size() + b.as_array().size(), pos);
          Array r = a.as_array();
          r.insert(r.end(), b.as_array().begin(), b.as_array().end());
          return Value::array(std::move(r));
        }
        if (ta == Type::Map && tb == Type::Map) {
          Map r = a.as_map();
          // On a key both maps have, the right value wins. The size is checked after merging
          // because common keys count once.
          for (const auto& [k, v] : b.as_map().entries()) r[k] = v;
          check_map(r.size(), pos);
          return Value::map(std::move(r));
        }
        break;
      case Op::Sub:
        if (ta == Type::String && (tb == Type::String || tb == Type::Char)) {
          std::string s = a.as_string();
          remove_all(s, as_text(b));
          return Value::string(std::move(s));
        }
        break;
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge: {
        bool text_a = ta == Type::String || ta == Type::Char;
        bool text_b = tb == Type::String || tb == Type::Char;
        if (text_a && text_b) {
          if (ta == Type::Char && tb == Type::Char)
            return Value::boolean(cmp_result(op, a.as_char(), b.as_char()));
          // A char next to a string is compared as text, so the order is that of strings and not
          // of character codes.
          return Value::boolean(cmp_result(op, as_text(a), as_text(b)));
        }
        if (ta == tb) {
          switch (ta) {
            case Type::Bool:
              if (op == Op::Eq || op == Op::Ne)
                return Value::boolean(cmp_result(op, a.as_bool(), b.as_bool()));
              break;
            case Type::Unit:
              // Unit has a single value, so two of them are equal: ==, <= and >= hold, while !=, <
              // and > do not.
              return Value::boolean(op == Op::Eq || op == Op::Le || op == Op::Ge);
            case Type::Array:
            case Type::Map:
            case Type::Range:
            case Type::RangeInclusive:
              // Only equality is built in for these types. An ordering such as [1] < [2] goes on
              // to the host lookup and is not found if the host has none.
              if (op == Op::Eq) return Value::boolean(values_equal(a, b));
              if (op == Op::Ne) return Value::boolean(!values_equal(a, b));
              break;
            default: break;
          }
        }
        break;
      }
      case Op::BitAnd:
      case Op::BitOr:
      case Op::BitXor:
        if (ta == Type::Bool && tb == Type::Bool) {
          bool x = a.as_bool(), y = b.as_bool();
          return Value::boolean(op == Op::BitAnd ? (x && y) : op == Op::BitOr ? (x || y) : (x != y));
        }
        break;
      default: break;
    }
  }
  // The cast serves the signature of pick and call_native. The operands are not copied, so a host
  // function receives these very values.
  Value* argv[2] = {const_cast<Value*>(&a), const_cast<Value*>(&b)};
  std::string name = op_text(op);
  if (const NativeOverload* o = pick(eng.host.find(name, 2), argv, 2))
    return call_native(*o, argv, 2, pos, f);
  // Values of different types compare as unequal.
  if (is_comparison(op) && ta != tb && !(is_numeric(ta) && is_numeric(tb)))
    return Value::boolean(op == Op::Ne);
  // Reached by operators without a match, including orderings of two values of one type;
  // comparisons across types returned above, with true for != and false for the rest.
  not_found(name, argv, 2, pos);
}

// Changes dst in place where it can, so appending in a loop need not copy the whole value each
// time. Other combinations compute a new value with binop and store it.
void Interp::op_assign(Op op, Value& dst, Value v, Position pos, Frame& f) {
  if (dst.is(Type::Int) && v.is(Type::Int)) {
    dst = int_op(op, dst.as_int(), v.as_int(), pos);
    return;
  }
  if (op == Op::Add) {
    if (dst.is(Type::String)) {
      std::size_t extra = v.is(Type::String) ? v.as_string().size() : 0;
      if (v.is(Type::String)) {
        check_string(dst.as_string().size() + extra, pos);
        append_growing(dst.string_mut(), v.as_string());
      } else {
        std::string t = to_display(v);
        // The limit is checked before appending, so a failed += leaves the string as it was.
        check_string(dst.as_string().size() + t.size(), pos);
        append_growing(dst.string_mut(), t);
      }
      return;
    }
    if (dst.is(Type::Array)) {
      // An array on the right is joined element by element, anything else is added as one element.
      // [1] += [2] gives [1, 2], and [1] += [[2]] gives [1, [2]].
      if (v.is(Type::Array)) {
        check_array(dst.as_array().size() + v.as_array().size(), pos);
        Array& a = dst.array_mut();
        const Array& b = v.as_array();
        a.insert(a.end(), b.begin(), b.end());
      } else {
        check_array(dst.as_array().size() + 1, pos);
        dst.array_mut().push_back(std::move(v));
      }
      return;
    }
    if (dst.is(Type::Map) && v.is(Type::Map)) {
      Map& m = dst.map_mut();
      // Entries of the right map overwrite those with the same key, as in binop, but here the left
      // map itself is changed.
      for (const auto& [k, x] : v.as_map().entries()) m[k] = x;
      check_map(m.size(), pos);
      return;
    }
  }
  dst = binop(op, dst, v, pos, f);
}

// Answers the in operator for the built-in containers and leaves other pairs to a native function
// named contains.
bool Interp::contains(const Value& c, const Value& item, Position pos, Frame& f) {
  switch (c.type()) {
    case Type::Array:
      for (const Value& e : c.as_array())
        if (values_equal(e, item)) return true;
      return false;
    case Type::Map:
      // Membership in a map concerns its keys, not its values. A char is looked up as a string of
      // one character.
      if (item.is(Type::String)) return c.as_map().contains(item.as_string());
      if (item.is(Type::Char)) return c.as_map().contains(as_text(item));
      break;
    case Type::String:
      if (item.is(Type::String) || item.is(Type::Char))
        return c.as_string().find(as_text(item)) != std::string::npos;
      break;
    case Type::Range:
      // The end is left out here and included in the case below: 5 is not in 0..5 but is in 0..=5.
      // A range whose start lies beyond its end contains nothing.
      if (item.is(Type::Int))
        return item.as_int() >= c.range_start() && item.as_int() < c.range_end();
      break;
    case Type::RangeInclusive:
      if (item.is(Type::Int))
        return item.as_int() >= c.range_start() && item.as_int() <= c.range_end();
      break;
    default: break;
  }
  // The native takes pointers to values it may change, so it works on copies and the operands stay
  // as they are.
  Value a = c, b = item;
  Value* argv[2] = {&a, &b};
  const NativeOverload* o = find_native("contains", argv, 2, nullptr);
  if (!o) not_found("contains", argv, 2, pos);
  Value r = call_native(*o, argv, 2, pos, f);
  // The caller negates the answer for the not-in form, so a native that returns something other
  // than a bool is an error.
  if (!r.is(Type::Bool)) type_mismatch(r, "bool", pos);
  return r.as_bool();
}

}  // namespace rhai::detail
