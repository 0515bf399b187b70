#include "rhai/lexer.hpp"

#include <unordered_map>

#include "textkit/utf8.hpp"

namespace rhai::detail {

namespace {

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::unordered_map<std::string_view, Tok>& keywords() {
  static const std::unordered_map<std::string_view, Tok> k = {
      {"true", Tok::True},       {"false", Tok::False},   {"let", Tok::Let},
      {"const", Tok::Const},     {"if", Tok::If},         {"else", Tok::Else},
      {"switch", Tok::Switch},   {"do", Tok::Do},         {"while", Tok::While},
      {"until", Tok::Until},     {"loop", Tok::Loop},     {"for", Tok::For},
      {"in", Tok::In},           {"continue", Tok::Continue}, {"break", Tok::Break},
      {"return", Tok::Return},   {"throw", Tok::Throw},   {"try", Tok::Try},
      {"catch", Tok::Catch},     {"import", Tok::Import}, {"export", Tok::Export},
      {"as", Tok::As},           {"global", Tok::Global}, {"private", Tok::Private},
      {"fn", Tok::Fn},           {"this", Tok::This},
  };
  return k;
}

bool is_reserved(std::string_view w) {
  static const char* const words[] = {
      "var",   "static", "shared",  "goto",  "match", "case",  "public",
      "protected", "new", "use",    "with",  "is",    "module", "package", "super",
      "thread", "spawn", "go",      "await", "async", "sync",  "yield", "default",
      "void",  "null",   "nil"};
  for (const char* r : words)
    if (w == r) return true;
  return false;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> run() {
    out_.reserve(src_.size() / 4 + 16);
    if (!valid_utf8(src_)) fail("the script is not valid UTF-8 text", {1, 1});
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // byte-order mark
    if (src_.substr(i_, 2) == "#!") {
      while (i_ < src_.size() && src_[i_] != '\n') advance();
    }
    for (;;) {
      if (!modes_.empty() && modes_.back().backtick) {
        scan_backtick();
        continue;
      }
      if (!next_code_token()) break;
    }
    Token eof;
    eof.kind = Tok::Eof;
    eof.pos = pos();
    out_.push_back(eof);
    return std::move(out_);
  }

 private:
  struct Mode {
    bool backtick;  // inside the text of a back-tick string
    int depth;      // braces open inside a ${ } interpolation
    Position start;
  };

  [[noreturn]] void fail(const std::string& msg, Position p) {
    throw Error(ErrorKind::Syntax, msg, p);
  }

  Position pos() const { return {line_, col_}; }
  char peek(std::size_t k = 0) const { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; }
  bool at_end() const { return i_ >= src_.size(); }

  void advance() {
    char c = src_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col_;
    }
  }

  char32_t take_char() {
    std::size_t before = i_;
    char32_t c = decode_utf8(src_, i_);
    i_ = before;
    while (i_ < before + (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4)) advance();
    return c;
  }

  void emit(Tok kind, Position p, std::string text = {}) {
    Token t;
    t.kind = kind;
    t.pos = p;
    t.text = std::move(text);
    t.length = col_ - p.column;
    out_.push_back(std::move(t));
  }

