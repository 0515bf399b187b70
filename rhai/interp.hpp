// The tree-walking evaluator (internal to the engine).
#pragma once

#include <boost/container/small_vector.hpp>

#include "rhai/internal.hpp"

namespace rhai::detail {

using ArgBuf = boost::container::small_vector<Value, 6>;
using PtrBuf = boost::container::small_vector<Value*, 7>;

class Interp {
 public:
  explicit Interp(EngineImpl& engine);
  ~Interp();

  // Runs a compiled main script and gives the value of its last statement.
  Value run_main(const std::shared_ptr<Lib>& lib);

  // ---- services for native functions
  Value call_value(const Value& fn, Value* self, Value* args, std::size_t n, Frame& f,
                   Position pos);
  // How many arguments a function pointer takes beyond its curried ones:
  // -1 when it names a native function.
  int arity_of(const Value& fn, Frame& f);
  Value call_with_element(const Value& fn, Value& element, INT index, Frame& f, Position pos);
  void check_string(std::size_t bytes, Position pos) const;
  void check_array(std::size_t n, Position pos) const;
  void check_map(std::size_t n, Position pos) const;
  void print(std::string_view text);
  void debug(std::string_view text, Position pos, Frame& f);
  // Orders two values for sort(); throws for values that cannot be ordered.
  bool less_than(const Value& a, const Value& b, Position pos, Frame& f);
  bool values_equal(const Value& a, const Value& b, int depth = 0);

  EngineImpl& eng;
  Interner& names;

 private:
  friend struct Run;  // what prepare_lib chooses to run the nodes
  struct Target;
  struct Step;
  struct Path;
  struct ScopeLease;
  struct BlockGuard;

  // statements
  Flow exec(const Stmt* s, Frame& f, Value& result) { return s->run(*this, s, f, result); }
  // Any statement, by its kind (what a statement runs unless it has its own).
  Flow exec_node(const Stmt* s, Frame& f, Value& result);
  Flow exec_stmts(const Block& b, Frame& f, Value& result) {
    result.reset();
    for (const auto& s : b) {
      Flow fl = exec(s.get(), f, result);
      if (fl != Flow::Normal) return fl;
    }
    return Flow::Normal;
  }
  Flow exec_block(const Block& b, Frame& f, Value& result);
  Flow exec_compound(const Expr* e, Frame& f, Value& result);
  __attribute__((always_inline)) Flow exec_if(const IfExpr* e, Frame& f, Value& result) {
    if (cond(e->cond.get(), f, "if")) {
      if (e->then_only) return exec_only(e->then_only, f, result);
      return exec_body(e->then_body, e->then_plain, f, result);
    }
    if (e->else_only) return exec_only(e->else_only, f, result);
    if (e->else_body.empty()) {
      result = Value();
      return Flow::Normal;
    }
    return exec_body(e->else_body, e->else_plain, f, result);
  }
  // A lone expression statement; break, continue and return thrown from
  // inside it go on to the statement that holds the block, which gives the
  // same answer as the lone statement would have.
  __attribute__((always_inline)) Flow exec_only(const Stmt* s, Frame& f, Value& result) {
    tick(s->pos);
    result = eval(static_cast<const ExprStmt*>(s)->e.get(), f);
    return Flow::Normal;
  }
  Flow exec_while(const WhileExpr* e, Frame& f, Value& result);
  Flow exec_do(const DoExpr* e, Frame& f, Value& result);
  Flow exec_for(const ForExpr* e, Frame& f, Value& result);
  Flow exec_switch(const SwitchExpr* e, Frame& f, Value& result);
  Flow exec_try(const TryStmt* s, Frame& f, Value& result);
  void exec_assign(const AssignStmt* s, Frame& f);
  void exec_import(const ImportStmt* s, Frame& f);
  void exec_let(const LetStmt* s, Frame& f);

  // expressions
  Value eval(const Expr* e, Frame& f) { return e->run(*this, e, f); }
  // Any expression, by its kind.
  Value eval_node(const Expr* e, Frame& f);
  Value eval_var(const VarExpr* e, Frame& f);
  Value eval_binary(const BinaryExpr* e, Frame& f);
  Value eval_unary(const UnaryExpr* e, Frame& f);
  Value eval_index(const IndexExpr* e, Frame& f);
  Value eval_prop(const PropExpr* e, Frame& f);
  Value eval_call(const CallExpr* e, Frame& f);
  Value eval_method(const MethodExpr* e, Frame& f);
  Value eval_mod_call(const ModCallExpr* e, Frame& f);
  Value eval_mod_var(const ModVarExpr* e, Frame& f);
  Value eval_interp(const InterpExpr* e, Frame& f);
  Value eval_array(const ArrayExpr* e, Frame& f);
  Value eval_map(const MapExpr* e, Frame& f);
  Value eval_closure(const ClosureExpr* e, Frame& f);
  Value eval_compound(const Expr* e, Frame& f);
  bool eval_bool(const Expr* e, Frame& f, const char* what);

