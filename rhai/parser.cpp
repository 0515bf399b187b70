/*
 * Turns script text into a Lib, by recursive descent over a token list read in full beforehand.
 * The run loop takes one statement or function definition at a time, statements call into
 * expressions, and expressions can call back into statements through blocks, control flow,
 * interpolations and closures. While the tree grows, side stacks follow which variables are in
 * scope, to give reads their slots and closures their captures, so names must be declared and read
 * in source order. Nesting depth and tree height are both limited, and the first error thrown ends
 * the parse.
 */
#include "rhai/parser.hpp"

#include <algorithm>
#include <unordered_set>

#include "rhai/lexer.hpp"
#include "rhai/stack_guard.hpp"

namespace rhai::detail {

// Unary and binary forms share spellings, so the text alone does not identify the operator. None
// yields "=" because assign_op uses None for plain assignment. The switch has no default, which
// lets a compiler warn when a new enumerator is left out; a value outside the enum falls through
// to "?".
const char* op_text(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::And: return "&&";
    case Op::Or: return "||";
    case Op::Coalesce: return "??";
    case Op::In: return "in";
    case Op::NotIn: return "!in";
    case Op::Range: return "..";
    case Op::RangeIncl: return "..=";
    case Op::Neg: return "-";
    case Op::Plus: return "+";
    case Op::Not: return "!";
    case Op::None: return "=";
  }
  return "?";
}

namespace {

// Trees taller than this could exhaust the stack when walked or freed.
constexpr std::uint32_t kMaxHeight = 1000;

// A higher prec binds tighter. When right is set, the operand on the right may contain the same
// operator again, which groups a chain from the right.
struct BinInfo {
  int prec;
  Op op;
  bool right;
};

// Leaves out untouched when the token is no binary operator. Only the order of the numbers
// matters, along with the constant 31 in parse_switch, which must stay just above the level of
// '|'. Shifts bind tighter than power here, so 2 ** 1 << 2 groups as 2 ** (1 << 2), and '||'
// shares a level with '|', so a || b | c groups as (a || b) | c.
bool binary_op(Tok t, BinInfo& out) {
  switch (t) {
    case Tok::OrOr: out = {30, Op::Or, false}; return true;
    case Tok::Pipe: out = {30, Op::BitOr, false}; return true;
    case Tok::Caret: out = {30, Op::BitXor, false}; return true;
    case Tok::AndAnd: out = {60, Op::And, false}; return true;
    case Tok::Amp: out = {60, Op::BitAnd, false}; return true;
    case Tok::Eq: out = {90, Op::Eq, false}; return true;
    case Tok::Ne: out = {90, Op::Ne, false}; return true;
    case Tok::In: out = {110, Op::In, false}; return true;
    case Tok::NotIn: out = {110, Op::NotIn, false}; return true;
    case Tok::Gt: out = {130, Op::Gt, false}; return true;
    case Tok::Ge: out = {130, Op::Ge, false}; return true;
    case Tok::Lt: out = {130, Op::Lt, false}; return true;
    case Tok::Le: out = {130, Op::Le, false}; return true;
    case Tok::Coalesce: out = {135, Op::Coalesce, false}; return true;
    case Tok::Range: out = {140, Op::Range, false}; return true;
    case Tok::RangeIncl: out = {140, Op::RangeIncl, false}; return true;
    case Tok::Plus: out = {150, Op::Add, false}; return true;
    case Tok::Minus: out = {150, Op::Sub, false}; return true;
    case Tok::Star: out = {180, Op::Mul, false}; return true;
    case Tok::Slash: out = {180, Op::Div, false}; return true;
    case Tok::Percent: out = {180, Op::Mod, false}; return true;
    case Tok::Pow: out = {190, Op::Pow, true}; return true;
    case Tok::Shl: out = {210, Op::Shl, false}; return true;
    case Tok::Shr: out = {210, Op::Shr, false}; return true;
    default: return false;
  }
}

// Plain '=' gives Op::None, meaning store without combining; the compound forms give the operator
// to apply first. These tokens are absent from binary_op, so an expression stops in front of them
// and parse_statement can pick them up.
bool assign_op(Tok t, Op& out) {
  switch (t) {
    case Tok::Assign: out = Op::None; return true;
    case Tok::PlusEq: out = Op::Add; return true;
    case Tok::MinusEq: out = Op::Sub; return true;
    case Tok::StarEq: out = Op::Mul; return true;
    case Tok::SlashEq: out = Op::Div; return true;
    case Tok::PercentEq: out = Op::Mod; return true;
    case Tok::PowEq: out = Op::Pow; return true;
    case Tok::ShlEq: out = Op::Shl; return true;
    case Tok::ShrEq: out = Op::Shr; return true;
    case Tok::AmpEq: out = Op::BitAnd; return true;
    case Tok::PipeEq: out = Op::BitOr; return true;
    case Tok::CaretEq: out = Op::BitXor; return true;
    default: return false;
  }
}

std::uint32_t hmax(std::uint32_t a, std::uint32_t b) { return a > b ? a : b; }
// A missing optional child, such as the value of a bare return or the condition of an endless
// loop, counts as height 0.
std::uint32_t h(const ExprP& e) { return e ? e->height : 0; }
// A block adds a level of its own, so an empty block has height 1 and one whose tallest statement
// has height 4 has height 5.
std::uint32_t h(const Block& b) {
  std::uint32_t m = 0;
  for (const auto& s : b) m = hmax(m, s->height);
  return m + 1;
}

// Holds the state of a single parse. Tokens are never changed after construction, so a Token
// reference stays valid after next() moves on, and many methods rely on that.
class Parser {
 public:
  Parser(std::string_view text, Interner& names, const ParseOptions& opts, std::string source)
      : toks_(tokenize(text)), names_(names), opts_(opts), lib_(std::make_shared<Lib>()) {
    lib_->source = std::move(source);
    limit_ = opts.max_expr_depth;
  }

  // A private that is not followed by fn goes on to parse_statement, which refuses it. close_slots
  // has to wait for the last main statement, because an eval() anywhere in the main script cancels
  // the slots already given out. prepare_lib then gets the finished Lib, with each definition
  // registered.
  std::shared_ptr<Lib> run() {
    while (peek().kind != Tok::Eof) {
      if (peek().kind == Tok::Fn || (peek().kind == Tok::Private && peek(1).kind == Tok::Fn)) {
        if (!opts_.allow_functions) fail("functions cannot be defined here", peek().pos);
        parse_fn_def();
        continue;
      }
      StmtP s = parse_statement();
      end_statement(*s);
      lib_->main.push_back(std::move(s));
    }
    lib_->main_dynamic = close_slots();
    prepare_lib(*lib_);
    return lib_;
  }

