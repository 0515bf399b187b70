// Chooses, once a script is parsed, what runs each node of its tree: the
// commonest shapes get a function of their own that goes straight to the
// work; everything else runs the evaluator's switch on the node's kind.
// Either way the same evaluator code does the work, so behaviour, errors
// and operation counts are the same whichever is chosen.
#include "rhai/interp.hpp"
#include "rhai/parser.hpp"

namespace rhai::detail {

struct Run {
  static Value any(Interp& in, const Expr* e, Frame& f) { return in.eval_node(e, f); }
  static Flow any_stmt(Interp& in, const Stmt* s, Frame& f, Value& result) {
    return in.exec_node(s, f, result);
  }

  static bool deep(const Interp& in) {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < in.stack_limit_;
  }

  // ---- expressions

  static Value lit(Interp&, const Expr* e, Frame&) {
    return static_cast<const LitExpr*>(e)->value;
  }

  static Value var(Interp& in, const Expr* e, Frame& f) {
    if (const Value* v = in.plain_operand(e, f)) return *v;
    return in.eval_var(static_cast<const VarExpr*>(e), f);
  }

  // Both operands are literals or variables: integers are worked on where
  // they are; anything else takes the ordinary way.
  static Value binary_plain(Interp& in, const Expr* x, Frame& f) {
    auto* e = static_cast<const BinaryExpr*>(x);
    const Value* pa = in.plain_operand(e->a.get(), f);
    const Value* pb = in.plain_operand(e->b.get(), f);
    if (pa && pb && pa->is(Type::Int) && pb->is(Type::Int))
      return in.int_op(e->op, pa->as_int(), pb->as_int(), e->pos);
    return in.eval_binary(e, f);
  }

  // A variable the parser placed and an integer literal.
  static Value binary_var_int(Interp& in, const Expr* x, Frame& f) {
    auto* e = static_cast<const BinaryExpr*>(x);
    auto* ve = static_cast<const VarExpr*>(e->a.get());
    auto& vars = f.scope->vars;
    if (ve->slot <= vars.size()) {
      const Var& v = vars[vars.size() - ve->slot];
      if (v.name == ve->name && v.value.is(Type::Int))
        return in.int_op(e->op, v.value.as_int(),
                         static_cast<const LitExpr*>(e->b.get())->value.as_int(), e->pos);
    }
    return in.eval_binary(e, f);
  }

  static Value binary(Interp& in, const Expr* e, Frame& f) {
    if (deep(in)) in.check_stack(e->pos);
    return in.eval_binary(static_cast<const BinaryExpr*>(e), f);
  }

  // An operator that always takes both operands: each runs by what was
  // chosen for it, the left one first (copied before the right one runs, as
  // that may change what the left one read).
  static Value binary_both(Interp& in, const Expr* x, Frame& f) {
    if (deep(in)) in.check_stack(x->pos);
    auto* e = static_cast<const BinaryExpr*>(x);
    Value a = in.eval(e->a.get(), f);
    Value b = in.eval(e->b.get(), f);
    if (a.is(Type::Int) && b.is(Type::Int))
      return in.int_op(e->op, a.as_int(), b.as_int(), e->pos);
    return in.binop(e->op, a, b, e->pos, f);
  }

  // A call by name to what may be a script function.
  static EvalFn named_call() { return static_cast<EvalFn>(&Interp::call_named); }

  static Value call(Interp& in, const Expr* x, Frame& f) {
    if (deep(in)) in.check_stack(x->pos);
    auto* e = static_cast<const CallExpr*>(x);
    return in.eval_call(e, f);
  }

  // ---- statements (each counts as one operation, as exec_node does)

  static Flow expr(Interp& in, const Stmt* s, Frame& f, Value& result) {
    in.tick(s->pos);
    try {
      result = in.eval(static_cast<const ExprStmt*>(s)->e.get(), f);
    } catch (const FlowSignal& sig) {
      result = Value();
      return sig.flow;
    }
    return Flow::Normal;
  }

