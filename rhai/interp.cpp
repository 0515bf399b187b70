#include "rhai/interp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "rhai/parser.hpp"
#include "rhai/stack_guard.hpp"
#include "rhai/strutil.hpp"
#include "textkit/utf8.hpp"

namespace rhai::detail {

namespace {

[[noreturn]] void fail(ErrorKind k, std::string msg, Position pos) {
  throw Error(k, std::move(msg), pos);
}

[[noreturn]] void type_mismatch(const Value& v, const char* expected, Position pos) {
  fail(ErrorKind::MismatchType,
       std::string("Data type incorrect: ") + v.type_name() + " (expecting " + expected + ")",
       pos);
}

bool is_comparison(Op op) {
  return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt ||
         op == Op::Ge;
}

bool is_numeric(Type t) { return t == Type::Int || t == Type::Float; }

FLOAT as_number(const Value& v) {
  return v.is(Type::Int) ? static_cast<FLOAT>(v.as_int()) : v.as_float();
}

std::string int_text(INT i) { return std::to_string(i); }

[[noreturn]] void overflow(INT x, Op op, INT y, Position pos) {
  fail(ErrorKind::Arithmetic,
       "Integer overflow: " + int_text(x) + " " + op_text(op) + " " + int_text(y), pos);
}

template <class T>
inline __attribute__((always_inline)) bool cmp_result(Op op, const T& x, const T& y) {
  switch (op) {
    case Op::Eq: return x == y;
    case Op::Ne: return x != y;
    case Op::Lt: return x < y;
    case Op::Le: return x <= y;
    case Op::Gt: return x > y;
    case Op::Ge: return x >= y;
    default: return false;
  }
}

std::string as_text(const Value& v) {
  if (v.is(Type::Char)) {
    std::string s;
    textkit::utf8_append(s, v.as_char());
    return s;
  }
  return v.as_string();
}

void remove_all(std::string& s, const std::string& what) {
  if (what.empty()) return;
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(what, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    i = j + what.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

// Bits [start, start+len) of x, shifted down.
INT extract_bits(INT x, INT start, INT len) {
  if (len <= 0) return 0;
  std::uint64_t u = static_cast<std::uint64_t>(x) >> start;
  if (len >= 64) return static_cast<INT>(u);
  return static_cast<INT>(u & ((std::uint64_t{1} << len) - 1));
}

INT insert_bits(INT x, INT start, INT len, INT value) {
  if (len <= 0) return x;
  std::uint64_t mask = len >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << len) - 1);
  std::uint64_t u = static_cast<std::uint64_t>(x);
  u &= ~(mask << start);
  u |= (static_cast<std::uint64_t>(value) & mask) << start;
  return static_cast<INT>(u);
}

bool bit_index(INT i, INT& out) {
  if (i < 0) i += 64;
  if (i < 0 || i >= 64) return false;
  out = i;
  return true;
}

// A range used to index bits: [start, start+len), counted from the LSB.
bool bit_range(const Value& r, INT& start, INT& len) {
  INT a = r.range_start();
  INT b = r.range_end();
  if (r.is(Type::RangeInclusive)) {
    if (b == INT64_MAX) return false;
    ++b;
  }
  if (a < 0 || a >= 64) return false;
  if (b > 64) b = 64;
  start = a;
  len = b > a ? b - a : 0;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- helpers

struct Interp::Step {
  bool is_index = false;
  Value key;
  std::uint32_t prop = 0;
  bool elvis = false;
  Position pos;
};

struct Interp::Path {
  const Expr* root = nullptr;
  boost::container::small_vector<Step, 4> steps;
};

// Where a method call's object or an assignment's target lives.
struct Interp::Target {
  Value* ptr = nullptr;
  Value temp;
  bool is_const = false;
  bool addressable = true;
  bool short_circuit = false;
  SharedBox* box = nullptr;       // the root variable's cell, when it is shared
  SharedBox* borrowed = nullptr;  // the cell held while a call runs

  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() { release(); }
  void release() {
    if (borrowed) {
      --borrowed->borrows;
      borrowed = nullptr;
    }
  }
  void set_temp(Value v) {
    temp = std::move(v);
    ptr = &temp;
    addressable = false;
  }
  void reset() {
    release();
    box = nullptr;
    ptr = nullptr;
    temp = Value();
    is_const = false;
    addressable = true;
    short_circuit = false;
  }
};

struct Interp::ScopeLease {
  __attribute__((always_inline)) explicit ScopeLease(Interp& i) : in(i) {
    if (in.pool_used_ == in.pool_.size()) in.pool_.push_back(std::make_unique<Scope>());
    s = in.pool_[in.pool_used_++].get();
  }
  __attribute__((always_inline)) ~ScopeLease() {
    s->clear();
    --in.pool_used_;
  }
  Interp& in;
  Scope* s;
};

struct Interp::BlockGuard {
  explicit BlockGuard(Frame& fr)
      : f(fr), vars(fr.scope->vars.size()), imports(fr.scope->imports.size()) {
    ++f.block_depth;
  }
  __attribute__((always_inline)) ~BlockGuard() {
    if (f.scope->vars.size() > vars || f.scope->imports.size() > imports) drop();
    --f.block_depth;
  }
  // What the block declared goes.
  __attribute__((noinline)) void drop() {
    auto& v = f.scope->vars;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(vars), v.end());
    auto& im = f.scope->imports;
    im.erase(im.begin() + static_cast<std::ptrdiff_t>(imports), im.end());
  }
  Frame& f;
  std::size_t vars;
  std::size_t imports;
};

namespace {
struct DepthCount {
  explicit DepthCount(std::size_t& d) : d_(d) { ++d_; }
  ~DepthCount() { --d_; }
  std::size_t& d_;
};
}  // namespace

Interp::Interp(EngineImpl& engine) : eng(engine), names(engine.names) {
  stack_limit_ = StackGuard::current().limit();
  // The limit is checked every 1024 operations, and at the limit itself.
  const std::uint64_t max = eng.limits.max_operations;
  if (max != 0 && max < check_at_) check_at_ = max + 1;
}

Interp::~Interp() = default;

void Interp::check_stack(Position pos) const {
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here < stack_limit_)
    fail(ErrorKind::StackOverflow, "Stack overflow: the script nests too deeply", pos);
}

void Interp::slow_tick(Position pos) {
  const std::uint64_t max = eng.limits.max_operations;
  if (max != 0 && ops_ > max)
    fail(ErrorKind::TooManyOperations, "Too many operations (the limit is " +
                                           std::to_string(max) + ")",
         pos);
  if (eng.cancel && eng.cancel->load(std::memory_order_relaxed))
    fail(ErrorKind::Terminated, "Script terminated", pos);
  check_at_ = ops_ + 1024;
  if (max != 0 && check_at_ > max + 1) check_at_ = max + 1;
}

void Interp::check_string(std::size_t bytes, Position pos) const {
  std::size_t m = eng.limits.max_string_size;
  if (m != 0 && bytes > m)
    fail(ErrorKind::DataTooLarge,
         "Length of string exceeds the maximum (" + std::to_string(m) + " bytes)", pos);
}
void Interp::check_array(std::size_t n, Position pos) const {
  std::size_t m = eng.limits.max_array_size;
  if (m != 0 && n > m)
    fail(ErrorKind::DataTooLarge,
         "Size of array exceeds the maximum (" + std::to_string(m) + " elements)", pos);
}
void Interp::check_map(std::size_t n, Position pos) const {
  std::size_t m = eng.limits.max_map_size;
  if (m != 0 && n > m)
    fail(ErrorKind::DataTooLarge,
         "Size of object map exceeds the maximum (" + std::to_string(m) + " properties)", pos);
}

void Interp::print(std::string_view text) {
  if (eng.print_hook) {
    eng.print_hook(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void Interp::debug(std::string_view text, Position pos, Frame& f) {
  std::string_view source = f.env ? std::string_view(f.env->source) : std::string_view();
  if (eng.debug_hook) {
    eng.debug_hook(text, source, pos);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

FnPtr Interp::make_fn_ptr(const std::string& name, Frame& f) {
  FnPtr p;
  p.name = name;
  p.lib = f.env->lib;
  p.env = f.env->weak_from_this();
  return p;
}

Value Interp::error_value(const Error& e) {
  if (e.kind() == ErrorKind::Runtime) return e.value();
  Map m;
  m["message"] = Value::string(e.message());
  m["type"] = Value::string(kind_name(e.kind()));
  if (!e.position().is_none()) {
    m["line"] = Value::integer(e.position().line);
    m["position"] = Value::integer(e.position().column);
  }
  return Value::map(std::move(m));
}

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
    break_cycles(e.value());
    throw;
  }
  result = result.flatten();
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
    if (fl != Flow::Normal) return fl;
  }
  return Flow::Normal;
}

Flow Interp::exec_node(const Stmt* s, Frame& f, Value& result) {
  tick(s->pos);
  try {
    switch (s->kind) {
      case SK::Expr: {
        const Expr* e = static_cast<const ExprStmt*>(s)->e.get();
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
  Value v = s->init ? eval(s->init.get(), f) : Value();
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
    if (e->cond && !cond(e->cond.get(), f, "while")) break;
    Value r;
    Flow fl = exec_body(e->body, e->body_plain, f, r);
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
    if (c == e->until) break;
  }
  result = Value();
  return Flow::Normal;
}

Flow Interp::exec_for(const ForExpr* e, Frame& f, Value& result) {
  Value it = eval(e->iterable.get(), f);
  BlockGuard g(f);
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
          while (sp.step > 0 ? x < sp.to : x > sp.to) {
            if (!step(Value::integer(x))) break;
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
      if (!v.is(Type::Int)) continue;
      INT x = v.as_int();
      bool in = c.inclusive ? (x >= c.lo && x <= c.hi) : (x >= c.lo && x < c.hi);
      if (!in) continue;
    } else if (!strict_equal(c.value, v)) {
      continue;
    }
    const SwitchCase& owner =
        c.body_of >= 0 ? e->cases[static_cast<std::size_t>(c.body_of)] : c;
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
    return exec_block(s->body, f, result);
  } catch (Error& err) {
    if (!err.catchable()) throw;
    Value ev = error_value(err);
    caught_.push_back(err);
    struct Pop {
      std::vector<Error>& v;
      ~Pop() { v.pop_back(); }
    } pop{caught_};
    BlockGuard g(f);
    if (s->err_var) f.scope->vars.push_back({s->err_var, false, std::move(ev)});
    return exec_stmts(s->catch_body, f, result);
  }
}

// ---------------------------------------------------------------- variables

Var* Interp::find_var_by_name(Frame& f, std::uint32_t name) {
  auto& vars = f.scope->vars;
  for (std::size_t i = vars.size(); i-- > 0;)
    if (vars[i].name == name) return &vars[i];
  return nullptr;
}

Value& Interp::var_value(Var& v, Position pos) {
  if (v.value.is_shared()) {
    SharedBox* box = v.value.shared_box();
    if (box->borrows)
      fail(ErrorKind::DataRace, "Data race detected on variable '" + names.name(v.name) + "'",
           pos);
    return box->v;
  }
  return v.value;
}

Value Interp::eval_var(const VarExpr* e, Frame& f) {
  auto& vars = f.scope->vars;
  if (e->slot != 0 && e->slot <= vars.size()) {
    Var& v = vars[vars.size() - e->slot];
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
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_limit_)
    check_stack(e->pos);
  switch (e->kind) {
    case EK::Lit: return static_cast<const LitExpr*>(e)->value;
    case EK::Var: return eval_var(static_cast<const VarExpr*>(e), f);
    case EK::This:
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

Value Interp::eval_interp(const InterpExpr* e, Frame& f) {
  std::string s;
  for (const auto& part : e->parts) {
    if (part.is_text) {
      s += part.text;
    } else {
      Value r;
      Flow fl = exec_block(part.block, f, r);
      if (fl != Flow::Normal) throw FlowSignal{fl};
      s += to_display(r);
    }
    check_string(s.size(), e->pos);
  }
  return Value::string(std::move(s));
}

Value Interp::eval_array(const ArrayExpr* e, Frame& f) {
  check_array(e->items.size(), e->pos);
  Array a;
  a.reserve(e->items.size());
  for (const auto& item : e->items) a.push_back(eval(item.get(), f));
  return Value::array(std::move(a));
}

Value Interp::eval_map(const MapExpr* e, Frame& f) {
  check_map(e->items.size(), e->pos);
  Map m;
  for (const auto& [k, item] : e->items) m[k] = eval(item.get(), f);
  return Value::map(std::move(m));
}

Value Interp::eval_closure(const ClosureExpr* e, Frame& f) {
  FnPtr p;
  p.name = names.name(e->def->name);
  p.anon = e->def;
  p.lib = e->owner->shared_from_this();
  p.env = f.env->weak_from_this();
  for (std::uint32_t name : e->def->free_vars) {
    Var* slot = find_var(f, name);
    if (!slot) continue;
    if (slot->is_const) {
      p.captures.emplace_back(name, slot->value.flatten());
      continue;
    }
    // The variable becomes shared: the closure and the scope see one value.
    if (!slot->value.is_shared()) {
      slot->value = Value::make_shared(std::move(slot->value));
      cells_.push_back(slot->value);
    }
    p.captures.emplace_back(name, slot->value);
  }
  return Value::fn_ptr(std::move(p));
}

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
      if (!a.is(Type::Bool)) type_mismatch(a, "bool", e->a->pos);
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
      if (x == INT64_MIN && y == -1) overflow(x, op, y, pos);
      return Value::integer(x / y);
    case Op::Mod:
      if (y == 0) fail(ErrorKind::Arithmetic, "Division by zero: " + int_text(x) + " % 0", pos);
      if (y == -1) return Value::integer(0);
      return Value::integer(x % y);
    case Op::Pow: {
      if (y < 0)
        fail(ErrorKind::Arithmetic,
             "Integer raised to a negative power: " + int_text(x) + " ** " + int_text(y), pos);
      INT result = 1, base = x, n = y;
      while (n > 0) {
        if (n & 1)
          if (__builtin_mul_overflow(result, base, &result)) overflow(x, op, y, pos);
        n >>= 1;
        if (n > 0 && __builtin_mul_overflow(base, base, &base)) overflow(x, op, y, pos);
      }
      return Value::integer(result);
    }
    case Op::Shl:
    case Op::Shr: {
      bool left = op == Op::Shl;
      INT n = y;
      if (n < 0) {
        if (n == INT64_MIN) overflow(x, op, y, pos);
        n = -n;
        left = !left;
      }
      if (n >= 64)
        fail(ErrorKind::Arithmetic,
             "Shift by too many bits: " + int_text(x) + " " + op_text(op) + " " + int_text(y),
             pos);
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

bool Interp::values_equal(const Value& ra, const Value& rb, int depth) {
  const Value& a = ra.get();
  const Value& b = rb.get();
  Type ta = a.type(), tb = b.type();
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
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x.entries()) {
      const Value* w = y.find(k);
      if (!w || !values_equal(v, *w, depth + 1)) return false;
    }
    return true;
  }
  return strict_equal(a, b);
}

Value Interp::binop(Op op, const Value& a, const Value& b, Position pos, Frame& f) {
  Type ta = a.type(), tb = b.type();
  if (ta == Type::Int && tb == Type::Int) return int_op(op, a.as_int(), b.as_int(), pos);
  if (op == Op::Range || op == Op::RangeIncl)
    fail(ErrorKind::MismatchType, std::string("Range bounds must be integers, not ") +
                                      a.type_name() + " and " + b.type_name(),
         pos);
  if (is_numeric(ta) && is_numeric(tb)) {
    bool ok;
    Value r = float_op(op, as_number(a), as_number(b), pos, ok);
    if (ok) return r;
  } else {
    switch (op) {
      case Op::Add:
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
          return Value::boolean(cmp_result(op, as_text(a), as_text(b)));
        }
        if (ta == tb) {
          switch (ta) {
            case Type::Bool:
              if (op == Op::Eq || op == Op::Ne)
                return Value::boolean(cmp_result(op, a.as_bool(), b.as_bool()));
              break;
            case Type::Unit:
              return Value::boolean(op == Op::Eq || op == Op::Le || op == Op::Ge);
            case Type::Array:
            case Type::Map:
            case Type::Range:
            case Type::RangeInclusive:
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
  Value* argv[2] = {const_cast<Value*>(&a), const_cast<Value*>(&b)};
  std::string name = op_text(op);
  if (const NativeOverload* o = pick(eng.host.find(name, 2), argv, 2))
    return call_native(*o, argv, 2, pos, f);
  // Values of different types compare as unequal.
  if (is_comparison(op) && ta != tb && !(is_numeric(ta) && is_numeric(tb)))
    return Value::boolean(op == Op::Ne);
  not_found(name, argv, 2, pos);
}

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
        check_string(dst.as_string().size() + t.size(), pos);
        append_growing(dst.string_mut(), t);
      }
      return;
    }
    if (dst.is(Type::Array)) {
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
      for (const auto& [k, x] : v.as_map().entries()) m[k] = x;
      check_map(m.size(), pos);
      return;
    }
  }
  dst = binop(op, dst, v, pos, f);
}

bool Interp::contains(const Value& c, const Value& item, Position pos, Frame& f) {
  switch (c.type()) {
    case Type::Array:
      for (const Value& e : c.as_array())
        if (values_equal(e, item)) return true;
      return false;
    case Type::Map:
      if (item.is(Type::String)) return c.as_map().contains(item.as_string());
      if (item.is(Type::Char)) return c.as_map().contains(as_text(item));
      break;
    case Type::String:
      if (item.is(Type::String) || item.is(Type::Char))
        return c.as_string().find(as_text(item)) != std::string::npos;
      break;
    case Type::Range:
      if (item.is(Type::Int))
        return item.as_int() >= c.range_start() && item.as_int() < c.range_end();
      break;
    case Type::RangeInclusive:
      if (item.is(Type::Int))
        return item.as_int() >= c.range_start() && item.as_int() <= c.range_end();
      break;
    default: break;
  }
  Value a = c, b = item;
  Value* argv[2] = {&a, &b};
  const NativeOverload* o = find_native("contains", argv, 2, nullptr);
  if (!o) not_found("contains", argv, 2, pos);
  Value r = call_native(*o, argv, 2, pos, f);
  if (!r.is(Type::Bool)) type_mismatch(r, "bool", pos);
  return r.as_bool();
}

// ---------------------------------------------------------------- indexing

Value Interp::index_get(const Value& obj, const Value& idx, Position pos) {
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
        obj.string_mut().replace(b, e - b, repl);
        return;
      }
      break;
    case Type::Int:
      if (idx.is(Type::Int)) {
        if (!v.is(Type::Bool)) type_mismatch(v, "bool", pos);
        INT bit;
        if (!bit_index(idx.as_int(), bit)) bounds_fail(obj, idx, pos);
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
  switch (e->kind) {
    case EK::Var:
    case EK::This: p.root = e; return true;
    case EK::Index: {
      auto* ix = static_cast<const IndexExpr*>(e);
      if (!collect_path(ix->obj.get(), f, p)) return false;
      Step st;
      st.is_index = true;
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
  if (root->kind == EK::This) {
    if (!f.this_ptr) fail(ErrorKind::UnboundThis, "'this' is not bound", root->pos);
    t.ptr = f.this_ptr;
    return;
  }
  auto* v = static_cast<const VarExpr*>(root);
  Var* slot = find_var(f, v->name, v->slot);
  if (!slot) {
    t.set_temp(eval_var(v, f));
    return;
  }
  t.is_const = slot->is_const;
  if (slot->value.is_shared()) {
    SharedBox* box = slot->value.shared_box();
    if (box->borrows)
      fail(ErrorKind::DataRace, "Data race detected on variable '" + names.name(v->name) + "'",
           root->pos);
    t.box = box;
    if (borrow) {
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
    if (st.elvis && cur.is_unit()) {
      t.short_circuit = true;
      return;
    }
    bool addr = t.addressable;
    if (st.is_index && cur.is(Type::Array) && st.key.is(Type::Int)) {
      std::size_t ix;
      if (!normalize(st.key.as_int(), cur.as_array().size(), ix)) bounds_fail(cur, st.key, st.pos);
      if (addr && mutate) {
        t.ptr = &cur.array_mut()[ix];
      } else if (addr) {
        t.ptr = const_cast<Value*>(&cur.as_array()[ix]);
      } else {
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
    Value tmp = st.is_index ? index_get(cur, st.key, st.pos) : prop_get(cur, st.prop, st.pos, f);
    t.set_temp(std::move(tmp));
  }
}

void Interp::retarget(Target& t, const Path& p, std::size_t count, Frame& f, bool mutate) {
  t.reset();
  root_target(p.root, f, t, true);
  walk(t, p, count, mutate, f);
}

bool Interp::assign_int_fast(const AssignStmt* s, Frame& f) {
  if (s->target->kind != EK::Var) return false;
  auto* ve = static_cast<const VarExpr*>(s->target.get());
  auto& vars = f.scope->vars;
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
  while (e->kind == EK::Binary) {
    auto* b = static_cast<const BinaryExpr*>(e);
    if (b->op != Op::Add || n == std::size(sums)) return false;
    if (!reads_only(b->b.get())) return false;
    sums[n++] = b;
    e = b->a.get();
  }
  auto* target = static_cast<const VarExpr*>(s->target.get());
  if (n == 0 || e->kind != EK::Var || static_cast<const VarExpr*>(e)->name != target->name)
    return false;
  Var* slot = find_var(f, target->name, target->slot);
  if (!slot || slot->is_const || !slot->value.is(Type::String)) return false;
  // Innermost sum first: the order the addends are read and appended in.
  Value added[std::size(sums)];
  std::string texts[std::size(sums)];
  std::size_t size = slot->value.as_string().size();
  for (std::size_t k = 0; k < n; ++k) {
    const BinaryExpr* b = sums[n - 1 - k];
    added[k] = eval(b->b.get(), f);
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
  if (append_assign(s, f)) return;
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
  if (t.is_const) {
    auto* ve = static_cast<const VarExpr*>(path.root);
    fail(ErrorKind::AssignToConstant, "Cannot modify constant '" + names.name(ve->name) + "'",
         target->pos);
  }
  const std::size_t last = path.steps.size() - 1;
  walk(t, path, last, true, f);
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
    elem = parent.map_mut().find(st.is_index ? as_text(st.key) : names.name(st.prop));
  }
  if (elem) {
    op_assign(s->op, *elem, std::move(v), s->pos, f);
    return;
  }
  Value cur = st.is_index ? index_get(parent, st.key, st.pos) : prop_get(parent, st.prop, st.pos, f);
  op_assign(s->op, cur, std::move(v), s->pos, f);
  if (st.is_index)
    index_set(parent, st.key, std::move(cur), st.pos);
  else
    prop_set(parent, st.prop, std::move(cur), st.pos, f);
}

// ---------------------------------------------------------------- calls

const NativeOverload* Interp::pick(const NativeList* list, Value** argv, std::size_t n) const {
  if (!list) return nullptr;
  for (const NativeOverload& o : list->overloads) {
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i)
      ok = (mask_of(argv[i]->type()) & o.params[i]) != 0;
    if (ok) return &o;
  }
  return nullptr;
}

const NativeOverload* Interp::find_native(const std::string& name, Value** argv, std::size_t n,
                                          CallCache*) const {
  if (const NativeOverload* o = pick(eng.host.find(name, n), argv, n)) return o;
  return pick(builtin_registry().find(name, n), argv, n);
}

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
    if (e.position().is_none()) e.set_position(pos);
    throw;
  } catch (const FlowSignal&) {
    throw;
  } catch (const ExitSignal&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::DataTooLarge, "Out of memory", pos);
  } catch (const std::exception& ex) {
    throw Error::thrown(Value::string(ex.what()), pos);
  }
}

inline Value Interp::run_fn(const FnDef& fn, Environment* env, Value* self, Scope& sc,
                           Position pos) {
  if (call_depth_ >= eng.limits.max_call_levels)
    fail(ErrorKind::StackOverflow,
         "Stack overflow: more than " + std::to_string(eng.limits.max_call_levels) +
             " levels of function calls",
         pos);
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
  if (captures)
    for (const auto& [name, v] : *captures) sc.vars.push_back({name, !v.is_shared(), v});
  for (std::size_t i = 0; i < n; ++i) sc.vars.push_back({fn.params[i], false, std::move(args[i])});
  return run_fn(fn, env, self, sc, pos);
}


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


inline Value Interp::call_named(const CallExpr* e, Frame& f) {
  CallCache& c = e->cache;
  resolve(c, e->name, e->args.size(), f.env->lib.get(), true);
  if (c.script) return call_direct(*c.script, e, f);
  return eval_call(e, f);
}

Value Interp::call_named(Interp& in, const Expr* x, Frame& f) {
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < in.stack_limit_)
    in.check_stack(x->pos);
  return in.call_named(static_cast<const CallExpr*>(x), f);
}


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

Value Interp::call_fn_ptr(const Value& fpv, Value* self, Value* args, std::size_t n,
                          Position pos, Frame& f) {
  Value hold = fpv;  // the call may replace the variable the pointer came from
  const FnPtr& fp = hold.as_fn_ptr();
  ArgBuf all;
  all.reserve(fp.curried.size() + n);
  for (const Value& c : fp.curried) all.push_back(c);
  for (std::size_t i = 0; i < n; ++i) all.push_back(std::move(args[i]));
  std::shared_ptr<Environment> env = fp.env.lock();
  Environment* envp = env ? env.get() : f.env;
  if (fp.anon) {
    if (fp.anon->params.size() != all.size()) {
      PtrBuf argv;
      for (auto& a : all) argv.push_back(&a);
      not_found(fp.name, argv.data(), argv.size(), pos);
    }
    return call_script(*fp.anon, envp, self, all.data(), all.size(), &fp.captures, pos);
  }
  std::uint32_t id = names.find(fp.name);
  const Lib* lib = fp.lib ? fp.lib.get() : envp->lib.get();
  if (id)
    if (const FnDef* d = lib->find(id, all.size()))
      return call_script(*d, envp, self, all.data(), all.size(), nullptr, pos);
  PtrBuf argv;
  if (self) argv.push_back(self);
  for (auto& a : all) argv.push_back(&a);
  if (const NativeOverload* o = find_native(fp.name, argv.data(), argv.size(), nullptr))
    return call_native(*o, argv.data(), argv.size(), pos, f);
  not_found(fp.name, argv.data(), argv.size(), pos);
}

Value Interp::call_value(const Value& fn, Value* self, Value* args, std::size_t n, Frame& f,
                         Position pos) {
  if (fn.is(Type::FnPtr)) return call_fn_ptr(fn, self, args, n, pos, f);
  if (fn.is(Type::String)) {
    Value fp = Value::fn_ptr(make_fn_ptr(fn.as_string(), f));
    return call_fn_ptr(fp, self, args, n, pos, f);
  }
  type_mismatch(fn, "Fn", pos);
}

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
    for (int a = 3; a >= 0; --a)
      if (lib->find(id, curried + static_cast<std::size_t>(a))) return a;
  }
  return -1;
}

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

bool Interp::less_than(const Value& a, const Value& b, Position pos, Frame& f) {
  Value r = binop(Op::Lt, a, b, pos, f);
  return r.is(Type::Bool) && r.as_bool();
}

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
    if (fl == Flow::Return) result = std::move(flow_value_);
  } catch (Error& e) {
    e.add_frame("in eval", pos);
    throw;
  }
  return result;
}

