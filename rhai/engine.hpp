// The Rhai script engine: compiles and runs scripts, with the standard
// library, host functions registered by name and exact parameter types,
// limits on nesting, operations and sizes, `import` of modules, print and
// debug hooks, and a cancel flag.
//
// One Engine runs on one thread at a time; values it gives back belong to
// that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rhai/error.hpp"
#include "rhai/value.hpp"

namespace rhai {

namespace detail {
struct EngineImpl;
class Interp;
struct Frame;
}  // namespace detail

// The limits a script runs under; 0 means "no limit" where noted.
struct Limits {
  std::size_t max_call_levels = 64;       // nested function calls
  std::size_t max_expr_depth = 64;        // nesting at global level (0: none)
  std::size_t max_fn_expr_depth = 32;     // nesting inside functions (0: none)
  std::uint64_t max_operations = 0;       // 0: none
  std::size_t max_string_size = 16 << 20; // bytes (0: none)
  std::size_t max_array_size = 1 << 20;   // elements (0: none)
  std::size_t max_map_size = 1 << 20;     // properties (0: none)
  std::size_t max_modules = 0;            // modules loaded by one run (0: none)
};

// What a native function receives besides its arguments.
class CallContext {
 public:
  CallContext(detail::Interp& in, detail::Frame& frame, Position pos)
      : in_(in), frame_(frame), pos_(pos) {}

  Position position() const { return pos_; }

  // Calls a function pointer (or a function named by a string).
  Value call(const Value& fn, std::vector<Value> args);
  // The same with `this` bound to `self`.
  Value call_with_this(const Value& fn, Value& self, std::vector<Value> args);
  // Calls fn with an element and its index, passing as many of them as the
  // function takes (none: the element is bound to `this`).
  Value call_with_element(const Value& fn, Value& element, INT index);

  // Raise DataTooLarge when a value grows past the engine's limits.
  void check_string(std::size_t bytes) const;
  void check_array(std::size_t elements) const;
  void check_map(std::size_t properties) const;

  detail::Interp& interp() { return in_; }
  detail::Frame& frame() { return frame_; }

 private:
  detail::Interp& in_;
  detail::Frame& frame_;
  Position pos_;
};

// A native function: arguments arrive as pointers; args[0] may point at the
// caller's variable (method calls), which only functions registered as
// mutating may change.
using NativeFn = std::function<Value(CallContext&, std::span<Value*> args)>;

// The text of a module for `import`; `id` names it uniquely (for example its
// full path) so that importing it twice gives the same module.
struct ModuleSource {
  std::string id;
  std::string text;
};
// Finds a module by the path a script imports; nullopt when there is none.
// May throw rhai::Error for a module that exists but cannot be read.
using ModuleResolver = std::function<std::optional<ModuleSource>(const std::string& path)>;

// Resolves `import "a/b"` to folder/a/b.rhai; each part of the path tries the
// exact name first, then a case-insensitive match in the same folder.
// Absolute paths and ".." are refused.
ModuleResolver file_module_resolver(std::filesystem::path folder);

using PrintHook = std::function<void(std::string_view text)>;
using DebugHook = std::function<void(std::string_view text, std::string_view source, Position pos)>;

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Limits& limits();
  const Limits& limits() const;
  void set_max_expr_depths(std::size_t global, std::size_t in_functions);
  void set_max_call_levels(std::size_t levels);
  void set_max_operations(std::uint64_t operations);
  void set_max_string_size(std::size_t bytes);
  void set_max_array_size(std::size_t elements);
  void set_max_map_size(std::size_t properties);
  void set_max_modules(std::size_t modules);

  // Registers a host function by name and exact parameter types (a mask per
  // parameter; kAnyType accepts any value). Host functions are found before
  // the standard library's, so the same name and types replace a standard
  // function. Registering the same name and arity again adds an overload.
  void register_native(const std::string& name, std::vector<TypeMask> params, NativeFn fn,
                       bool mutates_first = false);

  // Typed registration: parameters and result map to script types
  // (INT, FLOAT, bool, char32_t, std::string / std::string_view, Array,
  // Map, FnPtr, Value). An optional first parameter `CallContext&` gives
  // the call's context. Throw rhai::Error to fail the call.
  template <class F>
  void register_fn(const std::string& name, F f);

  void on_print(PrintHook hook);
  void on_debug(DebugHook hook);
  void set_module_resolver(ModuleResolver resolver);
  // Raised by the host to stop a running script with a Terminated error.
  void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag);

  // Compiles and runs a script; gives the value of its last statement (or
  // of `return`). Throws rhai::Error.
  Value eval(std::string_view script, const std::string& source = {});
  // Compiles only (a syntax check); throws rhai::Error.
  void compile(std::string_view script);

  detail::EngineImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<detail::EngineImpl> impl_;
};

// ---------------------------------------------------------------- typed registration