  static Flow if_stmt(Interp& in, const Stmt* s, Frame& f, Value& result) {
    in.tick(s->pos);
    try {
      return in.exec_if(static_cast<const IfExpr*>(static_cast<const ExprStmt*>(s)->e.get()), f,
                        result);
    } catch (const FlowSignal& sig) {
      result = Value();
      return sig.flow;
    }
  }

  static Flow while_stmt(Interp& in, const Stmt* s, Frame& f, Value& result) {
    in.tick(s->pos);
    try {
      return in.exec_while(
          static_cast<const WhileExpr*>(static_cast<const ExprStmt*>(s)->e.get()), f, result);
    } catch (const FlowSignal& sig) {
      result = Value();
      return sig.flow;
    }
  }

  static Flow assign(Interp& in, const Stmt* s, Frame& f, Value& result) {
    in.tick(s->pos);
    try {
      in.exec_assign(static_cast<const AssignStmt*>(s), f);
    } catch (const FlowSignal& sig) {
      result = Value();
      return sig.flow;
    }
    result.reset();
    return Flow::Normal;
  }

  // `x = v`, `x += v`, `x -= v`, `x *= v` where x is a variable the parser
  // placed and v a literal or variable: integers are worked on in place.
  // IntLit: v is an integer literal.
  template <bool IntLit, Op O>
  static Flow assign_var(Interp& in, const Stmt* s, Frame& f, Value& result) {
    in.tick(s->pos);
    auto* a = static_cast<const AssignStmt*>(s);
    auto* ve = static_cast<const VarExpr*>(a->target.get());
    auto& vars = f.scope->vars;
    if (ve->slot <= vars.size()) {
      Var& var = vars[vars.size() - ve->slot];
      const Value* pv = IntLit ? &static_cast<const LitExpr*>(a->value.get())->value
                               : in.plain_operand(a->value.get(), f);
      if (var.name == ve->name && !var.is_const && var.value.is(Type::Int) && pv &&
          pv->is(Type::Int)) {
        const INT x = var.value.as_int(), y = pv->as_int();
        INT r;
        bool overflow;
        if constexpr (O == Op::None) {
          r = y;
          overflow = false;
        } else if constexpr (O == Op::Add) {
          overflow = __builtin_add_overflow(x, y, &r);
        } else if constexpr (O == Op::Sub) {
          overflow = __builtin_sub_overflow(x, y, &r);
        } else {
          overflow = __builtin_mul_overflow(x, y, &r);
        }
        if (!overflow) {
          var.value.set_int(r);
          result.reset();
          return Flow::Normal;
        }
      }
    }
    try {
      in.exec_assign(a, f);
    } catch (const FlowSignal& sig) {
      result = Value();
      return sig.flow;
    }
    result.reset();
    return Flow::Normal;
  }

  static Flow return_stmt(Interp& in, const Stmt* s, Frame& f, Value& result) {
    in.tick(s->pos);
    try {
      auto* v = static_cast<const ValueStmt*>(s);
      in.flow_value_ = v->value ? in.eval(v->value.get(), f) : Value();
    } catch (const FlowSignal& sig) {
      result = Value();
      return sig.flow;
    }
    result = Value();
    return Flow::Return;
  }
};

Value eval_any(Interp& in, const Expr* e, Frame& f) { return Run::any(in, e, f); }
Flow exec_any(Interp& in, const Stmt* s, Frame& f, Value& result) {
  return Run::any_stmt(in, s, f, result);
}

namespace {

bool is_plain_operand(const Expr* e) { return e->kind == EK::Lit || e->kind == EK::Var; }

// Walks a function body (or a script's top level), choosing what runs each
// node. `dynamic` bodies call eval(), whose text may declare variables in any
// block, so their blocks always keep their bookkeeping.
//
// The walk answers, for each node, whether running it may declare something
// in the enclosing block (a let or import, also as the body of a switch
// case): a block whose statements never do is plain.
template <bool IntLit>
ExecFn assign_in_place(Op op) {
  switch (op) {
    case Op::None: return &Run::assign_var<IntLit, Op::None>;
    case Op::Add: return &Run::assign_var<IntLit, Op::Add>;
    case Op::Sub: return &Run::assign_var<IntLit, Op::Sub>;
    default: return &Run::assign_var<IntLit, Op::Mul>;
  }
}
ExecFn assign_in_place(Op op, bool int_literal) {
  return int_literal ? assign_in_place<true>(op) : assign_in_place<false>(op);
}

class Preparer {
 public:
  explicit Preparer(bool dynamic) : dynamic_(dynamic) {}