namespace {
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
  ArgBuf args;
  args.reserve(e->args.size());
  for (const auto& a : e->args) args.push_back(eval(a.get(), f));
  const std::size_t n = args.size();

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
        if (slot->is_const)
          fail(ErrorKind::AssignToConstant,
               "Cannot modify constant '" + names.name(ve->name) + "'", e->args[0]->pos);
        args[0] = Value();
        root_target(ve, f, t, true);
        argv[0] = t.ptr;
      }
    }
    return call_native(*o, argv.data(), n, e->pos, f);
  }
  // A variable holding a function pointer can be called by its name.
  if (Var* slot = find_var(f, e->name)) {
    const Value& v = var_value(*slot, e->pos);
    if (v.is(Type::FnPtr)) {
      Value fp = v;
      return call_fn_ptr(fp, nullptr, args.data(), n, e->pos, f);
    }
  }
  not_found(names.name(e->name), argv.data(), n, e->pos);
}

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
  if (is_path) {
    root_target(path.root, f, t, false);
    walk(t, path, path.steps.size(), false, f);
    if (t.short_circuit) return Value();
  } else {
    t.set_temp(std::move(tmp));
  }
  if (e->elvis && t.ptr->is_unit()) return Value();

  // Gets a place the call may change; a constant gives a copy.
  auto make_mutable = [&](bool copy_const) {
    if (!is_path || !t.addressable) return;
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
  resolve(e->ncache, e->name, n + 1, nullptr, true);
  PtrBuf argv;
  argv.push_back(t.ptr);
  for (auto& a : args) argv.push_back(&a);
  const NativeOverload* o = pick(e->ncache.host, argv.data(), n + 1);
  if (!o) o = pick(e->ncache.builtin, argv.data(), n + 1);
  if (!o) not_found(name, argv.data(), n + 1, e->pos);
  if (o->mutates_first) {
    make_mutable(false);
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
  if (!d || d->is_private) {
    std::string full;
    for (auto p : e->path) full += names.name(p) + "::";
    PtrBuf argv;
    for (auto& a : args) argv.push_back(&a);
    not_found(full + names.name(e->name), argv.data(), argv.size(), e->pos);
  }
  return call_script(*d, mod->env.get(), nullptr, args.data(), args.size(), nullptr, e->pos);
}

// ---------------------------------------------------------------- modules

std::shared_ptr<Module> Interp::find_module(Frame& f, const std::vector<std::uint32_t>& path,
                                            Position pos) {
  std::shared_ptr<Module> m;
  auto& local = f.scope->imports;
  for (std::size_t i = local.size(); i-- > 0 && !m;)
    if (local[i].first == path[0]) m = local[i].second;
  auto& globals = f.env->imports;
  for (std::size_t i = globals.size(); i-- > 0 && !m;)
    if (globals[i].first == path[0]) m = globals[i].second;
  std::string shown = names.name(path[0]);
  if (!m) fail(ErrorKind::ModuleNotFound, "Module not found: " + shown, pos);
  for (std::size_t k = 1; k < path.size(); ++k) {
    shown += "::" + names.name(path[k]);
    std::shared_ptr<Module> sub;
    for (auto& [n, mod] : m->subs)
      if (n == path[k]) sub = mod;
    if (!sub) fail(ErrorKind::ModuleNotFound, "Module not found: " + shown, pos);
    m = sub;
  }
  return m;
}

void Interp::exec_import(const ImportStmt* s, Frame& f) {
  Value p = eval(s->path.get(), f);
  if (!p.is(Type::String)) type_mismatch(p, "string", s->path->pos);
  auto mod = load_module(p.as_string(), s->pos);
  if (!s->alias) return;
  f.scope->imports.emplace_back(s->alias, mod);
  if (f.global && f.block_depth == 0) f.env->imports.emplace_back(s->alias, mod);
}

std::shared_ptr<Module> Interp::load_module(const std::string& path, Position pos) {
  if (!eng.resolver) fail(ErrorKind::ModuleNotFound, "Module not found: " + path, pos);
  std::optional<ModuleSource> src;
  try {
    src = eng.resolver(path);
  } catch (Error& e) {
    if (e.position().is_none()) e.set_position(pos);
    throw;
  }
  if (!src) fail(ErrorKind::ModuleNotFound, "Module not found: " + path, pos);
  if (auto it = modules_.find(src->id); it != modules_.end()) return it->second;
  if (loading_.count(src->id))
    fail(ErrorKind::Module, "Module '" + path + "' is imported by itself (an import cycle)", pos);
  if (eng.limits.max_modules != 0 && modules_loaded_ >= eng.limits.max_modules)
    fail(ErrorKind::TooManyModules,
         "Too many modules imported (the limit is " + std::to_string(eng.limits.max_modules) +
             ")",
         pos);
  if (call_depth_ >= eng.limits.max_call_levels)
    fail(ErrorKind::StackOverflow, "Stack overflow: modules import each other too deeply", pos);
  ++modules_loaded_;
  loading_.insert(src->id);
  struct Unmark {
    std::unordered_set<std::string>& s;
    std::string id;
    ~Unmark() { s.erase(id); }
  } unmark{loading_, src->id};

  ParseOptions o;
  o.max_expr_depth = eng.limits.max_expr_depth;
  o.max_fn_expr_depth = eng.limits.max_fn_expr_depth;
  o.max_string_size = eng.limits.max_string_size;
  std::shared_ptr<Lib> lib;
  try {
    lib = parse_script(src->text, names, o, path);
  } catch (Error& e) {
    e.add_frame("in module '" + path + "'", pos);
    throw;
  }
  auto env = std::make_shared<Environment>();
  env->lib = lib;
  env->source = path;
  ScopeLease lease(*this);
  Frame mf;
  mf.scope = lease.s;
  mf.env = env.get();
  mf.global = true;
  DepthCount depth(call_depth_);
  try {
    Value r;
    exec_stmts(lib->main, mf, r);
  } catch (Error& e) {
    e.add_frame("in module '" + path + "'", pos);
    throw;
  }
  auto mod = std::make_shared<Module>();
  mod->env = env;
  for (const auto& [var, alias] : env->exports) {
    Var* slot = find_var(mf, var);
    if (!slot)
      fail(ErrorKind::VariableNotFound,
           "Variable not found: " + names.name(var) + " (exported by module '" + path + "')",
           pos);
    mod->vars[alias] = slot->value.flatten();
  }
  mod->subs = env->imports;
  modules_[src->id] = mod;
  return mod;
}

}  // namespace rhai::detail

// ---------------------------------------------------------------- CallContext

namespace rhai {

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
