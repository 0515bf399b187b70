/*
 * Carries out import statements and looks up modules by qualified name. An import evaluates its
 * path, has the engine's resolver turn it into source, and runs that source in an Environment and
 * scope of its own. The finished Module is cached under the resolver's id, so a later import of
 * the same id shares it. Loading recurses when a module imports others, and the loading set, the
 * module count and the call depth keep that recursion bounded.
 */
#include "rhai/interp_parts.hpp"

namespace rhai::detail {

// ---------------------------------------------------------------- modules

std::shared_ptr<Module> Interp::find_module(Frame& f, const std::vector<std::uint32_t>& path,
                                            Position pos) {
  std::shared_ptr<Module> m;
  auto& local = f.scope->imports;
  // Both lists are scanned from the back, so a later import under the same alias hides an earlier
  // one, and the scope's imports win over the environment's.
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
  // A top-level import is also kept in the environment, which outlives the scope and supplies the
  // module's subs in load_module.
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
  // The cache is consulted before the cycle and limit checks, so importing a finished module again
  // does not count towards max_modules.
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
  // Takes the id out of the loading set on every exit, so an import that threw can be tried again
  // without being reported as a cycle.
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
    // This calls exec_stmts and not exec_block, whose guard would drop the variables that the
    // export loop still has to find.
    exec_stmts(lib->main, mf, r);
  } catch (Error& e) {
    e.add_frame("in module '" + path + "'", pos);
    throw;
  }
  auto mod = std::make_shared<Module>();
  mod->env = env;
  for (const auto& [var, alias] : env->exports) {
    // Exports are looked up after the script has ended, so the module publishes a variable's final
    // value.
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
