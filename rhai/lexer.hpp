// Splits script text into tokens (internal to the engine).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rhai/error.hpp"

namespace rhai::detail {

enum class Tok : std::uint8_t {
  Eof,
  Ident,
  Int,
  Float,
  Str,
  Char,
  // A back-tick string: InterpBegin, then StrPart and InterpOpen ... InterpClose
  // parts, then InterpEnd.
  InterpBegin,
  StrPart,
  InterpOpen,
  InterpClose,
  InterpEnd,
  // keywords
  True,
  False,
  Let,
  Const,
  If,
  Else,
  Switch,
  Do,
  While,
  Until,
  Loop,
  For,
  In,
  NotIn,
  Continue,
  Break,
  Return,
  Throw,
  Try,
  Catch,
  Import,
  Export,
  As,
  Global,
  Private,
  Fn,
  This,
  Underscore,
  // punctuation
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  MapStart,  // #{
  Comma,
  Semicolon,
  Colon,
  DoubleColon,
  Arrow,  // =>
  Dot,
  QDot,      // ?.
  QBracket,  // ?[
  Coalesce,  // ??
  Range,     // ..
  RangeIncl, // ..=
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Pow,
  Shl,
  Shr,
  Amp,
  Pipe,
  Caret,
  AndAnd,
  OrOr,
  Bang,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Assign,
  PlusEq,
  MinusEq,
  StarEq,
  SlashEq,
  PercentEq,
  PowEq,
  ShlEq,
  ShrEq,
  AmpEq,
  PipeEq,
  CaretEq,
};

struct Token {
  Tok kind = Tok::Eof;
  Position pos;
  std::string text;          // identifier, string contents, or the source of a number
  std::uint64_t int_value = 0;
  double float_value = 0;
  char32_t ch = 0;
  int length = 0;  // characters the token spans on its line
};

// Tokenizes the whole text; throws a Syntax error on bad input.
std::vector<Token> tokenize(std::string_view src);

// How a token reads in an error message.
std::string describe(const Token& t);

}  // namespace rhai::detail