namespace detail {

template <class T>
struct ArgConv;

template <>
struct ArgConv<INT> {
  static constexpr TypeMask mask = mask_of(Type::Int);
  static INT get(Value& v) { return v.as_int(); }
};
template <>
struct ArgConv<FLOAT> {
  static constexpr TypeMask mask = mask_of(Type::Float);
  static FLOAT get(Value& v) { return v.as_float(); }
};
template <>
struct ArgConv<bool> {
  static constexpr TypeMask mask = mask_of(Type::Bool);
  static bool get(Value& v) { return v.as_bool(); }
};
template <>
struct ArgConv<char32_t> {
  static constexpr TypeMask mask = mask_of(Type::Char);
  static char32_t get(Value& v) { return v.as_char(); }
};
template <>
struct ArgConv<std::string> {
  static constexpr TypeMask mask = mask_of(Type::String);
  static const std::string& get(Value& v) { return v.as_string(); }
};
template <>
struct ArgConv<std::string_view> {
  static constexpr TypeMask mask = mask_of(Type::String);
  static std::string_view get(Value& v) { return v.as_string(); }
};
template <>
struct ArgConv<Array> {
  static constexpr TypeMask mask = mask_of(Type::Array);
  static const Array& get(Value& v) { return v.as_array(); }
};
template <>
struct ArgConv<Map> {
  static constexpr TypeMask mask = mask_of(Type::Map);
  static const Map& get(Value& v) { return v.as_map(); }
};
template <>
struct ArgConv<FnPtr> {
  static constexpr TypeMask mask = mask_of(Type::FnPtr);
  static const FnPtr& get(Value& v) { return v.as_fn_ptr(); }
};
template <>
struct ArgConv<Value> {
  static constexpr TypeMask mask = kAnyType;
  static const Value& get(Value& v) { return v; }
};

inline Value to_value(Value v) { return v; }
inline Value to_value(bool b) { return Value::boolean(b); }
inline Value to_value(INT i) { return Value::integer(i); }
inline Value to_value(int i) { return Value::integer(i); }
inline Value to_value(FLOAT f) { return Value::floating(f); }
inline Value to_value(char32_t c) { return Value::character(c); }
inline Value to_value(std::string s) { return Value::string(std::move(s)); }
inline Value to_value(std::string_view s) { return Value::string(std::string(s)); }
inline Value to_value(const char* s) { return Value::string(s); }
inline Value to_value(Array a) { return Value::array(std::move(a)); }
inline Value to_value(Map m) { return Value::map(std::move(m)); }
inline Value to_value(FnPtr f) { return Value::fn_ptr(std::move(f)); }

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class... A>
struct WantsContext : std::false_type {};
template <class First, class... Rest>
struct WantsContext<First, Rest...> : std::is_same<Bare<First>, CallContext> {};

template <class F, class Ret, class... A, std::size_t... I>
NativeFn make_native(F f, std::index_sequence<I...>) {
  return [f](CallContext&, std::span<Value*> args) -> Value {
    if constexpr (std::is_void_v<Ret>) {
      f(ArgConv<Bare<A>>::get(*args[I])...);
      return Value();
    } else {
      return to_value(f(ArgConv<Bare<A>>::get(*args[I])...));
    }
  };
}
template <class F, class Ret, class... A, std::size_t... I>
NativeFn make_native_ctx(F f, std::index_sequence<I...>) {
  return [f](CallContext& ctx, std::span<Value*> args) -> Value {
    if constexpr (std::is_void_v<Ret>) {
      f(ctx, ArgConv<Bare<A>>::get(*args[I])...);
      return Value();
    } else {
      return to_value(f(ctx, ArgConv<Bare<A>>::get(*args[I])...));
    }
  };
}

template <class F, class Ret, class Tuple>
struct Registrar;
template <class F, class Ret, class... A>
struct Registrar<F, Ret, std::tuple<A...>> {
  static void reg(Engine& e, const std::string& name, F f) {
    if constexpr (WantsContext<A...>::value) {
      reg_ctx(e, name, std::move(f), static_cast<std::tuple<A...>*>(nullptr));
    } else {
      std::vector<TypeMask> params{ArgConv<Bare<A>>::mask...};
      e.register_native(name, std::move(params),
                        make_native<F, Ret, A...>(std::move(f), std::index_sequence_for<A...>{}));
    }
  }
  template <class Ctx, class... Rest>
  static void reg_ctx(Engine& e, const std::string& name, F f, std::tuple<Ctx, Rest...>*) {
    std::vector<TypeMask> params{ArgConv<Bare<Rest>>::mask...};
    e.register_native(
        name, std::move(params),
        make_native_ctx<F, Ret, Rest...>(std::move(f), std::index_sequence_for<Rest...>{}));
  }
};

}  // namespace detail

template <class F>
void Engine::register_fn(const std::string& name, F f) {
  using T = detail::FnTraits<std::decay_t<F>>;
  detail::Registrar<std::decay_t<F>, typename T::Ret, typename T::Args>::reg(*this, name,
                                                                             std::move(f));
}

}  // namespace rhai
