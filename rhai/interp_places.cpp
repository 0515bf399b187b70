/*
 * Reads and writes the places a script can name, such as a.b[i] or one bit of an integer. A plain
 * read evaluates the object and takes one element from it. An assignment collects its target into
 * a Path with the index expressions already evaluated, finds the root variable, and walks a
 * pointer down to the last container, where the final step is written. A Target records whether
 * that pointer still reaches the variable or a temporary copy, and holds the borrow on a shared
 * root. Shortcuts for integers and growing strings are tried before this general route.
 */
#include "rhai/interp_parts.hpp"

namespace rhai::detail {

// ---------------------------------------------------------------- indexing

Value Interp::index_get(const Value& obj, const Value& idx, Position pos) {
  // A case that breaks out of the switch means the object can be indexed, but not with this type
  // of index; the error after the switch names both types.
  switch (obj.type()) {
    case Type::Array:
      if (idx.is(Type::Int)) {
        const Array& a = obj.as_array();
        std::size_t i;
        if (!normalize(idx.as_int(), a.size(), i))
          fail(ErrorKind::IndexOutOfBounds,
               a.empty() ? "Array index " + int_text(idx.as_int()) + " out of bounds: the array is empty"
                         : "Array index " + int_text(idx.as_int()) + " out of bounds: only " +
                               std::to_string(a.size()) + " elements",
               pos);
        return a[i];
      }
      break;
    case Type::Map:
      if (idx.is(Type::String) || idx.is(Type::Char)) {
        // For a char key the view points into a temporary string that lives until find returns. A
        // missing key gives Value() and not an error.
        const Value* v =
            obj.as_map().find(idx.is(Type::String) ? std::string_view(idx.as_string()) : as_text(idx));
        return v ? *v : Value();
      }
      fail(ErrorKind::IndexType,
           std::string("Object map index must be a string, not ") + idx.type_name(), pos);
    case Type::String:
      if (idx.is(Type::Int)) {
        char32_t c;
        std::size_t b, e;
        if (!char_at(obj.as_string(), idx.as_int(), c, b, e))
          fail(ErrorKind::IndexOutOfBounds,
               "String index " + int_text(idx.as_int()) + " out of bounds: only " +
                   std::to_string(utf8_length(obj.as_string())) + " characters",
               pos);
        return Value::character(c);
      }
      break;
    case Type::Int:
      if (idx.is(Type::Int)) {
        INT bit;
        if (!bit_index(idx.as_int(), bit))
          fail(ErrorKind::IndexOutOfBounds,
               "Bit-field index " + int_text(idx.as_int()) + " out of bounds: only 64 bits", pos);
        // The shift is done on the unsigned value, so index -1, which bit_index maps to 63, reads
        // the sign bit.
        return Value::boolean(((static_cast<std::uint64_t>(obj.as_int()) >> bit) & 1) != 0);
      }
      if (idx.is_range()) {
        INT start, len;
        if (!bit_range(idx, start, len))
          fail(ErrorKind::IndexOutOfBounds, "Bit-field range " + to_display(idx) +
                                                " out of bounds: only 64 bits",
               pos);
        return Value::integer(extract_bits(obj.as_int(), start, len));
      }
      break;
    default:
      fail(ErrorKind::IndexType, std::string("Cannot index into ") + obj.type_name(), pos);
  }
  fail(ErrorKind::IndexType,
       std::string("Cannot index into ") + obj.type_name() + " with " + idx.type_name(), pos);
}

void Interp::bounds_fail(const Value& obj, const Value& idx, Position pos) {
  // Callers come here with no usable index, so this function must not return. If index_get does
  // find a value after all, the failure below still ends the call.
  index_get(obj, idx, pos);  // throws the error that fits the value
  fail(ErrorKind::IndexOutOfBounds, "Index " + to_display(idx) + " out of bounds", pos);
}

void Interp::index_set(Value& obj, const Value& idx, Value v, Position pos) {
  switch (obj.type()) {
    case Type::Array:
      if (idx.is(Type::Int)) {
        std::size_t i;
        if (!normalize(idx.as_int(), obj.as_array().size(), i)) bounds_fail(obj, idx, pos);
        obj.array_mut()[i] = std::move(v);
        return;
      }
      break;
    case Type::Map:
      if (idx.is(Type::String) || idx.is(Type::Char)) {
        Map& m = obj.map_mut();
        m[as_text(idx)] = std::move(v);
        // The size is checked after the insert because replacing an existing key leaves it
        // unchanged.
        check_map(m.size(), pos);
        return;
      }
      break;
    case Type::String:
      if (idx.is(Type::Int)) {
        if (!v.is(Type::Char)) type_mismatch(v, "char", pos);
        char32_t c;
        std::size_t b, e;
        if (!char_at(obj.as_string(), idx.as_int(), c, b, e)) bounds_fail(obj, idx, pos);
        std::string repl;
        textkit::utf8_append(repl, v.as_char());
        // b and e are byte offsets, and the new character may take a different number of bytes:
        // putting 'é' in place of 'a' makes the string one byte longer.
        obj.string_mut().replace(b, e - b, repl);
        return;
      }
      break;
    case Type::Int:
      if (idx.is(Type::Int)) {
        if (!v.is(Type::Bool)) type_mismatch(v, "bool", pos);
        INT bit;
        if (!bit_index(idx.as_int(), bit)) bounds_fail(obj, idx, pos);
        // Unsigned arithmetic keeps bit 63 usable. With obj = 6, setting bit 0 gives 7, and
        // clearing bit 1 gives 4.
        std::uint64_t u = static_cast<std::uint64_t>(obj.as_int());
        u = v.as_bool() ? (u | (std::uint64_t{1} << bit)) : (u & ~(std::uint64_t{1} << bit));
        obj = Value::integer(static_cast<INT>(u));
        return;
      }
      if (idx.is_range()) {
        if (!v.is(Type::Int)) type_mismatch(v, "i64", pos);
        INT start, len;
        if (!bit_range(idx, start, len)) bounds_fail(obj, idx, pos);
        obj = Value::integer(insert_bits(obj.as_int(), start, len, v.as_int()));
        return;
      }
      break;
    default: break;
  }
  fail(ErrorKind::IndexType,
       std::string("Cannot index into ") + obj.type_name() + " with " + idx.type_name(), pos);
}

Value Interp::eval_index(const IndexExpr* e, Frame& f) {
  Value obj = eval(e->obj.get(), f);
  // When the object is unit, the index expression is not evaluated at all.
  if (e->elvis && obj.is_unit()) return Value();
  Value idx = eval(e->index.get(), f);
  return index_get(obj, idx, e->pos);
}

Value Interp::prop_get(const Value& obj, std::uint32_t name, Position pos, Frame& f) {
  const std::string& n = names.name(name);
  if (obj.is(Type::Map)) {
    const Value* v = obj.as_map().find(n);
    return v ? *v : Value();
  }
  // The argument list needs a mutable pointer while obj is const, so the getter is handed a copy.
  // A native getter for property x is looked up under the name get$x.
  Value copy = obj;
  Value* argv[1] = {&copy};
  std::string getter = "get$" + n;
  if (const NativeOverload* o = find_native(getter, argv, 1, nullptr))
    return call_native(*o, argv, 1, pos, f);
  fail(ErrorKind::PropertyNotFound,
       "Property '" + n + "' not found for " + obj.type_name(), pos);
}

void Interp::prop_set(Value& obj, std::uint32_t name, Value v, Position pos, Frame& f) {
  const std::string& n = names.name(name);
  if (obj.is(Type::Map)) {
    Map& m = obj.map_mut();
    m[n] = std::move(v);
    check_map(m.size(), pos);
    return;
  }
  // Unlike a getter, the setter receives a pointer to the object itself, so what it changes lands
  // in the place being assigned.
  Value* argv[2] = {&obj, &v};
  std::string setter = "set$" + n;
  if (const NativeOverload* o = find_native(setter, argv, 2, nullptr)) {
    call_native(*o, argv, 2, pos, f);
    return;
  }
  fail(ErrorKind::PropertyNotFound,
       "Cannot set property '" + n + "' of " + obj.type_name(), pos);
}

Value Interp::eval_prop(const PropExpr* e, Frame& f) {
  Value obj = eval(e->obj.get(), f);
  if (e->elvis && obj.is_unit()) return Value();
  return prop_get(obj, e->name, e->pos, f);
}

// ---------------------------------------------------------------- places

bool Interp::collect_path(const Expr* e, Frame& f, Path& p) {
  // Recursion reaches the root before any step is stored, so steps run outward from it: a.b[i]
  // gives root a, then property b, then index i. A target with any other root returns false before
  // an index has been evaluated.
  switch (e->kind) {
    case EK::Var:
    case EK::This: p.root = e; return true;
    case EK::Index: {
      auto* ix = static_cast<const IndexExpr*>(e);
      if (!collect_path(ix->obj.get(), f, p)) return false;
      Step st;
      st.is_index = true;
      // Index expressions run here, before root_target takes a pointer or a borrow. Script code
      // run later could move the variables that pointer refers to, or meet its own borrow.
      st.key = eval(ix->index.get(), f);
      st.elvis = ix->elvis;
      st.pos = ix->pos;
      p.steps.push_back(std::move(st));
      return true;
    }
    case EK::Prop: {
      auto* pr = static_cast<const PropExpr*>(e);
      if (!collect_path(pr->obj.get(), f, p)) return false;
      Step st;
      st.prop = pr->name;
      st.elvis = pr->elvis;
      st.pos = pr->pos;
      p.steps.push_back(std::move(st));
      return true;
    }
    default: return false;
  }
}

// Finds a path's variable; `borrow` holds its cell (if shared) until the
// target goes away, so the call using it cannot meet the variable again.
void Interp::root_target(const Expr* root, Frame& f, Target& t, bool borrow) {
  // `this` is already a pointer to a value, so no borrow is taken and is_const stays false.
  if (root->kind == EK::This) {
    if (!f.this_ptr) fail(ErrorKind::UnboundThis, "'this' is not bound", root->pos);
    t.ptr = f.this_ptr;
    return;
  }
  auto* v = static_cast<const VarExpr*>(root);
  Var* slot = find_var(f, v->name, v->slot);
  if (!slot) {
    // A name without a slot is left to eval_var. Its value sits in temp, so the steps that follow
    // work on copies.
    t.set_temp(eval_var(v, f));
    return;
  }
  t.is_const = slot->is_const;
  if (slot->value.is_shared()) {
    SharedBox* box = slot->value.shared_box();
    // A count above zero means that another Target still holds this cell, for instance for a call
    // in progress.
    if (box->borrows)
      fail(ErrorKind::DataRace, "Data race detected on variable '" + names.name(v->name) + "'",
           root->pos);
    t.box = box;
    if (borrow) {
      // The count is lowered again by Target's release, which its destructor and reset both call.
      ++box->borrows;
      t.borrowed = box;
    }
    t.ptr = &box->v;
  } else {
    t.ptr = &slot->value;
  }
}

void Interp::walk(Target& t, const Path& p, std::size_t count, bool mutate, Frame& f) {
  for (std::size_t i = 0; i < count; ++i) {
    const Step& st = p.steps[i];
    Value& cur = *t.ptr;
    // An elvis step on a unit value stops the walk where it is, and the caller must test
    // short_circuit before using ptr.
    if (st.elvis && cur.is_unit()) {
      t.short_circuit = true;
      return;
    }
    bool addr = t.addressable;
    if (st.is_index && cur.is(Type::Array) && st.key.is(Type::Int)) {
      std::size_t ix;
      if (!normalize(st.key.as_int(), cur.as_array().size(), ix)) bounds_fail(cur, st.key, st.pos);
      // With mutate set, the element is reached through the mutable accessor, so the caller may
      // write to it.
      if (addr && mutate) {
        t.ptr = &cur.array_mut()[ix];
      } else if (addr) {
        // The walk is for reading here, so the mutable accessor is not used, and the caller must
        // not write through this pointer.
        t.ptr = const_cast<Value*>(&cur.as_array()[ix]);
      } else {
        // cur may lie inside t.temp, which set_temp overwrites, so the element is copied out
        // first.
        Value tmp = cur.as_array()[ix];
        t.set_temp(std::move(tmp));
      }
      continue;
    }
    if (cur.is(Type::Map) &&
        (!st.is_index || st.key.is(Type::String) || st.key.is(Type::Char))) {
      const std::string key = st.is_index ? as_text(st.key) : names.name(st.prop);
      if (addr && mutate) {
        Value* v = cur.map_mut().find(key);
        // A missing key is not inserted while walking; the walk goes on with a temporary in its
        // place.
        if (!v)
          t.set_temp(Value());
        else
          t.ptr = v;
      } else {
        const Value* v = cur.as_map().find(key);
        if (!v) {
          t.set_temp(Value());
        } else if (addr) {
          t.ptr = const_cast<Value*>(v);
        } else {
          Value tmp = *v;
          t.set_temp(std::move(tmp));
        }
      }
      continue;
    }
    // What is left has no element to point at, such as a character, a bit or a native property.
    // The value is computed, and later steps stay on temporaries.
    Value tmp = st.is_index ? index_get(cur, st.key, st.pos) : prop_get(cur, st.prop, st.pos, f);
    t.set_temp(std::move(tmp));
  }
}

// Finds the place again from a path whose keys are already evaluated. The reset must come first:
// it releases the old borrow, which root_target would otherwise report as a data race on a shared
// variable.
void Interp::retarget(Target& t, const Path& p, std::size_t count, Frame& f, bool mutate) {
  t.reset();
  root_target(p.root, f, t, true);
  walk(t, p, count, mutate, f);
}

// Handles =, +=, -= and *= between plain integers. False means that nothing was written and
// exec_assign must take the general route, which is also where an overflowing result goes.
bool Interp::assign_int_fast(const AssignStmt* s, Frame& f) {
  if (s->target->kind != EK::Var) return false;
  auto* ve = static_cast<const VarExpr*>(s->target.get());
  auto& vars = f.scope->vars;
  // Slots count from the end of the list, starting at 1: with 5 variables, slot 2 is vars[3]. The
  // name is compared afterwards because the number alone does not prove that the right variable
  // sits there.
  if (ve->slot == 0 || ve->slot > vars.size()) return false;
  Var& var = vars[vars.size() - ve->slot];
  if (var.name != ve->name || var.is_const || !var.value.is(Type::Int)) return false;
  const Value* pv = plain_operand(s->value.get(), f);
  if (!pv || !pv->is(Type::Int)) return false;
  const INT x = var.value.as_int(), y = pv->as_int();
  INT r;
  switch (s->op) {
    case Op::None: r = y; break;
    case Op::Add:
      if (__builtin_add_overflow(x, y, &r)) return false;
      break;
    case Op::Sub:
      if (__builtin_sub_overflow(x, y, &r)) return false;
      break;
    case Op::Mul:
      if (__builtin_mul_overflow(x, y, &r)) return false;
      break;
    default: return false;
  }
  var.value.assign_int(r);
  return true;
}

namespace {
// An expression that can only read variables: literals, variables and
// operators, indexes and properties over them. Blocks, calls and closures
// are left out, as they can assign to variables of the caller's scope.
bool reads_only(const Expr* e, int depth = 0) {
  // An expression nested deeper than this counts as not read-only, which bounds the cost of the
  // check and merely sends the assignment down the general route.
  if (depth > 8) return false;
  switch (e->kind) {
    case EK::Lit:
    case EK::Var: return true;
    case EK::Unary: return reads_only(static_cast<const UnaryExpr*>(e)->a.get(), depth + 1);
    case EK::Binary: {
      auto* b = static_cast<const BinaryExpr*>(e);
      return reads_only(b->a.get(), depth + 1) && reads_only(b->b.get(), depth + 1);
    }
    case EK::Index: {
      auto* x = static_cast<const IndexExpr*>(e);
      return reads_only(x->obj.get(), depth + 1) && reads_only(x->index.get(), depth + 1);
    }
    case EK::Prop: return reads_only(static_cast<const PropExpr*>(e)->obj.get(), depth + 1);
    default: return false;
  }
}
}  // namespace

// `s = s + a + b` where s holds a string and the addends only read
// variables: the addends go onto the end of s instead of into a copy of it,
// so building a string this way takes time in proportion to its length. The
// addends cannot change s, and every length is checked before s changes, so
// what the script sees is what evaluating the sum and assigning it gives.
bool Interp::append_assign(const AssignStmt* s, Frame& f) {
  if (s->op != Op::None || s->target->kind != EK::Var) return false;
  const BinaryExpr* sums[4];
  std::size_t n = 0;
  const Expr* e = s->value.get();
  // A sum nests to the left, so s + a + b is (s + a) + b. The loop stores the sum ending in b
  // first, then the one ending in a, and stops with e at s. More than four addends are refused.
  while (e->kind == EK::Binary) {
    auto* b = static_cast<const BinaryExpr*>(e);
    if (b->op != Op::Add || n == std::size(sums)) return false;
    if (!reads_only(b->b.get())) return false;
    sums[n++] = b;
    e = b->a.get();
  }
  auto* target = static_cast<const VarExpr*>(s->target.get());
  // The leftmost operand must be the target variable itself, since the addends are put on the end
  // of its text.
  if (n == 0 || e->kind != EK::Var || static_cast<const VarExpr*>(e)->name != target->name)
    return false;
  Var* slot = find_var(f, target->name, target->slot);
  if (!slot || slot->is_const || !slot->value.is(Type::String)) return false;
  // Innermost sum first: the order the addends are read and appended in.
  Value added[std::size(sums)];
  std::string texts[std::size(sums)];
  std::size_t size = slot->value.as_string().size();
  // Lengths add up as the partial sums would: a 10-byte s with addends of 3 and 4 bytes is checked
  // at 13 and then at 17, each at the position of its own sum.
  for (std::size_t k = 0; k < n; ++k) {
    const BinaryExpr* b = sums[n - 1 - k];
    added[k] = eval(b->b.get(), f);
    // Only values that are not strings need a text of their own; strings are appended straight
    // from added, which keeps them alive.
    if (!added[k].is(Type::String)) texts[k] = to_display(added[k]);
    size += added[k].is(Type::String) ? added[k].as_string().size() : texts[k].size();
    check_string(size, b->pos);
  }
  std::string& text = slot->value.string_mut();
  for (std::size_t k = 0; k < n; ++k)
    append_growing(text, added[k].is(Type::String) ? added[k].as_string() : texts[k]);
  return true;
}

void Interp::exec_assign(const AssignStmt* s, Frame& f) {
  if (assign_int_fast(s, f)) return;
  // append_assign returns false only before it has evaluated an addend, so the eval below does not
  // run the same expression twice.
  if (append_assign(s, f)) return;
  // The value is evaluated before the target is looked up, so no pointer into the scope is held
  // while script code may add variables.
  Value v = eval(s->value.get(), f);
  const Expr* target = s->target.get();
  if (target->kind == EK::Var || target->kind == EK::This) {
    Value* dst;
    if (target->kind == EK::This) {
      if (!f.this_ptr) fail(ErrorKind::UnboundThis, "'this' is not bound", target->pos);
      dst = f.this_ptr;
    } else {
      auto* ve = static_cast<const VarExpr*>(target);
      Var* slot = find_var(f, ve->name, ve->slot);
      if (!slot)
        fail(ErrorKind::VariableNotFound, "Variable not found: " + names.name(ve->name),
             target->pos);
      if (slot->is_const)
        fail(ErrorKind::AssignToConstant,
             "Cannot assign to constant '" + names.name(ve->name) + "'", target->pos);
      dst = &var_value(*slot, target->pos);
    }
    if (s->op == Op::None)
      *dst = std::move(v);
    else
      op_assign(s->op, *dst, std::move(v), s->pos, f);
    return;
  }
  Path path;
  if (!collect_path(target, f, path))
    fail(ErrorKind::AssignToConstant, "Cannot assign to a module's constant", target->pos);
  Target t;
  root_target(path.root, f, t, true);
  // is_const is set only from a variable's slot, so the root is known to be a VarExpr here.
  if (t.is_const) {
    auto* ve = static_cast<const VarExpr*>(path.root);
    fail(ErrorKind::AssignToConstant, "Cannot modify constant '" + names.name(ve->name) + "'",
         target->pos);
  }
  // A bare variable or `this` was handled above, so there is at least one step. For a.b[i], the
  // walk covers .b, and [i] is left for the write.
  const std::size_t last = path.steps.size() - 1;
  walk(t, path, last, true, f);
  // The assignment is dropped without an error, though its value and index expressions have
  // already run.
  if (t.short_circuit) return;
  const Step& st = path.steps[last];
  Value& parent = *t.ptr;
  if (st.elvis && parent.is_unit()) return;
  if (s->op == Op::None) {
    if (st.is_index)
      index_set(parent, st.key, std::move(v), st.pos);
    else
      prop_set(parent, st.prop, std::move(v), st.pos, f);
    return;
  }
  // Compound assignment: update an array element or map property in place.
  Value* elem = nullptr;
  if (st.is_index && parent.is(Type::Array) && st.key.is(Type::Int)) {
    std::size_t ix;
    if (!normalize(st.key.as_int(), parent.as_array().size(), ix))
      bounds_fail(parent, st.key, st.pos);
    elem = &parent.array_mut()[ix];
  } else if (parent.is(Type::Map) &&
             (!st.is_index || st.key.is(Type::String) || st.key.is(Type::Char))) {
    // find returns null for a missing key, and the code then goes on to the read and write-back
    // below.
    elem = parent.map_mut().find(st.is_index ? as_text(st.key) : names.name(st.prop));
  }
  if (elem) {
    op_assign(s->op, *elem, std::move(v), s->pos, f);
    return;
  }
  // A bit range, a character or a native property cannot be updated in place, so it is read,
  // changed and stored again. For x = 31, x[0..4] += 1 reads 15, makes 16, and stores its low four
  // bits, leaving x = 16.
  Value cur = st.is_index ? index_get(parent, st.key, st.pos) : prop_get(parent, st.prop, st.pos, f);
  op_assign(s->op, cur, std::move(v), s->pos, f);
  if (st.is_index)
    index_set(parent, st.key, std::move(cur), st.pos);
  else
    prop_set(parent, st.prop, std::move(cur), st.pos, f);
}

}  // namespace rhai::detail
