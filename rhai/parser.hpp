// Builds the syntax tree of a script (internal to the engine).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "rhai/ast.hpp"

namespace rhai::detail {

struct ParseOptions {
  std::size_t max_expr_depth = 64;     // 0: unlimited
  std::size_t max_fn_expr_depth = 32;  // 0: unlimited
  std::size_t max_string_size = 0;     // 0: unlimited
  bool allow_functions = true;         // false for the text given to eval()
};

// Chooses what runs each node of a parsed script (defined with the evaluator).
void prepare_lib(Lib& lib);

// Throws a Syntax error.
std::shared_ptr<Lib> parse_script(std::string_view text, Interner& names,
                                  const ParseOptions& options, std::string source);

}  // namespace rhai::detail