  // operators
  Value binop(Op op, const Value& a, const Value& b, Position pos, Frame& f);
  // The common integer operators inline; overflow and the rest out of line.
  __attribute__((always_inline)) Value int_op(Op op, INT x, INT y, Position pos) {
    INT r;
    switch (op) {
      case Op::Add:
        if (!__builtin_add_overflow(x, y, &r)) return Value::integer(r);
        break;
      case Op::Sub:
        if (!__builtin_sub_overflow(x, y, &r)) return Value::integer(r);
        break;
      case Op::Mul:
        if (!__builtin_mul_overflow(x, y, &r)) return Value::integer(r);
        break;
      case Op::Eq: return Value::boolean(x == y);
      case Op::Ne: return Value::boolean(x != y);
      case Op::Lt: return Value::boolean(x < y);
      case Op::Le: return Value::boolean(x <= y);
      case Op::Gt: return Value::boolean(x > y);
      case Op::Ge: return Value::boolean(x >= y);
      default: break;
    }
    return int_op_rest(op, x, y, pos);
  }
  Value int_op_rest(Op op, INT x, INT y, Position pos);
  // An operand read where it is, without a copy: a literal, or a variable
  // found at the parser's slot and not shared with a closure. Null for
  // anything else, which is evaluated the ordinary way.
  const Value* plain_operand(const Expr* e, const Frame& f) const {
    if (e->kind == EK::Lit) return &static_cast<const LitExpr*>(e)->value;
    if (e->kind == EK::Var) {
      auto* ve = static_cast<const VarExpr*>(e);
      const auto& vars = f.scope->vars;
      if (ve->slot != 0 && ve->slot <= vars.size()) {
        const Var& v = vars[vars.size() - ve->slot];
        if (v.name == ve->name && !v.value.is_shared()) return &v.value;
      }
    }
    return nullptr;
  }
  // A condition of if/while/do: integer comparisons of plain operands give
  // their answer without making a value.
  bool eval_cond(const Expr* e, Frame& f, const char* what);
  // eval_cond() with a comparison of integers at hand answered here.
  __attribute__((always_inline)) bool cond(const Expr* e, Frame& f, const char* what) {
    if (e->kind == EK::Binary) {
      auto* b = static_cast<const BinaryExpr*>(e);
      if (b->plain_compare) {
        INT x, y;
        bool ints;
        if (b->var_int) {
          auto* ve = static_cast<const VarExpr*>(b->a.get());
          const auto& vars = f.scope->vars;
          const Var* v = ve->slot <= vars.size() ? &vars[vars.size() - ve->slot] : nullptr;
          ints = v && v->name == ve->name && v->value.is(Type::Int);
          x = ints ? v->value.as_int() : 0;
          y = static_cast<const LitExpr*>(b->b.get())->value.as_int();
        } else {
          const Value* pa = plain_operand(b->a.get(), f);
          const Value* pb = plain_operand(b->b.get(), f);
          ints = pa && pb && pa->is(Type::Int) && pb->is(Type::Int);
          x = ints ? pa->as_int() : 0;
          y = ints ? pb->as_int() : 0;
        }
        if (ints) {
          switch (b->op) {
            case Op::Eq: return x == y;
            case Op::Ne: return x != y;
            case Op::Lt: return x < y;
            case Op::Le: return x <= y;
            case Op::Gt: return x > y;
            default: return x >= y;
          }
        }
      }
    }
    return eval_cond(e, f, what);
  }
  // A block's statements; `plain` when it declares nothing of its own, so
  // there is nothing to drop at its end.
  Flow exec_body(const Block& b, bool plain, Frame& f, Value& result) {
    return plain ? exec_stmts(b, f, result) : exec_block(b, f, result);
  }
  Value float_op(Op op, FLOAT x, FLOAT y, Position pos, bool& ok);
  void op_assign(Op op, Value& dst, Value v, Position pos, Frame& f);
  bool contains(const Value& container, const Value& item, Position pos, Frame& f);
  Value index_get(const Value& obj, const Value& idx, Position pos);
  Value prop_get(const Value& obj, std::uint32_t name, Position pos, Frame& f);
  void index_set(Value& obj, const Value& idx, Value v, Position pos);
  [[noreturn]] void bounds_fail(const Value& obj, const Value& idx, Position pos);
  void prop_set(Value& obj, std::uint32_t name, Value v, Position pos, Frame& f);

