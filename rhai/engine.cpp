#include "rhai/engine.hpp"

#include "rhai/interp.hpp"
#include "rhai/parser.hpp"

namespace rhai {

namespace detail {

const Registry& builtin_registry() {
  static const Registry r = [] {
    Registry reg;
    register_core(reg);
    register_math(reg);
    register_strings(reg);
    register_arrays(reg);
    register_maps(reg);
    return reg;
  }();
  return r;
}

namespace {
ParseOptions parse_options(const Limits& l) {
  ParseOptions o;
  o.max_expr_depth = l.max_expr_depth;
  o.max_fn_expr_depth = l.max_fn_expr_depth;
  o.max_string_size = l.max_string_size;
  return o;
}
}  // namespace

}  // namespace detail

Engine::Engine() : impl_(std::make_unique<detail::EngineImpl>()) {
  detail::builtin_registry();  // built once, before any script runs
}

Engine::~Engine() = default;

Limits& Engine::limits() { return impl_->limits; }
const Limits& Engine::limits() const { return impl_->limits; }

void Engine::set_max_expr_depths(std::size_t global, std::size_t in_functions) {
  impl_->limits.max_expr_depth = global;
  impl_->limits.max_fn_expr_depth = in_functions;
}
void Engine::set_max_call_levels(std::size_t levels) { impl_->limits.max_call_levels = levels; }
void Engine::set_max_operations(std::uint64_t operations) {
  impl_->limits.max_operations = operations;
}
void Engine::set_max_string_size(std::size_t bytes) { impl_->limits.max_string_size = bytes; }
void Engine::set_max_array_size(std::size_t elements) { impl_->limits.max_array_size = elements; }
void Engine::set_max_map_size(std::size_t properties) { impl_->limits.max_map_size = properties; }
void Engine::set_max_modules(std::size_t modules) { impl_->limits.max_modules = modules; }

void Engine::register_native(const std::string& name, std::vector<TypeMask> params, NativeFn fn,
                             bool mutates_first) {
  impl_->host.add(name, detail::NativeOverload{std::move(params), std::move(fn), mutates_first});
}

void Engine::on_print(PrintHook hook) { impl_->print_hook = std::move(hook); }
void Engine::on_debug(DebugHook hook) { impl_->debug_hook = std::move(hook); }
void Engine::set_module_resolver(ModuleResolver resolver) {
  impl_->resolver = std::move(resolver);
}
void Engine::set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) {
  impl_->cancel = std::move(flag);
}

Value Engine::eval(std::string_view script, const std::string& source) {
  auto lib = detail::parse_script(script, impl_->names, detail::parse_options(impl_->limits),
                                  source);
  detail::Interp in(*impl_);
  return in.run_main(lib);
}

void Engine::compile(std::string_view script) {
  detail::parse_script(script, impl_->names, detail::parse_options(impl_->limits), {});
}

}  // namespace rhai