 private:
  // ------------------------------------------------------------ helpers

  [[noreturn]] void fail(const std::string& msg, Position p) {
    throw Error(ErrorKind::Syntax, msg, p);
  }
  [[noreturn]] void fail_expect(const std::string& what) {
    fail("expecting " + what + ", found " + describe(peek()), peek().pos);
  }

  // Looking past the end yields the last token again, so callers can look ahead without a bounds
  // check. This needs a list with at least one token, and the loops that test for Eof need that
  // last token to be Eof.
  const Token& peek(std::size_t k = 0) const {
    std::size_t i = pos_ + k;
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  // Stays on the last token once it is reached, so repeated calls at the end keep returning it
  // instead of running off the list.
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool accept(Tok k) {
    if (peek().kind == k) {
      next();
      return true;
    }
    return false;
  }
  const Token& expect(Tok k, const char* what) {
    if (peek().kind != k) fail_expect(what);
    return next();
  }

  // Names are kept in the tree as interned ids, so comparing two names is an integer comparison.
  std::uint32_t ident(const char* what) {
    if (peek().kind != Tok::Ident) fail_expect(what);
    return names_.intern(next().text);
  }

  // Counts nesting; refuses what is nested deeper than the limit allows.
  struct Depth {
    // Created wherever the parser is about to recurse, and undone when the enclosing scope ends.
    // With a limit of 64, the 64th level passes and the 65th fails; a limit of 0 turns the count
    // check off. The check of the real stack applies in either case, since levels can differ in
    // how much stack they use.
    Depth(Parser& p, Position pos) : p_(p) {
      if (++p_.depth_ > p_.limit_ && p_.limit_ != 0)
        p_.fail("expression nested too deeply (the limit is " + std::to_string(p_.limit_) +
                    " levels)",
                pos);
      if (StackGuard::current().exhausted()) p_.fail("expression nested too deeply", pos);
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  // Sets the height from the tallest child and must run after the children are attached or
  // measured. Depth cannot replace this check: a long chain such as 1 + 1 + 1 is built in a loop
  // without deeper recursion, yet each step makes the tree one level taller. The caller still owns
  // the node, so a throw here frees it.
  template <class T>
  T* seal(T* node, std::uint32_t child_height) {
    node->height = child_height + 1;
    if (node->height > kMaxHeight) fail("expression is too complex", node->pos);
    return node;
  }

  // A maximum of 0 means no limit. The size is counted in bytes, not in characters.
  void check_string(const std::string& s, Position p) {
    if (opts_.max_string_size != 0 && s.size() > opts_.max_string_size)
      fail("string literal is longer than the maximum allowed (" +
               std::to_string(opts_.max_string_size) + " bytes)",
           p);
  }

  // ------------------------------------------------------------ closures

  // Tracks the variables a closure declares, to find the ones it captures.
  struct ClosureScope {
    // The names visible inside the closure at this moment, parameters first. Each entry in marks
    // is the length of this list when a scope was opened, and free collects the names read but not
    // found here, without duplicates and in order of first use.
    std::vector<std::uint32_t> declared;
    std::vector<std::size_t> marks;
    std::vector<std::uint32_t> free;
  };

  // The variables of the function being parsed (or of the main script), in
  // the order the evaluator will push them into its scope: parameters, then
  // each let, loop variable and caught error as it comes, each block's own
  // dropped at its end. A variable read gets its place in that scope. A
  // body that calls eval() gets none: the text may add variables unseen here.
  struct SlotScope {
    // The names list works as a stack whose end is the innermost variable. The uses list holds
    // plain pointers to nodes owned by the tree, so a node that was given a slot must stay alive
    // until close_slots runs.
    std::vector<std::uint32_t> names;
    std::vector<std::size_t> marks;
    std::vector<VarExpr*> uses;
    bool dynamic = false;
  };

  // Each body starts with only its own parameters visible to slot lookup, so a read of an outer
  // variable finds no place here. Must be paired with close_slots.
  void open_slots(const std::vector<std::uint32_t>& params) {
    slots_.emplace_back();
    slots_.back().names = params;
  }
  // True when the body calls eval().
  bool close_slots() {
    // Slots are cleared at the end and not when eval() is met, because reads parsed before and
    // after the call are both affected. Slot 0 means no fixed place.
    SlotScope& sc = slots_.back();
    bool dynamic = sc.dynamic;
    if (dynamic)
      for (VarExpr* v : sc.uses) v->slot = 0;
    slots_.pop_back();
    return dynamic;
  }
  // Slots count back from the end of the scope, starting at 1. With names a, b, c a read of c gets
  // 1 and a read of a gets 3. Searching from the end makes the latest declaration of a repeated
  // name win. A name that is not found leaves the node's slot as it was.
  void place(VarExpr* v) {
    SlotScope& sc = slots_.back();
    for (std::size_t i = sc.names.size(); i-- > 0;) {
      if (sc.names[i] != v->name) continue;
      v->slot = static_cast<std::uint32_t>(sc.names.size() - i);
      sc.uses.push_back(v);
      return;
    }
  }

  // Must be called in the order the evaluator pushes variables, since one extra or missing entry
  // would shift the slots of later reads. The name goes to the innermost closure too, so reads of
  // it there do not count as captures.
  void declare(std::uint32_t name) {
    slots_.back().names.push_back(name);
    if (!closures_.empty()) closures_.back().declared.push_back(name);
  }
  // Slot names and closure names are marked together, and close_scope cuts both lists back
  // together. A closure parsed in between pops its own entry first, so both calls see the same
  // closure on top.
  void open_scope() {
    slots_.back().marks.push_back(slots_.back().names.size());
    if (!closures_.empty()) closures_.back().marks.push_back(closures_.back().declared.size());
  }
  void close_scope() {
    slots_.back().names.resize(slots_.back().marks.back());
    slots_.back().marks.pop_back();
    if (!closures_.empty()) {
      auto& c = closures_.back();
      c.declared.resize(c.marks.back());
      c.marks.pop_back();
    }
  }
  // Walks from the innermost closure outwards and stops at the first one that declares the name.
  // For |x| |y| x + y, x is free in the inner closure and found in the outer one, while y stops at
  // once. A name that no open closure declares lands in the free list of each, so these lists can
  // also hold names of plain functions.
  void use_var(std::uint32_t name) {
    for (auto it = closures_.rbegin(); it != closures_.rend(); ++it) {
      if (std::find(it->declared.begin(), it->declared.end(), name) != it->declared.end()) return;
      if (std::find(it->free.begin(), it->free.end(), name) == it->free.end())
        it->free.push_back(name);
    }
  }

  // ------------------------------------------------------------ statements

  static bool ends_with_block(const Stmt& s) {
    if (s.kind == SK::Try || s.kind == SK::Noop) return true;
    if (s.kind != SK::Expr) return false;
    EK k = static_cast<const ExprStmt&>(s).e->kind;
    return k == EK::Block || k == EK::If || k == EK::Switch || k == EK::While || k == EK::For;
  }

  // The closing token is only looked at, not consumed, because the caller's loop needs to see it
  // to stop.
  void end_statement(const Stmt& s) {
    if (accept(Tok::Semicolon)) return;
    Tok k = peek().kind;
    if (k == Tok::RBrace || k == Tok::Eof || k == Tok::InterpClose) return;
    if (ends_with_block(s)) return;
    fail("expecting ';' to terminate this statement", peek().pos);
  }

  // The caller has already consumed the '{'; this consumes the matching '}'. A missing brace is
  // reported at the opening one, which helps more than the end of the text. The scope is closed
  // after the last statement, so names declared inside become invisible to what follows.
  Block parse_block_body(Position open_pos) {
    Depth d(*this, open_pos);
    ++block_level_;
    open_scope();
    Block body;
    while (peek().kind != Tok::RBrace) {
      if (peek().kind == Tok::Eof) fail("expecting '}' to close the block", open_pos);
      if (peek().kind == Tok::Fn || peek().kind == Tok::Private)
        fail("functions can only be defined at global level", peek().pos);
      StmtP s = parse_statement();
      end_statement(*s);
      body.push_back(std::move(s));
    }
    next();
    close_scope();
    --block_level_;
    return body;
  }

  Block parse_block() {
    Position p = expect(Tok::LBrace, "'{'").pos;
    return parse_block_body(p);
  }

  // Position and height are copied out first, because the expression is moved away into the
  // statement.
  StmtP expr_stmt(ExprP e) {
    Position p = e->pos;
    std::uint32_t hh = e->height;
    auto s = std::make_unique<ExprStmt>(p, std::move(e));
    seal(s.get(), hh);
    return s;
  }

  // Does not consume the terminator; callers either call end_statement or, as in switch cases and
  // closures, apply their own rule. Statements that start with '{' or a control keyword end at
  // their closing part and are not continued as an operand: in if a { 1 } - 2 the minus starts a
  // new statement.
  StmtP parse_statement() {
    const Token& t = peek();
    Position p = t.pos;
    switch (t.kind) {
      case Tok::Semicolon: next(); return std::make_unique<Stmt>(SK::Noop, p);
      case Tok::LBrace: {
        next();
        auto b = std::make_unique<BlockExpr>(p);
        b->body = parse_block_body(p);
        seal(b.get(), h(b->body));
        return expr_stmt(std::move(b));
      }
      case Tok::Let:
      case Tok::Const: return parse_let(false);
      case Tok::If:
      case Tok::Switch:
      case Tok::While:
      case Tok::Loop:
      case Tok::Do:
      case Tok::For: return expr_stmt(parse_control());
      case Tok::Return:
      case Tok::Throw: {
        next();
        auto s = std::make_unique<ValueStmt>(t.kind == Tok::Return ? SK::Return : SK::Throw, p);
        if (!at_statement_end()) s->value = parse_expr();
        seal(s.get(), h(s->value));
        return s;
      }
      case Tok::Break: {
        next();
        if (loops_ == 0) fail("'break' is not inside a loop", p);
        auto s = std::make_unique<ValueStmt>(SK::Break, p);
        // The comma test lets a bare break be the body of a switch case, as in 1 => break, where
        // the comma belongs to the switch.
        if (!at_statement_end() && peek().kind != Tok::Comma) s->value = parse_expr();
        seal(s.get(), h(s->value));
        return s;
      }
      case Tok::Continue:
        next();
        if (loops_ == 0) fail("'continue' is not inside a loop", p);
        return std::make_unique<Stmt>(SK::Continue, p);
      case Tok::Try: return parse_try();
      case Tok::Import: return parse_import();
      case Tok::Export: return parse_export();
      case Tok::Fn:
      case Tok::Private: fail("functions can only be defined at global level", p);
      default: break;
    }
    // Whether this is an assignment is known only after the left side has been read, so the target
    // is parsed as an ordinary expression and checked afterwards. That also records the target as
    // a use, so a closure captures a variable it only assigns to. The value is a plain expression,
    // so a = b = c does not chain.
    ExprP e = parse_expr();
    Op op;
    if (assign_op(peek().kind, op)) {
      Position ap = next().pos;
      check_assignable(*e);
      auto s = std::make_unique<AssignStmt>(ap);
      s->op = op;
      s->target = std::move(e);
      s->value = parse_expr();
      seal(s.get(), hmax(h(s->target), h(s->value)));
      return s;
    }
    return expr_stmt(std::move(e));
  }

  bool at_statement_end() const {
    Tok k = peek().kind;
    return k == Tok::Semicolon || k == Tok::RBrace || k == Tok::Eof || k == Tok::InterpClose;
  }

  // Follows index and property steps down to where the path starts. For a[0].b the root is the
  // variable a, so it is accepted; for f().b the root is a call, so it is refused. The error
  // points at the whole target, not at the root.
  void check_assignable(const Expr& e) {
    const Expr* root = &e;
    while (root->kind == EK::Index || root->kind == EK::Prop) {
      root = root->kind == EK::Index ? static_cast<const IndexExpr*>(root)->obj.get()
                                     : static_cast<const PropExpr*>(root)->obj.get();
    }
    if (root->kind == EK::Var || root->kind == EK::This) return;
    if (root->kind == EK::ModVar) return;  // refused at run time: module members are constant
    fail("cannot assign to this expression", e.pos);
  }

  StmtP parse_let(bool exported) {
    const Token& kw = next();
    auto owner = std::make_unique<LetStmt>(kw.pos);
    LetStmt* s = owner.get();
    s->is_const = kw.kind == Tok::Const;
    s->exported = exported;
    s->name = ident("a variable name");
    if (accept(Tok::Assign)) s->init = parse_expr();
    // Declared after the initializer is parsed, so in let x = x + 1 the x on the right still
    // refers to an earlier variable.
    declare(s->name);
    seal(s, h(s->init));
    return owner;
  }

  StmtP parse_try() {
    Position p = next().pos;
    auto owner = std::make_unique<TryStmt>(p);
    TryStmt* s = owner.get();
    s->body = parse_block();
    expect(Tok::Catch, "'catch'");
    // This scope holds only the error variable, and the catch block opens its own inside it. It is
    // opened even without a variable so that the close below needs no condition.
    open_scope();
    if (accept(Tok::LParen)) {
      s->err_var = ident("a variable name for the error");
      declare(s->err_var);
      expect(Tok::RParen, "')'");
    }
    s->catch_body = parse_block();
    close_scope();
    seal(s, hmax(h(s->body), h(s->catch_body)));
    return owner;
  }

  StmtP parse_import() {
    Position p = next().pos;
    auto owner = std::make_unique<ImportStmt>(p);
    ImportStmt* s = owner.get();
    // The path can be any expression, not just a string literal. The alias is stored on the node
    // and not declared as a variable, so it takes no slot.
    s->path = parse_expr();
    if (accept(Tok::As)) s->alias = ident("a module name");
    seal(s, h(s->path));
    return owner;
  }

  StmtP parse_export() {
    Position p = next().pos;
    if (block_level_ != 0 || in_fn_) fail("'export' can only be used at global level", p);
    if (peek().kind == Tok::Let || peek().kind == Tok::Const) return parse_let(true);
    auto owner = std::make_unique<ExportStmt>(p);
    ExportStmt* s = owner.get();
    do {
      // Without "as" the variable is exported under its own name: a as b, c gives the pairs (a, b)
      // and (c, c).
      std::uint32_t name = ident("a variable name to export");
      std::uint32_t alias = name;
      if (accept(Tok::As)) alias = ident("an export name");
      s->names.emplace_back(name, alias);
    } while (accept(Tok::Comma));
    return owner;
  }

  void parse_fn_def() {
    bool is_private = accept(Tok::Private);
    Position p = expect(Tok::Fn, "'fn'").pos;
    if (block_level_ != 0 || in_fn_) fail("functions can only be defined at global level", p);
    auto def = std::make_unique<FnDef>();
    def->pos = p;
    def->is_private = is_private;
    def->name = ident("a function name");
    expect(Tok::LParen, "'('");
    while (peek().kind != Tok::RParen) {
      Position pp = peek().pos;
      std::uint32_t param = ident("a parameter name");
      if (std::find(def->params.begin(), def->params.end(), param) != def->params.end())
        fail("duplicated parameter '" + names_.name(param) + "'", pp);
      def->params.push_back(param);
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RParen, "')'");
    if (def->params.size() > 64) fail("too many parameters", p);
    // Must exist before the body is parsed and lasts to the end of this method, so the body is
    // measured against the function limit and the outer values return even on a throw.
    FnBody scope(*this);
    open_slots(def->params);
    def->body = parse_block();
    def->dynamic = close_slots();
    // The plain pointer stays valid after the move, since only ownership passes to defs. A
    // replaced definition also stays in defs; only the entry in fns changes.
    const FnDef* raw = def.get();
    lib_->defs.push_back(std::move(def));
    auto key = fn_key(raw->name, raw->params.size());
    // Counts the distinct parameter counts of a name, not its definitions. After f(a), f(a, b) and
    // f(x), the count for f is 2 and the entry for one parameter is the third definition.
    if (lib_->fns.find(key) == lib_->fns.end()) ++lib_->fn_names[raw->name];
    lib_->fns[key] = raw;  // a later definition replaces an earlier one
  }

  // Function bodies (and closures) get their own depth limit and no loop.
  struct FnBody {
    explicit FnBody(Parser& p)
        : p_(p), depth_(p.depth_), limit_(p.limit_), loops_(p.loops_), in_fn_(p.in_fn_),
          block_(p.block_level_) {
      p.depth_ = 0;
      p.limit_ = p.opts_.max_fn_expr_depth;
      // A break inside a closure must not reach a loop around the closure, so the loop count
      // starts again at zero.
      p.loops_ = 0;
      p.in_fn_ = true;
      p.block_level_ = 0;
    }
    ~FnBody() {
      p_.depth_ = depth_;
      p_.limit_ = limit_;
      p_.loops_ = loops_;
      p_.in_fn_ = in_fn_;
      p_.block_level_ = block_;
    }
    Parser& p_;
    std::size_t depth_, limit_;
    int loops_;
    bool in_fn_;
    int block_;
  };

  // ------------------------------------------------------------ expressions

  ExprP parse_expr() { return parse_binary(0); }

  // Precedence climbing: takes operators whose level is at least min_prec and leaves looser ones
  // to the caller. In 2 + 3 * 4 the right side of '+' is parsed from level 151, so it takes '*' at
  // 180. In a - b - c the right side stops at the second '-' at 150, and the loop then makes (a -
  // b) - c. Power passes its own level 190 instead of 191, so a ** b ** c becomes a ** (b ** c).
  ExprP parse_binary(int min_prec) {
    ExprP lhs = parse_unary();
    BinInfo info;
    while (binary_op(peek().kind, info) && info.prec >= min_prec) {
      Position p = next().pos;
      Depth d(*this, p);
      ExprP rhs = parse_binary(info.right ? info.prec : info.prec + 1);
      std::uint32_t hh = hmax(lhs->height, rhs->height);
      auto bin = std::make_unique<BinaryExpr>(p, info.op, std::move(lhs), std::move(rhs));
      seal(bin.get(), hh);
      lhs = std::move(bin);
    }
    return lhs;
  }

  // Prefix operators bind tighter than the binary ones, because the operand comes from parse_unary
  // and not from parse_binary: -x ** 2 is (-x) ** 2.
  ExprP parse_unary() {
    const Token& t = peek();
    Position p = t.pos;
    if (t.kind == Tok::Minus || t.kind == Tok::Plus || t.kind == Tok::Bang) {
      next();
      Depth d(*this, p);
      if (t.kind == Tok::Minus && peek().kind == Tok::Int) {
        const Token& n = peek();
        if (binary_prec_after(1) < 190) {  // fold -literal unless a postfix follows
          next();
          // The magnitude 9223372036854775808 does not fit a positive INT, so it is mapped
          // straight to INT64_MIN; negating after the cast would overflow. This is why the sign is
          // folded here and not left to a unary node, as parse_primary refuses that literal
          // without its minus.
          INT v = n.int_value == static_cast<std::uint64_t>(INT64_MAX) + 1
                      ? INT64_MIN
                      : -static_cast<INT>(n.int_value);
          return parse_postfix_on(ExprP(new LitExpr(p, Value::integer(v))));
        }
      }
      if (t.kind == Tok::Minus && peek().kind == Tok::Float && binary_prec_after(1) < 190) {
        double v = -next().float_value;
        return parse_postfix_on(ExprP(new LitExpr(p, Value::floating(v))));
      }
      Op op = t.kind == Tok::Minus ? Op::Neg : t.kind == Tok::Plus ? Op::Plus : Op::Not;
      ExprP a = parse_unary();
      std::uint32_t hh = a->height;
      auto u = std::make_unique<UnaryExpr>(p, op, std::move(a));
      seal(u.get(), hh);
      return u;
    }
    return parse_postfix_on(parse_primary());
  }

  // The token k places ahead is a postfix that must bind before the minus.
  int binary_prec_after(std::size_t k) const {
    Tok t = peek(k).kind;
    if (t == Tok::Dot || t == Tok::QDot || t == Tok::LBracket || t == Tok::QBracket) return 255;
    return 0;
  }

  // The '(' is already consumed, and open is its position. The loop tests for ')' again after each
  // comma, so a trailing comma is accepted.
  std::vector<ExprP> parse_args(Position open) {
    Depth d(*this, open);
    std::vector<ExprP> args;
    while (peek().kind != Tok::RParen) {
      args.push_back(parse_expr());
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RParen, "')' to close the argument list");
    return args;
  }

  static std::uint32_t args_height(const std::vector<ExprP>& args) {
    std::uint32_t m = 0;
    for (const auto& a : args) m = hmax(m, a->height);
    return m;
  }

  // Wraps the expression again for each postfix, so a.b[0].c() becomes a call on an index on a
  // property. This is a loop and not a recursion, so seal is what bounds a long chain. A '('
  // directly after an expression is no postfix here; calls are recognized after a name only.
  ExprP parse_postfix_on(ExprP e) {
    for (;;) {
      Tok k = peek().kind;
      if (k == Tok::Dot || k == Tok::QDot) {
        Position p = next().pos;
        if (peek().kind != Tok::Ident) fail_expect("a property or method name");
        const Token& nameTok = next();
        std::uint32_t name = names_.intern(nameTok.text);
        if (peek().kind == Tok::LParen) {
          Position op = next().pos;
          auto m = std::make_unique<MethodExpr>(nameTok.pos);
          m->elvis = k == Tok::QDot;
          m->name = name;
          m->obj = std::move(e);
          m->args = parse_args(op);
          // The old expression was moved into the node, so its height has to be read back through
          // the node.
          seal(m.get(), hmax(m->obj->height, args_height(m->args)));
          e = std::move(m);
        } else {
          auto pr = std::make_unique<PropExpr>(p);
          pr->elvis = k == Tok::QDot;
          pr->name = name;
          pr->obj = std::move(e);
          seal(pr.get(), pr->obj->height);
          e = std::move(pr);
        }
        continue;
      }
      if (k == Tok::LBracket || k == Tok::QBracket) {
        Position p = next().pos;
        Depth d(*this, p);
        auto ix = std::make_unique<IndexExpr>(p);
        ix->elvis = k == Tok::QBracket;
        ix->obj = std::move(e);
        ix->index = parse_expr();
        expect(Tok::RBracket, "']'");
        seal(ix.get(), hmax(ix->obj->height, ix->index->height));
        e = std::move(ix);
        continue;
      }
      return e;
    }
  }

  ExprP parse_primary() {
    const Token& t = peek();
    Position p = t.pos;
    switch (t.kind) {
      case Tok::Int:
        next();
        // Larger values are reachable only as the negated minimum, which parse_unary handles
        // before control gets here.
        if (t.int_value > static_cast<std::uint64_t>(INT64_MAX))
          fail("integer literal is too large: " + t.text, p);
        return ExprP(new LitExpr(p, Value::integer(static_cast<INT>(t.int_value))));
      case Tok::Float: next(); return ExprP(new LitExpr(p, Value::floating(t.float_value)));
      case Tok::Str:
        next();
        check_string(t.text, p);
        return ExprP(new LitExpr(p, Value::string(t.text)));
      case Tok::Char: next(); return ExprP(new LitExpr(p, Value::character(t.ch)));
      case Tok::True: next(); return ExprP(new LitExpr(p, Value::boolean(true)));
      case Tok::False: next(); return ExprP(new LitExpr(p, Value::boolean(false)));
      case Tok::InterpBegin: return parse_interp();
      case Tok::LParen: {
        next();
        // Empty parentheses are a literal holding a default Value. Otherwise the inner expression
        // is returned without a node of its own, since the tree shape already records the
        // grouping.
        if (accept(Tok::RParen)) return ExprP(new LitExpr(p, Value()));
        Depth d(*this, p);
        ExprP e = parse_expr();
        expect(Tok::RParen, "')'");
        return e;
      }
      case Tok::LBracket: {
        next();
        Depth d(*this, p);
        auto owner = std::make_unique<ArrayExpr>(p);
        ArrayExpr* a = owner.get();
        while (peek().kind != Tok::RBracket) {
          a->items.push_back(parse_expr());
          if (!accept(Tok::Comma)) break;
        }
        expect(Tok::RBracket, "']' to close the array");
        seal(a, args_height(a->items));
        return owner;
      }
      case Tok::MapStart: return parse_map();
      case Tok::Ident: return parse_name();
      case Tok::Global: {
        next();
        expect(Tok::DoubleColon, "'::' after 'global'");
        auto m = std::make_unique<ModVarExpr>(p);
        m->global = true;
        m->name = ident("a constant name");
        // The expected tokens are checked here so that a call or a longer path gets a precise
        // message instead of a general one about the terminator.
        if (peek().kind == Tok::LParen || peek().kind == Tok::DoubleColon)
          fail("the global module holds only constants", peek().pos);
        return m;
      }
      case Tok::This: next(); return ExprP(new ThisExpr(p));
      case Tok::If:
      case Tok::Switch:
      case Tok::While:
      case Tok::Loop:
      case Tok::Do:
      case Tok::For: return parse_control();
      case Tok::LBrace: {
        next();
        auto b = std::make_unique<BlockExpr>(p);
        b->body = parse_block_body(p);
        seal(b.get(), h(b->body));
        return b;
      }
      case Tok::Pipe:
      case Tok::OrOr: return parse_closure();
      case Tok::Fn: fail("functions can only be defined at global level", p);
      default: fail_expect("an expression");
    }
  }

  // Expects text parts and embedded statement lists in turn until InterpEnd. Any other token,
  // including Eof, is an error, so the loop cannot run on at the end of the list.
  ExprP parse_interp() {
    Position p = next().pos;  // InterpBegin
    auto owner = std::make_unique<InterpExpr>(p);
    InterpExpr* e = owner.get();
    std::uint32_t hh = 0;
    for (;;) {
      const Token& t = next();
      if (t.kind == Tok::StrPart) {
        if (!t.text.empty()) {
          InterpExpr::Part part;
          part.text = t.text;
          e->parts.push_back(std::move(part));
        }
      } else if (t.kind == Tok::InterpOpen) {
        Depth d(*this, t.pos);
        InterpExpr::Part part;
        part.is_text = false;
        // Each embedded part has its own scope, so a let inside one part is not visible in the
        // next. Its statements follow the usual rules, with InterpClose serving as the closing
        // brace.
        open_scope();
        while (peek().kind != Tok::InterpClose) {
          if (peek().kind == Tok::Eof) fail("unterminated string interpolation", t.pos);
          StmtP s = parse_statement();
          end_statement(*s);
          part.block.push_back(std::move(s));
        }
        close_scope();
        next();
        hh = hmax(hh, h(part.block));
        e->parts.push_back(std::move(part));
      } else if (t.kind == Tok::InterpEnd) {
        break;
      } else {
        fail("malformed string", t.pos);
      }
    }
    // A back-tick string without interpolation is a plain string.
    if (e->parts.empty()) return ExprP(new LitExpr(p, Value::string("")));
    if (e->parts.size() == 1 && e->parts[0].is_text) {
      check_string(e->parts[0].text, p);
      return ExprP(new LitExpr(p, Value::string(std::move(e->parts[0].text))));
    }
    seal(e, hh);
    return owner;
  }

  ExprP parse_map() {
    Position p = next().pos;
    Depth d(*this, p);
    auto owner = std::make_unique<MapExpr>(p);
    MapExpr* m = owner.get();
    // Duplicates are refused while parsing, so later code, such as constant_value, can insert the
    // items without losing one. The items themselves keep their written order.
    std::unordered_set<std::string> seen;
    std::uint32_t hh = 0;
    while (peek().kind != Tok::RBrace) {
      const Token& k = peek();
      std::string key;
      // Keywords are allowed as keys through a range test on the enum, so moving entries of Tok
      // between True and This, or out of that range, changes which words are accepted.
      if (k.kind == Tok::Ident || (k.kind >= Tok::True && k.kind <= Tok::This)) {
        key = next().text;
      } else if (k.kind == Tok::Str) {
        key = next().text;
      } else if (k.kind == Tok::InterpBegin) {
        // a back-tick string without interpolation
        next();
        if (peek().kind == Tok::StrPart && peek(1).kind == Tok::InterpEnd) {
          key = next().text;
          next();
        } else if (peek().kind == Tok::InterpEnd) {
          next();
        } else {
          fail("a property name cannot be an interpolated string", k.pos);
        }
      } else {
        fail_expect("a property name");
      }
      if (!seen.insert(key).second) fail("duplicated property '" + key + "'", k.pos);
      expect(Tok::Colon, "':' after the property name");
      ExprP v = parse_expr();
      hh = hmax(hh, v->height);
      m->items.emplace_back(std::move(key), std::move(v));
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RBrace, "'}' to close the object map");
    seal(m, hh);
    return owner;
  }

  // Decides between a module path, a call and a variable read by the token after the name. Module
  // paths are not passed to use_var, so a closure does not capture them.
  ExprP parse_name() {
    const Token& t = next();
    Position p = t.pos;
    std::uint32_t name = names_.intern(t.text);
    if (peek().kind == Tok::DoubleColon) {
      std::vector<std::uint32_t> path{name};
      std::uint32_t last = 0;
      while (accept(Tok::DoubleColon)) {
        last = ident("a name after '::'");
        path.push_back(last);
      }
      // The last name is the member and the rest is the module path: a::b::c gives the path a, b
      // and the name c.
      path.pop_back();
      if (peek().kind == Tok::LParen) {
        Position op = next().pos;
        auto owner = std::make_unique<ModCallExpr>(p);
        ModCallExpr* c = owner.get();
        c->path = std::move(path);
        c->name = last;
        c->args = parse_args(op);
        seal(c, args_height(c->args));
        return owner;
      }
      if (peek().kind == Tok::Bang)
        fail("functions in modules cannot be called in the caller's scope", peek().pos);
      auto m = std::make_unique<ModVarExpr>(p);
      m->path = std::move(path);
      m->name = last;
      return m;
    }
    bool bang = false;
    // The '!' counts as part of the call only if it touches the name and a '(' follows. A
    // three-letter name at column 5 needs the '!' at column 8 on the same line.
    if (peek().kind == Tok::Bang && peek().pos.line == p.line &&
        peek().pos.column == p.column + t.length && peek(1).kind == Tok::LParen) {
      next();
      bang = true;
    }
    if (peek().kind == Tok::LParen) {
      Position op = next().pos;
      auto owner = std::make_unique<CallExpr>(p);
      CallExpr* c = owner.get();
      c->name = name;
      c->caller_scope = bang;
      c->args = parse_args(op);
      const std::string& s = t.text;
      // These calls are recognized by spelling alone, at parse time, and only in the plain form; a
      // method call or a module call with the same name is not marked.
      if (s == "Fn") c->special = Special::FnCtor;
      else if (s == "call") c->special = Special::Call;
      else if (s == "curry") c->special = Special::Curry;
      else if (s == "is_def_var") c->special = Special::IsDefVar;
      else if (s == "is_def_fn") c->special = Special::IsDefFn;
      else if (s == "is_shared") c->special = Special::IsShared;
      else if (s == "eval") c->special = Special::Eval;
      // Marks only the innermost body being parsed, whose slots close_slots will then clear.
      if (c->special == Special::Eval) slots_.back().dynamic = true;
      else if (s == "exit") c->special = Special::Exit;
      use_var(name);  // a variable holding a function pointer may be called like this
      seal(c, args_height(c->args));
      return owner;
    }
    use_var(name);
    auto* v = new VarExpr(p, name);
    ExprP e(v);
    // Runs after the ExprP has taken ownership, so the node is not leaked if recording it throws.
    place(v);
    return e;
  }

  // The closing order matters: slots are closed and the free names taken before the entry is
  // popped, and only then are the captures reported to the enclosing closures. A '||' arrives as
  // one token and means an empty parameter list, so only '|' leads to the parameter loop.
  ExprP parse_closure() {
    const Token& t = next();
    Position p = t.pos;
    auto def = std::make_unique<FnDef>();
    def->pos = p;
    def->is_anon = true;
    def->name = names_.intern("anon$" + std::to_string(lib_->defs.size()));
    closures_.emplace_back();
    open_slots({});
    if (t.kind == Tok::Pipe) {
      while (peek().kind != Tok::Pipe) {
        Position pp = peek().pos;
        std::uint32_t param = ident("a parameter name");
        if (std::find(def->params.begin(), def->params.end(), param) != def->params.end())
          fail("duplicated parameter '" + names_.name(param) + "'", pp);
        def->params.push_back(param);
        declare(param);
        if (!accept(Tok::Comma)) break;
      }
      expect(Tok::Pipe, "'|' to close the parameter list");
    }
    {
      // FnBody must come before Depth. Destruction runs in reverse, so Depth lowers the inner
      // count before FnBody restores the outer one.
      FnBody scope(*this);
      Depth d(*this, p);
      // The body is a single statement and its terminator is not consumed, because a ',' or ')'
      // after it belongs to the surrounding expression.
      StmtP body = parse_statement();
      def->body.push_back(std::move(body));
    }
    def->dynamic = close_slots();
    def->free_vars = std::move(closures_.back().free);
    closures_.pop_back();
    // What this closure captures, its enclosing closure must capture too.
    for (std::uint32_t v : def->free_vars) use_var(v);
    auto c = std::make_unique<ClosureExpr>(p);
    c->def = def.get();
    // A plain pointer, because the Lib owns the tree this node sits in; a shared pointer would
    // make a cycle that is never freed.
    c->owner = lib_.get();
    // The body is stored in defs and not in the node, but its height still counts towards the
    // enclosing expression, so nested closures add up.
    std::uint32_t hh = h(def->body);
    lib_->defs.push_back(std::move(def));
    seal(c.get(), hh);
    return c;
  }

  // ------------------------------------------------------------ control flow

  ExprP parse_control() {
    const Token& t = peek();
    Position p = t.pos;
    Depth d(*this, p);
    switch (t.kind) {
      case Tok::If: return parse_if();
      case Tok::Switch: return parse_switch();
      case Tok::While:
      case Tok::Loop: {
        next();
        auto owner = std::make_unique<WhileExpr>(p);
        WhileExpr* w = owner.get();
        // A loop without a condition leaves cond null. The condition is parsed before the loop
        // count goes up, so a break inside it is judged by the loop outside.
        if (t.kind == Tok::While) w->cond = parse_expr();
        ++loops_;
        w->body = parse_block();
        --loops_;
        seal(w, hmax(h(w->cond), h(w->body)));
        return owner;
      }
      case Tok::Do: {
        next();
        auto owner = std::make_unique<DoExpr>(p);
        DoExpr* w = owner.get();
        ++loops_;
        w->body = parse_block();
        --loops_;
        if (accept(Tok::Until))
          w->until = true;
        else
          expect(Tok::While, "'while' or 'until' after the loop body");
        w->cond = parse_expr();
        seal(w, hmax(h(w->cond), h(w->body)));
        return owner;
      }
      case Tok::For: {
        next();
        auto owner = std::make_unique<ForExpr>(p);
        ForExpr* f = owner.get();
        if (accept(Tok::LParen)) {
          f->var = ident("a loop variable");
          expect(Tok::Comma, "','");
          f->counter = ident("a counter variable");
          expect(Tok::RParen, "')'");
          if (f->counter == f->var) fail("the loop variable and the counter are the same", p);
        } else {
          f->var = ident("a loop variable");
        }
        expect(Tok::In, "'in'");
        // Parsed before the scope opens, so in for x in x the second x is the outer variable.
        f->iterable = parse_expr();
        open_scope();
        declare(f->var);
        // The order, variable first and then counter, decides their slots. An id of 0 is taken to
        // mean that no counter was given.
        if (f->counter) declare(f->counter);
        ++loops_;
        f->body = parse_block();
        --loops_;
        close_scope();
        seal(f, hmax(h(f->iterable), h(f->body)));
        return owner;
      }
      default: fail_expect("a statement");
    }
  }

  ExprP parse_if() {
    Position p = next().pos;
    auto owner = std::make_unique<IfExpr>(p);
    IfExpr* e = owner.get();
    e->cond = parse_expr();
    e->then_body = parse_block();
    if (accept(Tok::Else)) {
      if (peek().kind == Tok::If) {
        // An else-if becomes a single statement in the else body. The wrapping costs height: a
        // nested if of height n gives a statement of n + 1, a block of n + 2 and an outer if of at
        // least n + 3, so very long chains end at the height limit.
        Depth d(*this, peek().pos);
        ExprP nested = parse_if();
        e->else_body.push_back(expr_stmt(std::move(nested)));
      } else {
        e->else_body = parse_block();
      }
    }
    seal(e, hmax(h(e->cond), hmax(h(e->then_body), h(e->else_body))));
    return owner;
  }

  // Evaluates a switch case made of literals.
  bool constant_value(const Expr& e, Value& out) {
    if (e.kind == EK::Lit) {
      out = static_cast<const LitExpr&>(e).value;
      return true;
    }
    if (e.kind == EK::Unary) {
      const auto& u = static_cast<const UnaryExpr&>(e);
      Value v;
      if (!constant_value(*u.a, v)) return false;
      // Simple negative numbers arrive already folded; this handles forms such as -(5). INT64_MIN
      // is left out because its negation does not fit.
      if (u.op == Op::Neg && v.is(Type::Int) && v.as_int() != INT64_MIN) {
        out = Value::integer(-v.as_int());
        return true;
      }
      if (u.op == Op::Neg && v.is(Type::Float)) {
        out = Value::floating(-v.as_float());
        return true;
      }
      if (u.op == Op::Plus && (v.is(Type::Int) || v.is(Type::Float))) {
        out = v;
        return true;
      }
      if (u.op == Op::Not && v.is(Type::Bool)) {
        out = Value::boolean(!v.as_bool());
        return true;
      }
      return false;
    }
    if (e.kind == EK::Array) {
      Array a;
      for (const auto& item : static_cast<const ArrayExpr&>(e).items) {
        Value v;
        if (!constant_value(*item, v)) return false;
        a.push_back(std::move(v));
      }
      out = Value::array(std::move(a));
      return true;
    }
    if (e.kind == EK::Map) {
      Map m;
      for (const auto& [k, item] : static_cast<const MapExpr&>(e).items) {
        Value v;
        if (!constant_value(*item, v)) return false;
        m.emplace(k, std::move(v));
      }
      out = Value::map(std::move(m));
      return true;
    }
    return false;
  }

  StmtP parse_case_body() { return parse_statement(); }

  // Cases are stored in source order, and an alternative group such as 1 | 2 takes one entry per
  // value. An empty switch is accepted, since the loop body is then never entered.
  ExprP parse_switch() {
    Position p = next().pos;
    auto owner = std::make_unique<SwitchExpr>(p);
    SwitchExpr* sw = owner.get();
    sw->subject = parse_expr();
    Position open = expect(Tok::LBrace, "'{' to open the switch").pos;
    std::uint32_t hh = sw->subject->height;
    bool seen_range = false;
    while (peek().kind != Tok::RBrace) {
      if (peek().kind == Tok::Eof) fail("expecting '}' to close the switch", open);
      Position cp = peek().pos;
      // Tested at the start of each further case, so a trailing comma after the default is fine
      // but another case is not.
      if (sw->default_body) fail("the default case must be the last one", cp);
      if (accept(Tok::Underscore)) {
        if (peek().kind == Tok::If) fail("the default case cannot have a condition", peek().pos);
        expect(Tok::Arrow, "'=>'");
        sw->default_body = parse_case_body();
        hh = hmax(hh, sw->default_body->height);
      } else {
        std::vector<SwitchCase> group;
        do {
          Position vp = peek().pos;
          // The '|' operator has level 30, so starting at 31 leaves it to separate alternatives.
          // Ranges at level 140 are still read as one expression.
          ExprP ve = parse_binary(31);  // stops before '|'
          SwitchCase c;
          if (ve->kind == EK::Binary && (static_cast<BinaryExpr&>(*ve).op == Op::Range ||
                                         static_cast<BinaryExpr&>(*ve).op == Op::RangeIncl)) {
            auto& b = static_cast<BinaryExpr&>(*ve);
            Value lo, hi;
            if (!constant_value(*b.a, lo) || !constant_value(*b.b, hi) || !lo.is(Type::Int) ||
                !hi.is(Type::Int))
              fail("a range case must be made of integer literals", vp);
            c.is_range = true;
            c.lo = lo.as_int();
            c.hi = hi.as_int();
            c.inclusive = b.op == Op::RangeIncl;
            seen_range = true;
          } else {
            if (!constant_value(*ve, c.value)) fail("a switch case must be a literal value", vp);
            // The flag is kept for the whole switch and also applies within a group, so 1..5 | 7
            // is refused. Values of other types may still follow a range.
            if (seen_range && c.value.is(Type::Int))
              fail("integer cases must come before range cases", vp);
            // Duplicates are refused even when the cases have different conditions. The current
            // group is searched separately because it is added to the cases only after its body is
            // parsed.
            for (const auto& other : sw->cases)
              if (!other.is_range && strict_equal(other.value, c.value))
                fail("duplicated switch case", vp);
            for (const auto& other : group)
              if (!other.is_range && strict_equal(other.value, c.value))
                fail("duplicated switch case", vp);
          }
          group.push_back(std::move(c));
        } while (accept(Tok::Pipe));
        ExprP cond;
        if (accept(Tok::If)) cond = parse_expr();
        expect(Tok::Arrow, "'=>'");
        StmtP body = parse_case_body();
        hh = hmax(hh, hmax(h(cond), body->height));
        std::size_t first = sw->cases.size();
        // Only the first entry of a group owns the body and the condition; the others refer to it
        // by index. If three cases exist already, 1 | 2 adds entry 3 with the body and entry 4
        // with body_of set to 3.
        for (std::size_t i = 0; i < group.size(); ++i) {
          if (i == 0) {
            group[i].body = std::move(body);
            group[i].cond = std::move(cond);
          } else {
            group[i].body_of = static_cast<int>(first);
          }
          sw->cases.push_back(std::move(group[i]));
        }
      }
      // Finds the body just parsed, following body_of when the last entry is an alternative. The
      // comma may be left out only after a plain block body or before the closing brace.
      const Stmt* last = nullptr;
      if (sw->default_body) {
        last = sw->default_body.get();
      } else {
        const SwitchCase& c = sw->cases.back();
        last = c.body_of >= 0 ? sw->cases[static_cast<std::size_t>(c.body_of)].body.get()
                              : c.body.get();
      }
      bool block_body = last && last->kind == SK::Expr &&
                        static_cast<const ExprStmt*>(last)->e->kind == EK::Block;
      if (!accept(Tok::Comma) && peek().kind != Tok::RBrace && !block_body)
        fail("expecting ',' between switch cases", peek().pos);
    }
    next();
    seal(sw, hh);
    return owner;
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  Interner& names_;
  ParseOptions opts_;
  std::shared_ptr<Lib> lib_;
  // Depth, limit, loop count, function flag and block level are saved and reset together by
  // FnBody; a new field of this kind must be added there too.
  std::size_t depth_ = 0;
  std::size_t limit_ = 0;
  int loops_ = 0;
  bool in_fn_ = false;
  int block_level_ = 0;
  std::vector<ClosureScope> closures_;
  std::vector<SlotScope> slots_ = std::vector<SlotScope>(1);  // the main script's first
};

}  // namespace

// The tree stores ids from names, so it has meaning only together with the same Interner. Syntax
// errors leave as an Error exception, and no partly built Lib is returned.
std::shared_ptr<Lib> parse_script(std::string_view text, Interner& names,
                                  const ParseOptions& options, std::string source) {
  return Parser(text, names, options, std::move(source)).run();
}

}  // namespace rhai::detail
