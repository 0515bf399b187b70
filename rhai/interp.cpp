/*
 * Holds the evaluator's shared services: operation, stack and size limits, script output, function
 * pointers and the value a catch block receives. tick() only counts and compares with check_at_;
 * slow_tick() does the costly checks and sets the next stop. A limit of 0 means none.
 */
#include "rhai/interp_parts.hpp"

namespace rhai::detail {

Interp::Interp(EngineImpl& engine) : eng(engine), names(engine.names) {
  stack_limit_ = StackGuard::current().limit();
  // The limit is checked every 1024 operations, and at the limit itself.
  const std::uint64_t max = eng.limits.max_operations;
  // With a limit of 100 the first check comes at operation 101, so exactly 100 may run.
  if (max != 0 && max < check_at_) check_at_ = max + 1;
}

Interp::~Interp() = default;

void Interp::check_stack(Position pos) const {
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // The stack grows towards lower addresses, so being below the limit means too little is left.
  if (here < stack_limit_)
    fail(ErrorKind::StackOverflow, "Stack overflow: the script nests too deeply", pos);
}

void Interp::slow_tick(Position pos) {
  const std::uint64_t max = eng.limits.max_operations;
  if (max != 0 && ops_ > max)
    fail(ErrorKind::TooManyOperations, "Too many operations (the limit is " +
                                           std::to_string(max) + ")",
         pos);
  // Read only here, so a raised flag may go unnoticed for up to 1024 operations.
  if (eng.cancel && eng.cancel->load(std::memory_order_relaxed))
    fail(ErrorKind::Terminated, "Script terminated", pos);
  check_at_ = ops_ + 1024;
  // With a limit of 1500, the check at 1024 would set 2048 next; this brings it back to 1501.
  if (max != 0 && check_at_ > max + 1) check_at_ = max + 1;
}

void Interp::check_string(std::size_t bytes, Position pos) const {
  std::size_t m = eng.limits.max_string_size;
  // A string of exactly the maximum size passes; the array and map checks work the same way.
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
    // Written by length, since a string_view need not end in a null character.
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
  // A weak reference: a function pointer stored in its own environment's globals would otherwise
  // keep that environment alive for good. The frame must have an environment here.
  p.env = f.env->weak_from_this();
  return p;
}

Value Interp::error_value(const Error& e) {
  // The thrown value itself reaches the script, so `throw 5` is caught as 5, not as a map.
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

}  // namespace rhai::detail
