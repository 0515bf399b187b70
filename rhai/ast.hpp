// The syntax tree the parser builds and the evaluator walks (internal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rhai/error.hpp"
#include "rhai/value.hpp"

namespace rhai::detail {

// Names are interned: 0 means "no name".
class Interner {
 public:
  Interner() { names_.emplace_back(); }
  std::uint32_t intern(std::string_view s) {
    auto it = ids_.find(std::string(s));
    if (it != ids_.end()) return it->second;
    auto id = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(s);
    ids_.emplace(names_.back(), id);
    return id;
  }
  // 0 when the name was never interned.
  std::uint32_t find(std::string_view s) const {
    auto it = ids_.find(std::string(s));
    return it == ids_.end() ? 0 : it->second;
  }
  const std::string& name(std::uint32_t id) const { return names_[id]; }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> ids_;
};

enum class Op : std::uint8_t {
  Add, Sub, Mul, Div, Mod, Pow, Shl, Shr, BitAnd, BitOr, BitXor,
  Eq, Ne, Lt, Le, Gt, Ge,
  And, Or, Coalesce, In, NotIn, Range, RangeIncl,
  Neg, Plus, Not,
  None,
};
const char* op_text(Op op);

enum class EK : std::uint8_t {
  Lit, Interp, Array, Map,
  Var, This, ModVar,
  Index, Prop, Method, Call, ModCall,
  Unary, Binary,
  Block, If, Switch, While, Do, For,
  Closure,
};

enum class SK : std::uint8_t {
  Expr, Let, Assign, Return, Break, Continue, Throw, Try, Import, Export, Noop,
};

struct Expr;
struct Stmt;
struct FnDef;
struct Frame;
class Interp;

enum class Flow : std::uint8_t { Normal, Break, Continue, Return };

// What runs a node: chosen once the whole script is parsed (prepare_lib),
// by the node's kind and the shape of its operands, so the evaluator calls
// it straight away instead of testing the kind every time.
using EvalFn = Value (*)(Interp&, const Expr*, Frame&);
using ExecFn = Flow (*)(Interp&, const Stmt*, Frame&, Value&);
// What a node runs until prepare_lib chooses: the evaluator's switch on its kind.
Value eval_any(Interp& in, const Expr* e, Frame& f);
Flow exec_any(Interp& in, const Stmt* s, Frame& f, Value& result);

using ExprP = std::unique_ptr<Expr>;
using StmtP = std::unique_ptr<Stmt>;
using Block = std::vector<StmtP>;

// Every node records the height of the tree below it, so the parser can
// refuse trees too deep to walk (or free) without exhausting the stack.
struct Expr {
  Expr(EK k, Position p) : kind(k), pos(p) {}
  virtual ~Expr() = default;
  EK kind;
  Position pos;
  std::uint32_t height = 1;
  EvalFn run = &eval_any;
};

struct Stmt {
  Stmt(SK k, Position p) : kind(k), pos(p) {}
  virtual ~Stmt() = default;
  SK kind;
  Position pos;
  std::uint32_t height = 1;
  ExecFn run = &exec_any;
};

struct LitExpr : Expr {
  LitExpr(Position p, Value v) : Expr(EK::Lit, p), value(std::move(v)) {}
  Value value;
};

struct InterpExpr : Expr {
  explicit InterpExpr(Position p) : Expr(EK::Interp, p) {}
  struct Part {
    std::string text;  // used when block is empty and is_text
    bool is_text = true;
    Block block;
  };
  std::vector<Part> parts;
};

struct ArrayExpr : Expr {
  explicit ArrayExpr(Position p) : Expr(EK::Array, p) {}
  std::vector<ExprP> items;
};

struct MapExpr : Expr {
  explicit MapExpr(Position p) : Expr(EK::Map, p) {}
  std::vector<std::pair<std::string, ExprP>> items;
};

struct VarExpr : Expr {
  VarExpr(Position p, std::uint32_t n) : Expr(EK::Var, p), name(n) {}
  std::uint32_t name;
  // Where the parser found the variable: its place in the function's scope
  // counted from the newest (1 = the last declared), or 0 when unknown. The
  // evaluator tries that place first and searches by name when the name
  // there is another.
  std::uint32_t slot = 0;
};

struct ThisExpr : Expr {
  explicit ThisExpr(Position p) : Expr(EK::This, p) {}
};

// `a::b::name`; path[0] may be the `global` module.
struct ModVarExpr : Expr {
  explicit ModVarExpr(Position p) : Expr(EK::ModVar, p) {}
  std::vector<std::uint32_t> path;
  std::uint32_t name = 0;
  bool global = false;
};

struct IndexExpr : Expr {
  explicit IndexExpr(Position p) : Expr(EK::Index, p) {}
  ExprP obj, index;
  bool elvis = false;
};

struct PropExpr : Expr {
  explicit PropExpr(Position p) : Expr(EK::Prop, p) {}
  ExprP obj;
  std::uint32_t name = 0;
  bool elvis = false;
};

struct NativeList;  // resolved native overloads for one name and arity
struct Lib;

// Lookup results kept at a call site between evaluations.
struct CallCache {
  bool resolved = false;
  const Lib* lib = nullptr;  // the script the lookup was made in
  const FnDef* script = nullptr;
  const NativeList* host = nullptr;
  const NativeList* builtin = nullptr;
};

struct MethodExpr : Expr {
  explicit MethodExpr(Position p) : Expr(EK::Method, p) {}
  ExprP obj;
  std::uint32_t name = 0;
  std::vector<ExprP> args;
  bool elvis = false;
  mutable CallCache cache;   // script fn with args.size() params
  mutable CallCache ncache;  // natives with args.size()+1 params
};

enum class Special : std::uint8_t {
  None, FnCtor, Call, Curry, IsDefVar, IsDefFn, IsShared, Eval, Exit,
};

struct CallExpr : Expr {
  explicit CallExpr(Position p) : Expr(EK::Call, p) {}
  std::uint32_t name = 0;
  std::vector<ExprP> args;
  bool caller_scope = false;  // name!(...)
  Special special = Special::None;
  mutable CallCache cache;
};

struct ModCallExpr : Expr {
  explicit ModCallExpr(Position p) : Expr(EK::ModCall, p) {}
  std::vector<std::uint32_t> path;
  std::uint32_t name = 0;
  std::vector<ExprP> args;
};

struct UnaryExpr : Expr {
  UnaryExpr(Position p, Op o, ExprP x) : Expr(EK::Unary, p), op(o), a(std::move(x)) {}
  Op op;
  ExprP a;
};

struct BinaryExpr : Expr {
  BinaryExpr(Position p, Op o, ExprP x, ExprP y)
      : Expr(EK::Binary, p), op(o), a(std::move(x)), b(std::move(y)) {}
  Op op;
  ExprP a, b;
  mutable CallCache cache;  // operator functions registered by the host
  bool plain_compare = false;  // a comparison of two literals or variables
  bool var_int = false;        // a variable the parser placed, and an integer literal
};

struct BlockExpr : Expr {
  explicit BlockExpr(Position p) : Expr(EK::Block, p) {}
  Block body;
};

struct IfExpr : Expr {
  explicit IfExpr(Position p) : Expr(EK::If, p) {}
  ExprP cond;
  Block then_body;
  Block else_body;
  // A branch that declares nothing of its own needs no scope bookkeeping.
  bool then_plain = false, else_plain = false;
  // A branch that is one expression statement (and declares nothing): that
  // statement, run without the block around it.
  const Stmt* then_only = nullptr;
  const Stmt* else_only = nullptr;
};

struct SwitchCase {
  Value value;  // literal case
  bool is_range = false;
  INT lo = 0, hi = 0;
  bool inclusive = false;
  ExprP cond;  // optional `if` guard
  StmtP body;
  int body_of = -1;  // `a | b => ...`: the case whose guard and body this one shares
};

struct SwitchExpr : Expr {
  explicit SwitchExpr(Position p) : Expr(EK::Switch, p) {}
  ExprP subject;
  std::vector<SwitchCase> cases;  // literal cases first, then ranges
  StmtP default_body;
};

struct WhileExpr : Expr {
  explicit WhileExpr(Position p) : Expr(EK::While, p) {}
  ExprP cond;  // null for `loop`
  Block body;
  bool body_plain = false;  // declares nothing of its own
};

struct DoExpr : Expr {
  explicit DoExpr(Position p) : Expr(EK::Do, p) {}
  Block body;
  ExprP cond;
  bool until = false;
  bool body_plain = false;  // declares nothing of its own
};

struct ForExpr : Expr {
  explicit ForExpr(Position p) : Expr(EK::For, p) {}
  std::uint32_t var = 0;
  std::uint32_t counter = 0;
  ExprP iterable;
  Block body;
  bool body_plain = false;  // declares nothing of its own
};

struct Lib;

struct ClosureExpr : Expr {
  explicit ClosureExpr(Position p) : Expr(EK::Closure, p) {}
  const FnDef* def = nullptr;
  const Lib* owner = nullptr;  // the script the closure's body belongs to
};

// ---------------------------------------------------------------- statements

struct ExprStmt : Stmt {
  ExprStmt(Position p, ExprP x) : Stmt(SK::Expr, p), e(std::move(x)) {}
  ExprP e;
};

struct LetStmt : Stmt {
  explicit LetStmt(Position p) : Stmt(SK::Let, p) {}
  std::uint32_t name = 0;
  ExprP init;
  bool is_const = false;
  bool exported = false;
};

struct AssignStmt : Stmt {
  explicit AssignStmt(Position p) : Stmt(SK::Assign, p) {}
  ExprP target;
  ExprP value;
  Op op = Op::None;  // None for plain `=`
  mutable CallCache cache;
};

// return, throw and break carry an optional value.
struct ValueStmt : Stmt {
  ValueStmt(SK k, Position p) : Stmt(k, p) {}
  ExprP value;
};

struct TryStmt : Stmt {
  explicit TryStmt(Position p) : Stmt(SK::Try, p) {}
  Block body;
  std::uint32_t err_var = 0;
  Block catch_body;
};

struct ImportStmt : Stmt {
  explicit ImportStmt(Position p) : Stmt(SK::Import, p) {}
  ExprP path;
  std::uint32_t alias = 0;
};

struct ExportStmt : Stmt {
  explicit ExportStmt(Position p) : Stmt(SK::Export, p) {}
  std::vector<std::pair<std::uint32_t, std::uint32_t>> names;  // variable, exported name
};

// ---------------------------------------------------------------- functions

struct FnDef {
  std::uint32_t name = 0;
  std::vector<std::uint32_t> params;
  Block body;
  bool is_private = false;
  bool is_anon = false;
  std::vector<std::uint32_t> free_vars;  // closures: outer variables it may capture
  Position pos;
  bool dynamic = false;  // calls eval(), which may declare variables
};

inline std::uint64_t fn_key(std::uint32_t name, std::size_t arity) {
  return (static_cast<std::uint64_t>(name) << 8) | static_cast<std::uint64_t>(arity & 0xFF);
}

// The compiled form of one script: its functions and its top-level code.
struct Lib : std::enable_shared_from_this<Lib> {
  std::vector<std::unique_ptr<FnDef>> defs;          // every function, closures included
  std::unordered_map<std::uint64_t, const FnDef*> fns;  // named functions by name and arity
  std::unordered_map<std::uint32_t, int> fn_names;   // named functions by name: how many
  Block main;
  bool main_dynamic = false;  // the top level calls eval()
  std::string source;  // module path, or "" for the main script

  const FnDef* find(std::uint32_t name, std::size_t arity) const {
    auto it = fns.find(fn_key(name, arity));
    return it == fns.end() ? nullptr : it->second;
  }
};

}  // namespace rhai::detail