  // A block run with its own bookkeeping: what it declares stays inside.
  void guarded(const Block& b) {
    for (const auto& s : b) stmt(s.get());
  }
  // A block that may go without: true when it does.
  bool maybe_plain(const Block& b) {
    bool leaks = false;
    for (const auto& s : b) leaks |= stmt(s.get());
    return !leaks && !dynamic_;
  }

  static const Stmt* lone(const Block& b, bool plain) {
    return plain && b.size() == 1 && b[0]->run == &Run::expr ? b[0].get() : nullptr;
  }

  bool stmt(Stmt* s) {
    switch (s->kind) {
      case SK::Expr: {
        Expr* e = static_cast<ExprStmt*>(s)->e.get();
        bool leaks = expr(e);
        if (e->kind == EK::If)
          s->run = &Run::if_stmt;
        else if (e->kind == EK::While)
          s->run = &Run::while_stmt;
        else if (e->kind != EK::Block && e->kind != EK::Switch && e->kind != EK::Do &&
                 e->kind != EK::For)
          s->run = &Run::expr;
        return leaks;
      }
      case SK::Let: {
        auto* l = static_cast<LetStmt*>(s);
        if (l->init) expr(l->init.get());
        return true;
      }
      case SK::Import: {
        auto* im = static_cast<ImportStmt*>(s);
        if (im->path) expr(im->path.get());
        return true;
      }
      case SK::Assign: {
        auto* a = static_cast<AssignStmt*>(s);
        s->run = &Run::assign;
        if (a->target->kind == EK::Var && static_cast<VarExpr*>(a->target.get())->slot != 0 &&
            is_plain_operand(a->value.get()) &&
            (a->op == Op::None || a->op == Op::Add || a->op == Op::Sub || a->op == Op::Mul))
          s->run = assign_in_place(a->op, a->value->kind == EK::Lit &&
                                              static_cast<LitExpr*>(a->value.get())->value.is(
                                                  Type::Int));
        bool leaks = expr(a->target.get());
        leaks |= expr(a->value.get());
        return leaks;
      }
      case SK::Return:
      case SK::Break:
      case SK::Throw: {
        auto* v = static_cast<ValueStmt*>(s);
        if (s->kind == SK::Return) s->run = &Run::return_stmt;
        return v->value ? expr(v->value.get()) : false;
      }
      case SK::Try: {
        auto* t = static_cast<TryStmt*>(s);
        guarded(t->body);
        guarded(t->catch_body);
        return false;
      }
      case SK::Export:
      case SK::Continue:
      case SK::Noop: return false;
    }
    return true;
  }

