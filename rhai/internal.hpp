// The evaluator and the function registries (internal to the engine).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rhai/ast.hpp"
#include "rhai/engine.hpp"

namespace rhai::detail {

struct NativeOverload {
  std::vector<TypeMask> params;
  NativeFn fn;
  bool mutates_first = false;
};

struct NativeList {
  std::vector<NativeOverload> overloads;
};

// Native functions by name and arity; property getters are stored under
// "get$" followed by the property name.
class Registry {
 public:
  void add(const std::string& name, NativeOverload o) {
    lists_[key(name, o.params.size())].overloads.push_back(std::move(o));
    names_.insert(name);
  }
  const NativeList* find(const std::string& name, std::size_t arity) const {
    auto it = lists_.find(key(name, arity));
    return it == lists_.end() ? nullptr : &it->second;
  }
  bool has_name(const std::string& name) const { return names_.count(name) != 0; }

 private:
  static std::string key(const std::string& name, std::size_t arity) {
    std::string k = name;
    k += '/';
    k += std::to_string(arity);
    return k;
  }
  std::unordered_map<std::string, NativeList> lists_;
  std::unordered_set<std::string> names_;
};

// The standard library, built once and shared by every engine.
const Registry& builtin_registry();

// Adds the standard packages (one function per area).
void register_core(Registry& r);
void register_math(Registry& r);
void register_strings(Registry& r);
void register_arrays(Registry& r);
void register_maps(Registry& r);

struct EngineImpl {
  Interner names;
  Registry host;
  Limits limits;
  PrintHook print_hook;
  DebugHook debug_hook;
  ModuleResolver resolver;
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct Module;

// A script's run-time state: its functions, global constants and the
// modules it imported at global level.
struct Environment : std::enable_shared_from_this<Environment> {
  std::shared_ptr<const Lib> lib;
  std::unordered_map<std::uint32_t, Value> globals;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<Module>>> imports;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> exports;  // variable, exported name
  std::string source;
};

struct Module {
  std::shared_ptr<Environment> env;
  std::unordered_map<std::uint32_t, Value> vars;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<Module>>> subs;
};

struct Var {
  std::uint32_t name;
  bool is_const;
  Value value;
};

struct Scope {
  std::vector<Var> vars;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<Module>>> imports;
  void clear() {
    vars.clear();
    imports.clear();
  }
};

struct Frame {
  Scope* scope = nullptr;
  Value* this_ptr = nullptr;
  Environment* env = nullptr;
  bool global = false;  // top level of a script (main or module)
  int block_depth = 0;
};

// Carries break/continue/return out of an expression that contains them.
struct FlowSignal {
  Flow flow;
};

// `exit(value)`: ends the whole run, however deep the call; not an error,
// so try/catch does not see it.
struct ExitSignal {
  Value value;
};

}  // namespace rhai::detail