  // places
  bool collect_path(const Expr* e, Frame& f, Path& p);
  void root_target(const Expr* root, Frame& f, Target& t, bool borrow);
  void walk(Target& t, const Path& p, std::size_t count, bool mutate, Frame& f);
  void retarget(Target& t, const Path& p, std::size_t count, Frame& f, bool mutate);
  // slot: where the parser placed the variable (0: search by name only).
  Var* find_var(Frame& f, std::uint32_t name, std::uint32_t slot = 0) {
    auto& vars = f.scope->vars;
    if (slot != 0 && slot <= vars.size() && vars[vars.size() - slot].name == name)
      return &vars[vars.size() - slot];
    return find_var_by_name(f, name);
  }
  Var* find_var_by_name(Frame& f, std::uint32_t name);
  // `x = v` and `x op= v` for an integer variable at its slot and a plain
  // integer operand, done in place; false when the ordinary path must run.
  bool assign_int_fast(const AssignStmt* s, Frame& f);
  bool append_assign(const AssignStmt* s, Frame& f);
  Value& var_value(Var& v, Position pos);

  // calls
  Value call_script(const FnDef& fn, Environment* env, Value* self, Value* args,
                    std::size_t n, const std::vector<std::pair<std::uint32_t, Value>>* captures,
                    Position pos);
  // A script function called by name: its arguments are evaluated straight
  // into the new scope.
  __attribute__((always_inline)) inline Value call_direct(const FnDef& fn, const CallExpr* e,
                                                          Frame& f);
  // A call by name to what may be a script function: the target depends
  // only on the name and the number of arguments, so it is looked up once.
  __attribute__((always_inline)) inline Value call_named(const CallExpr* e, Frame& f);
  // The same as what runs a call node (the stack checked first).
  static Value call_named(Interp& in, const Expr* e, Frame& f);
  // The body of a script function over its prepared scope.
  __attribute__((always_inline)) inline Value run_fn(const FnDef& fn, Environment* env,
                                                     Value* self, Scope& sc, Position pos);
  Value call_in_caller_scope(const FnDef& fn, Frame& f, Value* args, std::size_t n,
                             Position pos);
  Value call_fn_ptr(const Value& fp, Value* self, Value* args, std::size_t n, Position pos,
                    Frame& f);
  Value call_native(const NativeOverload& o, Value** argv, std::size_t n, Position pos,
                    Frame& f);
  const NativeOverload* pick(const NativeList* list, Value** argv, std::size_t n) const;
  const NativeOverload* find_native(const std::string& name, Value** argv, std::size_t n,
                                    CallCache* cache) const;
  void resolve(CallCache& c, std::uint32_t name, std::size_t arity, const Lib* lib,
               bool natives) const {
    if (c.resolved && c.lib == lib) return;
    resolve_now(c, name, arity, lib, natives);
  }
  void resolve_now(CallCache& c, std::uint32_t name, std::size_t arity, const Lib* lib,
                   bool natives) const;
  [[noreturn]] void not_found(const std::string& name, Value** argv, std::size_t n,
                              Position pos) const;
  Value eval_text(const std::string& text, Frame& f, Position pos);

  // modules
  std::shared_ptr<Module> load_module(const std::string& path, Position pos);
  std::shared_ptr<Module> find_module(Frame& f, const std::vector<std::uint32_t>& path,
                                      Position pos);

  // bookkeeping
  void tick(Position pos) {
    if (++ops_ >= check_at_) slow_tick(pos);
  }
  void slow_tick(Position pos);
  void check_stack(Position pos) const;
  Value error_value(const Error& e);
  FnPtr make_fn_ptr(const std::string& name, Frame& f);
  void break_cycles(const Value& keep);

  std::vector<std::unique_ptr<Scope>> pool_;
  std::size_t pool_used_ = 0;
  std::size_t call_depth_ = 0;
  std::uint64_t ops_ = 0;
  std::uint64_t check_at_ = 1024;
  std::uintptr_t stack_limit_ = 0;
  Value flow_value_;
  std::vector<Error> caught_;
  std::shared_ptr<Environment> root_env_;
  std::unordered_map<std::string, std::shared_ptr<Module>> modules_;
  std::unordered_set<std::string> loading_;
  std::size_t modules_loaded_ = 0;
  // Every shared cell closures made in this run, cleared when it ends.
  std::vector<Value> cells_;
};

}  // namespace rhai::detail