  bool expr(Expr* e) {
    switch (e->kind) {
      case EK::Lit: e->run = &Run::lit; return false;
      case EK::Var: e->run = &Run::var; return false;
      case EK::This:
      case EK::ModVar:
      case EK::Closure: return false;  // closures' bodies are walked as functions
      case EK::Interp:
        for (auto& part : static_cast<InterpExpr*>(e)->parts) guarded(part.block);
        return false;
      case EK::Array: {
        bool leaks = false;
        for (auto& item : static_cast<ArrayExpr*>(e)->items) leaks |= expr(item.get());
        return leaks;
      }
      case EK::Map: {
        bool leaks = false;
        for (auto& item : static_cast<MapExpr*>(e)->items) leaks |= expr(item.second.get());
        return leaks;
      }
      case EK::Index: {
        auto* ix = static_cast<IndexExpr*>(e);
        bool leaks = expr(ix->obj.get());
        return expr(ix->index.get()) || leaks;
      }
      case EK::Prop: return expr(static_cast<PropExpr*>(e)->obj.get());
      case EK::Method: {
        auto* m = static_cast<MethodExpr*>(e);
        bool leaks = expr(m->obj.get());
        for (auto& a : m->args) leaks |= expr(a.get());
        return leaks;
      }
      case EK::Call: {
        auto* c = static_cast<CallExpr*>(e);
        e->run = c->special == Special::None && !c->caller_scope ? Run::named_call() : &Run::call;
        bool leaks = false;
        for (auto& a : c->args) leaks |= expr(a.get());
        return leaks;
      }
      case EK::ModCall: {
        bool leaks = false;
        for (auto& a : static_cast<ModCallExpr*>(e)->args) leaks |= expr(a.get());
        return leaks;
      }
      case EK::Unary: return expr(static_cast<UnaryExpr*>(e)->a.get());
      case EK::Binary: {
        auto* b = static_cast<BinaryExpr*>(e);
        bool leaks = expr(b->a.get());
        leaks |= expr(b->b.get());
        const bool special = b->op == Op::And || b->op == Op::Or || b->op == Op::Coalesce ||
                             b->op == Op::In || b->op == Op::NotIn;
        b->plain_compare = (b->op == Op::Eq || b->op == Op::Ne || b->op == Op::Lt ||
                            b->op == Op::Le || b->op == Op::Gt || b->op == Op::Ge) &&
                           is_plain_operand(b->a.get()) && is_plain_operand(b->b.get());
        b->var_int = b->a->kind == EK::Var && static_cast<VarExpr*>(b->a.get())->slot != 0 &&
                     b->b->kind == EK::Lit &&
                     static_cast<LitExpr*>(b->b.get())->value.is(Type::Int);
        if (special)
          e->run = &Run::binary;
        else if (b->var_int)
          e->run = &Run::binary_var_int;
        else if (is_plain_operand(b->a.get()) && is_plain_operand(b->b.get()))
          e->run = &Run::binary_plain;
        else
          e->run = &Run::binary_both;
        return leaks;
      }
      case EK::Block: guarded(static_cast<BlockExpr*>(e)->body); return false;
      case EK::If: {
        auto* i = static_cast<IfExpr*>(e);
        bool leaks = expr(i->cond.get());
        i->then_plain = maybe_plain(i->then_body);
        i->else_plain = maybe_plain(i->else_body);
        i->then_only = lone(i->then_body, i->then_plain);
        i->else_only = lone(i->else_body, i->else_plain);
        return leaks;
      }
      case EK::Switch: {
        auto* sw = static_cast<SwitchExpr*>(e);
        bool leaks = expr(sw->subject.get());
        for (auto& c : sw->cases) {
          if (c.cond) leaks |= expr(c.cond.get());
          if (c.body) leaks |= stmt(c.body.get());
        }
        if (sw->default_body) leaks |= stmt(sw->default_body.get());
        return leaks;
      }
      case EK::While: {
        auto* w = static_cast<WhileExpr*>(e);
        bool leaks = w->cond ? expr(w->cond.get()) : false;
        w->body_plain = maybe_plain(w->body);
        return leaks;
      }
      case EK::Do: {
        auto* d = static_cast<DoExpr*>(e);
        d->body_plain = maybe_plain(d->body);
        return d->cond ? expr(d->cond.get()) : false;
      }
      case EK::For: {
        auto* fe = static_cast<ForExpr*>(e);
        bool leaks = expr(fe->iterable.get());
        fe->body_plain = maybe_plain(fe->body);
        return leaks;
      }
    }
    return true;
  }

 private:
  bool dynamic_;
};

}  // namespace

void prepare_lib(Lib& lib) {
  Preparer(lib.main_dynamic).guarded(lib.main);
  for (auto& def : lib.defs) Preparer(def->dynamic).guarded(def->body);
}

}  // namespace rhai::detail