  void skip_space_and_comments() {
    for (;;) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        Position start = pos();
        advance();
        advance();
        int depth = 1;
        while (depth > 0) {
          if (at_end()) fail("unterminated block comment", start);
          if (peek() == '/' && peek(1) == '*') {
            advance();
            advance();
            ++depth;
          } else if (peek() == '*' && peek(1) == '/') {
            advance();
            advance();
            --depth;
          } else {
            advance();
          }
        }
      } else {
        return;
      }
    }
  }

  // Reads one token of code; false at the end of the text.
  bool next_code_token() {
    skip_space_and_comments();
    if (at_end()) {
      if (!modes_.empty()) fail("unterminated string interpolation", modes_.back().start);
      return false;
    }
    Position p = pos();
    char c = peek();

    if (is_digit(c)) {
      scan_number();
      return true;
    }
    if (is_ident_start(c)) {
      scan_word();
      return true;
    }
    switch (c) {
      case '"': scan_string(); return true;
      case '\'': scan_char(); return true;
      case '`':
        advance();
        emit(Tok::InterpBegin, p);
        modes_.push_back({true, 0, p});
        // A back-tick ending its line starts the text on the next line.
        if (peek() == '\n') {
          advance();
        } else if (peek() == '\r' && peek(1) == '\n') {
          advance();
          advance();
        }
        return true;
      case '{':
        advance();
        if (!modes_.empty()) ++modes_.back().depth;
        emit(Tok::LBrace, p);
        return true;
      case '}':
        advance();
        if (!modes_.empty() && modes_.back().depth == 0) {
          emit(Tok::InterpClose, p);
          modes_.pop_back();
          return true;
        }
        if (!modes_.empty()) --modes_.back().depth;
        emit(Tok::RBrace, p);
        return true;
      default: break;
    }
    scan_symbol(p);
    return true;
  }

  void scan_word() {
    Position p = pos();
    std::size_t start = i_;
    while (is_ident_char(peek())) advance();
    std::string_view w = src_.substr(start, i_ - start);
    auto k = keywords().find(w);
    if (k != keywords().end()) {
      emit(k->second, p, std::string(w));
      return;
    }
    std::size_t j = 0;
    while (j < w.size() && w[j] == '_') ++j;
    if (j == w.size()) {
      if (w.size() == 1) {
        emit(Tok::Underscore, p, "_");
        return;
      }
      fail("'" + std::string(w) + "' is not a valid name", p);
    }
    if (is_digit(w[j])) fail("'" + std::string(w) + "' is not a valid name", p);
    if (is_reserved(w)) fail("'" + std::string(w) + "' is a reserved keyword", p);
    emit(Tok::Ident, p, std::string(w));
  }

  void scan_number() {
    Position p = pos();
    std::size_t start = i_;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b' || peek(1) == 'X' ||
                          peek(1) == 'B' || peek(1) == 'O')) {
      char r = static_cast<char>(peek(1) | 0x20);
      int radix = r == 'x' ? 16 : r == 'o' ? 8 : 2;
      advance();
      advance();
      std::uint64_t v = 0;
      bool any = false;
      bool overflow = false;
      for (;;) {
        char c = peek();
        if (c == '_') {
          advance();
          continue;
        }
        int d = hex_value(c);
        if (d < 0 || d >= radix) {
          if (is_ident_char(c)) fail("invalid digit in number literal", pos());
          break;
        }
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(radix))
          overflow = true;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        any = true;
        advance();
      }
      if (!any) fail("number literal has no digits", p);
      if (overflow || v > static_cast<std::uint64_t>(INT64_MAX))
        fail("integer literal is too large: " + std::string(src_.substr(start, i_ - start)), p);
      emit(Tok::Int, p, std::string(src_.substr(start, i_ - start)));
      out_.back().int_value = v;
      return;
    }
    std::string digits;
    while (is_digit(peek()) || peek() == '_') {
      if (peek() != '_') digits += peek();
      advance();
    }
    bool is_float = false;
    if (peek() == '.' && is_digit(peek(1))) {
      is_float = true;
      digits += '.';
      advance();
      while (is_digit(peek()) || peek() == '_') {
        if (peek() != '_') digits += peek();
        advance();
      }
    } else if (peek() == '.' && peek(1) != '.' && !is_ident_start(peek(1))) {
      // "123." is a float ending with its decimal point
      is_float = true;
      advance();
    }
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      is_float = true;
      digits += 'e';
      advance();
      if (peek() == '+' || peek() == '-') {
        digits += peek();
        advance();
      }
      while (is_digit(peek()) || peek() == '_') {
        if (peek() != '_') digits += peek();
        advance();
      }
    }
    if (is_ident_char(peek())) fail("invalid character in number literal", pos());
    std::string source(src_.substr(start, i_ - start));
    if (is_float) {
      emit(Tok::Float, p, source);
      out_.back().float_value = std::strtod(digits.c_str(), nullptr);
      return;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) overflow = true;
      v = v * 10 + d;
    }
    // 9223372036854775808 is allowed here so that -9223372036854775808 works;
    // the parser rejects it anywhere else.
    if (overflow || v > static_cast<std::uint64_t>(INT64_MAX) + 1)
      fail("integer literal is too large: " + source, p);
    emit(Tok::Int, p, source);
    out_.back().int_value = v;
  }

  // One escape sequence after a back-slash inside a string or character.
  char32_t scan_escape(Position str_start) {
    Position p = pos();
    advance();  // the back-slash
    if (at_end()) fail("unterminated string", str_start);
    char c = peek();
    advance();
    switch (c) {
      case '\\': return '\\';
      case 't': return '\t';
      case 'r': return '\r';
      case 'n': return '\n';
      case '"': return '"';
      case '\'': return '\'';
      case '0': return 0;
      case 'x':
      case 'u':
      case 'U': {
        int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        char32_t v = 0;
        for (int k = 0; k < n; ++k) {
          int d = hex_value(peek());
          if (d < 0) fail("invalid escape sequence", p);
          v = v * 16 + static_cast<char32_t>(d);
          advance();
        }
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) fail("invalid Unicode escape", p);
        return v;
      }
      default: fail(std::string("invalid escape sequence '\\") + c + "'", p);
    }
  }

  void scan_string() {
    Position p = pos();
    int quote_col = col_;
    advance();
    std::string s;
    for (;;) {
      if (at_end()) fail("unterminated string", p);
      char c = peek();
      if (c == '"') {
        advance();
        if (peek() == '"') {  // "" stands for one double quote
          advance();
          s += '"';
          continue;
        }
        break;
      }
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) fail("unterminated string", p);
      if (c == '\\') {
        if (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n')) {
          // Line continuation: skip the line break and the indentation up to
          // the opening quote's column.
          advance();
          if (peek() == '\r') advance();
          advance();
          while ((peek() == ' ' || peek() == '\t') && col_ <= quote_col) advance();
          continue;
        }
        textkit::utf8_append(s, scan_escape(p));
        continue;
      }
      textkit::utf8_append(s, take_char());
    }
    emit(Tok::Str, p, std::move(s));
  }

  void scan_char() {
    Position p = pos();
    advance();
    if (at_end() || peek() == '\'' || peek() == '\n') fail("invalid character literal", p);
    char32_t c = peek() == '\\' ? scan_escape(p) : take_char();
    if (peek() != '\'') fail("a character literal holds exactly one character", p);
    advance();
    emit(Tok::Char, p);
    out_.back().ch = c;
  }

  void scan_backtick() {
    Mode& m = modes_.back();
    Position p = pos();
    std::string s;
    for (;;) {
      if (at_end()) fail("unterminated string", m.start);
      char c = peek();
      if (c == '`') {
        if (peek(1) == '`') {  // `` stands for one back-tick
          advance();
          advance();
          s += '`';
          continue;
        }
        emit(Tok::StrPart, p, std::move(s));
        Position e = pos();
        advance();
        emit(Tok::InterpEnd, e);
        modes_.pop_back();
        return;
      }
      if (c == '$' && peek(1) == '{') {
        emit(Tok::StrPart, p, std::move(s));
        Position o = pos();
        advance();
        advance();
        emit(Tok::InterpOpen, o);
        modes_.push_back({false, 0, o});
        return;
      }
      if (c == '\r' && peek(1) == '\n') {
        advance();
        continue;  // keep the text's line breaks as plain \n
      }
      textkit::utf8_append(s, take_char());
    }
  }

  void scan_symbol(Position p) {
    struct Sym {
      const char* text;
      Tok kind;
    };
    // Longest first.
    static const Sym syms[] = {
        {"**=", Tok::PowEq}, {"<<=", Tok::ShlEq},   {">>=", Tok::ShrEq}, {"..=", Tok::RangeIncl},
        {"#{", Tok::MapStart}, {"::", Tok::DoubleColon}, {"=>", Tok::Arrow}, {"?.", Tok::QDot},
        {"?[", Tok::QBracket}, {"??", Tok::Coalesce}, {"..", Tok::Range},  {"**", Tok::Pow},
        {"<<", Tok::Shl},    {">>", Tok::Shr},       {"&&", Tok::AndAnd}, {"||", Tok::OrOr},
        {"==", Tok::Eq},     {"!=", Tok::Ne},        {"<=", Tok::Le},     {">=", Tok::Ge},
        {"+=", Tok::PlusEq}, {"-=", Tok::MinusEq},   {"*=", Tok::StarEq}, {"/=", Tok::SlashEq},
        {"%=", Tok::PercentEq}, {"&=", Tok::AmpEq},  {"|=", Tok::PipeEq}, {"^=", Tok::CaretEq},
        {"(", Tok::LParen},  {")", Tok::RParen},     {"[", Tok::LBracket}, {"]", Tok::RBracket},
        {",", Tok::Comma},   {";", Tok::Semicolon},  {":", Tok::Colon},   {".", Tok::Dot},
        {"+", Tok::Plus},    {"-", Tok::Minus},      {"*", Tok::Star},    {"/", Tok::Slash},
        {"%", Tok::Percent}, {"&", Tok::Amp},        {"|", Tok::Pipe},    {"^", Tok::Caret},
        {"!", Tok::Bang},    {"<", Tok::Lt},         {">", Tok::Gt},      {"=", Tok::Assign},
    };
    static const char* const reserved[] = {"===", "!==", "...", "++", "--", "->", "<-", ":=",
                                           "::<", "(*", "*)", "#", "@", "$", "~", "?"};
    std::string_view rest = src_.substr(i_);
    // `!in` is the negated containment operator.
    if (rest.size() >= 3 && rest.substr(0, 3) == "!in" &&
        (rest.size() == 3 || !is_ident_char(rest[3]))) {
      advance();
      advance();
      advance();
      emit(Tok::NotIn, p, "!in");
      return;
    }
    for (const char* r : reserved) {
      std::string_view rv(r);
      if (rest.substr(0, rv.size()) == rv) {
        // "?." "?[" "??" and "#{" are real tokens, tried below.
        if ((rv == "?" || rv == "#") && rest.size() > 1 &&
            (rest[1] == '.' || rest[1] == '[' || rest[1] == '?' || rest[1] == '{'))
          break;
        fail("'" + std::string(rv) + "' is a reserved symbol", p);
      }
    }
    for (const Sym& s : syms) {
      std::string_view sv(s.text);
      if (rest.substr(0, sv.size()) == sv) {
        for (std::size_t k = 0; k < sv.size(); ++k) advance();
        // "#{" opens a brace an interpolation must see closed before its own "}".
        if (s.kind == Tok::MapStart && !modes_.empty()) ++modes_.back().depth;
        emit(s.kind, p, std::string(sv));
        return;
      }
    }
    std::size_t save = i_;
    char32_t bad = decode_utf8(src_, save);
    std::string shown;
    textkit::utf8_append(shown, bad);
    fail("unexpected character '" + shown + "'", p);
  }

  std::string_view src_;
  std::size_t i_ = 0;
  int line_ = 1;
  int col_ = 1;
  std::vector<Mode> modes_;
  std::vector<Token> out_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view src) { return Lexer(src).run(); }

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::Eof: return "the end of the script";
    case Tok::Ident: return "'" + t.text + "'";
    case Tok::Int:
    case Tok::Float: return "the number " + t.text;
    case Tok::Str: return "a string";
    case Tok::Char: return "a character";
    case Tok::InterpBegin: return "a string";
    case Tok::StrPart:
    case Tok::InterpOpen:
    case Tok::InterpClose:
    case Tok::InterpEnd: return "a string";
    default: return "'" + t.text + "'";
  }
}

}  // namespace rhai::detail
