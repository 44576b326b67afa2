/*
 * Rewrites a visual script as Lua 5.1 text whose pieces stay on the source lines they came from.
 * `translate` tokenizes the source, then the recursive-descent `Parser` checks the syntax and
 * emits `Code` in the same pass, reading type syntax without writing it. Parsing methods append to
 * the code they are handed and return false once `error_` is set, so a caller has to stop at once.
 * What is learned about loops gathers in `loops_`; `layout` needs it complete and therefore runs
 * last.
 */
#include "visuals/front_end/translate.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessarin::visuals {
namespace {

// Output is gathered as pieces of text, each with the source line it belongs
// on; `layout` then writes them, starting a new line whenever a piece belongs
// further down. Two kinds of piece are settled only at the end, when it is
// known whether their loop holds a `continue`.
enum class FragKind : std::uint8_t { Plain, Break, LoopPrefix };

// A piece runs from its offset to that of the next one, or to the end of the text, so pieces must
// stay in text order. `loop` is an index into the parser's `loops_` and is ignored for Plain
// pieces.
struct Frag {
  std::uint32_t offset;
  std::uint32_t line;
  FragKind kind;
  std::uint32_t loop;
};

// Text and the marks that cut it into pieces. The two must grow together: text added without a
// mark would join the piece before it and share its line.
struct Code {
  std::string text;
  std::vector<Frag> frags;

  void add(std::string_view s, std::uint32_t line, FragKind kind = FragKind::Plain, std::uint32_t loop = 0) {
    frags.push_back({static_cast<std::uint32_t>(text.size()), line, kind, loop});
    text += s;
  }
  // Offsets in `other` count from its own start and are shifted by the length already here: a
  // piece at 3, appended after 10 bytes, lands at 13.
  void append(const Code& other) {
    auto base = static_cast<std::uint32_t>(text.size());
    frags.reserve(frags.size() + other.frags.size());
    for (const auto& f : other.frags) frags.push_back({f.offset + base, f.line, f.kind, f.loop});
    text += other.text;
  }
  // Takes over the buffers while this code is still empty and copies otherwise. Callers should
  // treat `other` as spent either way.
  void append(Code&& other) {
    if (frags.empty()) {
      *this = std::move(other);
      return;
    }
    append(static_cast<const Code&>(other));
  }
  // Counts pieces, not bytes. The parser notes such counts while emitting and hands them to
  // `slice` as cut points.
  std::size_t size() const { return frags.size(); }
  // The pieces [from, to).
  Code slice(std::size_t from, std::size_t to) const {
    Code c;
    if (from >= to) return c;
    std::uint32_t begin = frags[from].offset;
    std::uint32_t end = to < frags.size() ? frags[to].offset : static_cast<std::uint32_t>(text.size());
    c.text = text.substr(begin, end - begin);
    // Offsets are made relative to the cut: with pieces at 0, 4 and 6, slice(1, 3) starts at byte
    // 4 and its offsets become 0 and 2.
    for (std::size_t i = from; i < to; ++i) c.frags.push_back({frags[i].offset - begin, frags[i].line, frags[i].kind, frags[i].loop});
    return c;
  }
};

// One entry per loop, in the order the loops open; the index is the id that marked pieces and flag
// names carry.
struct LoopInfo {
  bool has_continue = false;
  std::uint32_t continue_line = 0;  // of the first `continue`
};

// The names the translation writes for itself (the helpers' parameters, the
// locals of compound assignments and loop flags) all start with a prefix that
// no name of the script starts with: "__lx" and more underscores than any
// script name has there. So every name stays the script's own, and none of
// them can reach or shadow what the translation declares.
std::string own_prefix(const std::vector<Token>& tokens) {
  constexpr std::string_view stem = "__lx";
  std::size_t underscores = 1;
  for (const auto& t : tokens) {
    if (t.kind != Tok::Name || !t.raw.starts_with(stem)) continue;
    // `run` is where the underscores behind the stem end. The script name `__lx_b0` gives 5, so 5
    // - 4 + 1 = 2 underscores are used and the prefix is `__lx__`. A name of nothing but stem and
    // underscores counts with its full length.
    const std::size_t run = t.raw.find_first_not_of('_', stem.size());
    underscores = std::max(underscores, (run == std::string_view::npos ? t.raw.size() : run) - stem.size() + 1);
  }
  return std::string(stem) + std::string(underscores, '_');
}

// With the prefix `__lx_`, loop 3 gets `__lx_b3`. Ids are unique within a chunk, so nested loops
// do not share a flag.
std::string flag_name(std::string_view prefix, std::uint32_t loop) { return fmt::format("{}b{}", prefix, loop); }

std::string layout(const Code& code, const std::vector<LoopInfo>& loops, std::string_view prefix) {
  std::string out;
  out.reserve(code.text.size() + code.text.size() / 4 + 16);
  // The output line reached so far; it has to match the newlines in `out`, or later pieces land on
  // the wrong line.
  std::uint32_t line = 1;
  for (std::size_t i = 0; i < code.frags.size(); ++i) {
    const Frag& f = code.frags[i];
    std::uint32_t end = i + 1 < code.frags.size() ? code.frags[i + 1].offset : static_cast<std::uint32_t>(code.text.size());
    std::string_view piece(code.text.data() + f.offset, end - f.offset);
    std::string owned;
    // With a `continue` around, the body sits in an inner `repeat`, which a bare `break` might
    // leave without ending the real loop. The flag carries the decision outwards, and `do ... end`
    // keeps `break` the last statement of its block, as Lua 5.1 demands.
    if (f.kind == FragKind::Break && loops[f.loop].has_continue) {
      owned = fmt::format("do {} = true break end", flag_name(prefix, f.loop));
      piece = owned;
    } else if (f.kind == FragKind::LoopPrefix) {
      // A loop without `continue` needs no wrapper, and its marker leaves nothing in the output.
      if (!loops[f.loop].has_continue) continue;
      owned = fmt::format("local {} = false repeat", flag_name(prefix, f.loop));
      piece = owned;
    }
    if (piece.empty()) continue;
    if (f.line > line) {
      out.append(f.line - line, '\n');
      line = f.line;
    } else if (!out.empty()) {
      // The blank keeps neighbours from fusing: two minus signs in a row would start a comment,
      // and `[` directly before `[=[` a long string.
      out += ' ';
    }
    out += piece;
    // Long strings bring newlines of their own. Left uncounted, they would make the next piece's
    // distance too large and push it down too far.
    for (char c : piece) {
      if (c == '\n') ++line;
    }
  }
  return out;
}

// A string literal in Lua 5.1's spelling: printable ASCII as it is, every
// other byte as a three-digit decimal escape.
std::string quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 32 && c < 127) {
      out += ch;
    } else {
      // All three digits are written because a digit may follow: a newline and then 5 becomes
      // `\0105`, whereas `\105` would be the letter i.
      out += fmt::format("\\{:03d}", c);
    }
  }
  out += '"';
  return out;
}

struct IfArm {
  Code cond;
  Code value;
  std::uint32_t if_line;    // of `if`/`elseif`
  std::uint32_t then_line;  // of `then`
};

// The parts of an if-expression, kept so that a statement can write them as ordinary branches. Its
// tokens are `first_token` up to but not including `last_token`, the range `mentions` searches.
struct IfExpr {
  std::vector<IfArm> arms;
  Code else_value;
  std::uint32_t else_line = 1;
  std::uint32_t end_line = 1;  // of the last token
  std::size_t first_token = 0, last_token = 0;
};

// `code` is complete in either case; `if_expr` is an alternative that some statements prefer. It
// must be cleared as soon as an operator makes the expression larger than the if-expression.
struct Expr {
  Code code;
  std::shared_ptr<IfExpr> if_expr;  // set when the whole expression is one if-expression
};

enum class TargetKind { Name, Field, Index, Call, Other };

// A name or parenthesised expression with its suffixes; `kind` tells what the last one was. For
// `a.b[c]`, with the pieces a . b [ c ], `split` is 3 and the key is the range from 4 to 5.
struct Target {
  Code code;
  TargetKind kind = TargetKind::Other;
  std::size_t split = 0;                // pieces before the last suffix
  std::size_t key_begin = 0, key_end = 0;  // Index: the key's pieces
  std::string field;                    // Field: the name
  std::uint32_t line = 1;
};

// Binding strength towards each side. A right value below the left one makes the operator group to
// the right.
struct BinaryOp {
  int left, right;
};

// Needs a token list that ends with Eof. Use one Parser per chunk, since `run` does not reset the
// cursor, the loops or the error.
class Parser {
public:
  explicit Parser(std::vector<Token> tokens)
      : toks_(std::move(tokens)),
        prefix_(own_prefix(toks_)),
        idiv_(prefix_ + "idiv"),
        tostring_(prefix_ + "tostring"),
        iter_(prefix_ + "iter"),
        object_(prefix_ + "o"),
        key_(prefix_ + "k") {}

  // The chunk takes the helpers as its arguments into locals of its own and
  // runs the script as a vararg function called with none, so the script's
  // `...` is empty, as a chunk's is.
  std::expected<std::string, SyntaxError> run(TranslateMode mode, std::size_t source_size) {
    Code out;
    out.frags.reserve(toks_.size() + toks_.size() / 4);
    out.text.reserve(source_size + source_size / 2);
    out.add(fmt::format("local {}, {}, {} = ... return (function(...)", idiv_, tostring_, iter_), 1);
    bool ok;
    if (mode == TranslateMode::Expression) {
      ok = expression_chunk(out);
    } else {
      // `block` stops at whatever can end a block, so a stray `end` or `else` at the top level is
      // caught only by this check.
      ok = block(out) && check(Tok::Eof, "'<eof>' expected");
    }
    if (!ok) return std::unexpected(error_);
    out.add("end)()", prev_line());
    return layout(out, loops_, prefix_);
  }

private:
  // The index stays in range because the tokens end with Eof and `advance` does not step past it.
  const Token& tok() const { return toks_[i_]; }
  const Token& ahead(std::size_t n = 1) const {
    return toks_[i_ + n < toks_.size() ? i_ + n : toks_.size() - 1];
  }
  Tok kind() const { return toks_[i_].kind; }
  std::uint32_t line() const { return toks_[i_].line; }
  // Text without a token of its own, such as the added `;`, goes on the line where the last
  // consumed token starts. Using `line()` there would drag it down to the next statement.
  std::uint32_t prev_line() const { return i_ > 0 ? toks_[i_ - 1].line : 1; }
  void advance() {
    if (toks_[i_].kind != Tok::Eof) ++i_;
  }
  // For words such as `continue` and `type`, which are special only in certain positions and reach
  // the parser as names.
  bool is_name(std::string_view word) const { return kind() == Tok::Name && tok().raw == word; }

  bool fail(std::string message) {
    error_.line = line();
    error_.message = fmt::format("{} near '{}'", message, token_display(tok()));
    return false;
  }
  bool check(Tok k, std::string_view message) {
    if (kind() != k) return fail(std::string(message));
    return true;
  }
  // Emits the expected token and moves on.
  bool expect(Code& out, Tok k, std::string_view text) {
    if (kind() != k) return fail(fmt::format("'{}' expected", text));
    out.add(text, line());
    advance();
    return true;
  }
  // The counterpart of `expect` for tokens that must be there but are not written, or are written
  // later in another form.
  bool skip_expected(Tok k, std::string_view text) {
    if (kind() != k) return fail(fmt::format("'{}' expected", text));
    advance();
    return true;
  }
  bool expect_match(Code& out, Tok k, std::string_view what, std::string_view who, std::uint32_t open_line) {
    if (kind() == k) {
      out.add(what, line());
      advance();
      return true;
    }
    if (open_line == line()) return fail(fmt::format("'{}' expected", what));
    return fail(fmt::format("'{}' expected (to close '{}' at line {})", what, who, open_line));
  }
  bool name(Code& out) {
    if (kind() != Tok::Name) return fail("<name> expected");
    out.add(tok().raw, line());
    advance();
    return true;
  }

  // Counts nesting for as long as it lives, so that deeply nested input ends in an error and not
  // in an exhausted stack. The count goes up even when the limit is exceeded, which keeps it in
  // step with the destructor.
  struct Level {
    Parser& p;
    bool ok;
    explicit Level(Parser& parser) : p(parser), ok(++parser.depth_ <= max_syntax_levels) {}
    ~Level() { --p.depth_; }
  };
  bool too_deep() { return fail("chunk has too many syntax levels"); }

  // Eof is included so that an unclosed block stops at the end of input and its caller reports the
  // missing `end`.
  static bool block_follow(Tok k) {
    return k == Tok::Else || k == Tok::Elseif || k == Tok::End || k == Tok::Until || k == Tok::Eof;
  }

  // ---- types: read and dropped ----

  bool skip_balanced(Tok open, Tok close) {
    // Must start on the `open` token, or the count would go below zero and miss its end. Only this
    // one pair is counted: `{ a: { b: number } }` goes 1, 2, 1, 0.
    int depth = 0;
    std::uint32_t open_line = line();
    while (true) {
      Tok k = kind();
      if (k == Tok::Eof) {
        error_.line = open_line;
        return fail("unfinished type");
      }
      if (k == open) ++depth;
      if (k == close && --depth == 0) {
        advance();
        return true;
      }
      advance();
    }
  }

  bool skip_type() {
    Level level(*this);
    if (!level.ok) return too_deep();
    // A union or intersection may begin with its separator, usually when its members stand on
    // lines of their own.
    if (kind() == Tok::Pipe || kind() == Tok::Amp) advance();
    if (!skip_simple_type()) return false;
    while (kind() == Tok::Pipe || kind() == Tok::Amp) {
      advance();
      if (!skip_simple_type()) return false;
    }
    return true;
  }

  bool skip_simple_type() {
    switch (kind()) {
      case Tok::LParen:
        if (!skip_balanced(Tok::LParen, Tok::RParen)) return false;
        // Only the arrow tells a parameter list from a parenthesised type, since both open alike.
        // The result goes through `skip_type`, so in `(A) -> B | C` it takes in the whole union.
        if (kind() == Tok::Arrow) {
          advance();
          if (!skip_type()) return false;
        }
        break;
      case Tok::Lt:  // generic function type
        // The lexer makes `->` a token of its own, so an arrow between the angle brackets is not
        // taken for the closing one.
        if (!skip_balanced(Tok::Lt, Tok::Gt)) return false;
        if (kind() != Tok::LParen) return fail("'(' expected");
        if (!skip_balanced(Tok::LParen, Tok::RParen)) return false;
        if (kind() != Tok::Arrow) return fail("'->' expected");
        advance();
        if (!skip_type()) return false;
        break;
      case Tok::LBrace:
        if (!skip_balanced(Tok::LBrace, Tok::RBrace)) return false;
        break;
      case Tok::Dots:
        advance();
        return skip_type();
      case Tok::String:
      case Tok::LongString:
      case Tok::Nil:
      case Tok::True:
      case Tok::False:
        advance();
        break;
      case Tok::Function:  // `function` is a name in type position
      case Tok::Name: {
        // The parentheses of `typeof` hold an expression, not a type, so they are skipped by
        // balance alone.
        bool is_typeof = tok().raw == "typeof";
        advance();
        if (is_typeof && kind() == Tok::LParen) {
          if (!skip_balanced(Tok::LParen, Tok::RParen)) return false;
          break;
        }
        while (kind() == Tok::Dot) {
          advance();
          if (kind() != Tok::Name) return fail("<name> expected");
          advance();
        }
        if (kind() == Tok::Lt && !skip_balanced(Tok::Lt, Tok::Gt)) return false;
        if (kind() == Tok::Dots) advance();  // a generic pack T...
        break;
      }
      default:
        return fail("type expected");
    }
    while (kind() == Tok::Question) advance();
    return true;
  }

  bool skip_annotation() {
    // Annotations are optional wherever this is called; without a colon nothing is consumed and
    // parsing goes on.
    if (kind() != Tok::Colon) return true;
    advance();
    return skip_type();
  }

  bool skip_generics() {
    if (kind() != Tok::Lt) return true;
    return skip_balanced(Tok::Lt, Tok::Gt);
  }

  // ---- statements ----

  bool block(Code& out) {
    Level level(*this);
    if (!level.ok) return too_deep();
    while (!block_follow(kind())) {
      // Lua allows `return` only at the end of a block, so nothing more is read here;
      // `return_statement` checks that the block really ends.
      if (kind() == Tok::Return) return return_statement(out);
      if (!statement(out)) return false;
    }
    return true;
  }

  bool return_statement(Code& out) {
    std::uint32_t ret_line = line();
    advance();
    if (block_follow(kind()) || kind() == Tok::Semi) {
      out.add("return", ret_line);
    } else {
      std::size_t first = i_;
      std::vector<Expr> list;
      if (!expression_list(list)) return false;
      if (list.size() == 1 && list[0].if_expr) {
        (void)first;
        // A lone if-expression turns into branches that each return, which spares the table of the
        // expression form. The parentheses cut a call with several results to one, since an
        // if-expression yields a single value.
        emit_if_statement(out, *list[0].if_expr, [&](Code& o, Code& v, std::uint32_t l) {
          o.add("return (", l);
          o.append(v);
          o.add(")", l);
        });
      } else {
        out.add("return", ret_line);
        emit_list(out, list);
      }
    }
    // The script's own `;` is swallowed and one is written regardless, so there is exactly one.
    if (kind() == Tok::Semi) advance();
    out.add(";", prev_line());
    if (!block_follow(kind())) return fail("'end' expected");
    return true;
  }

  bool statement(Code& out) {
    switch (kind()) {
      case Tok::Semi:
        // Dropped because Lua 5.1 has no empty statement, and statements already get a `;` from
        // the translation.
        advance();
        return true;
      case Tok::If:
        return if_statement(out);
      case Tok::While:
        return while_statement(out);
      case Tok::Do: {
        std::uint32_t open = line();
        out.add("do", open);
        advance();
        if (!block(out)) return false;
        if (!expect_match(out, Tok::End, "end", "do", open)) return false;
        break;
      }
      case Tok::For:
        return for_statement(out);
      case Tok::Repeat:
        return repeat_statement(out);
      case Tok::Function:
        if (!function_statement(out)) return false;
        break;
      case Tok::Local:
        if (!local_statement(out)) return false;
        break;
      case Tok::Break:
        if (loop_stack_.empty()) return fail("no loop to break");
        // A marked piece, because a `continue` later in the same loop still changes how this
        // `break` has to be written.
        out.add("break", line(), FragKind::Break, loop_stack_.back());
        advance();
        break;
      case Tok::At:  // function attributes (@native, @checked): no effect here
        advance();
        if (kind() != Tok::Name) return fail("<name> expected");
        advance();
        if (kind() != Tok::Function && kind() != Tok::Local) return fail("'function' expected");
        return statement(out);
      case Tok::Name:
        // `continue` is not reserved: `continue = 1` and `continue(x)` use it as a plain name, and
        // the next token decides.
        if (is_name("continue") && continue_follows()) {
          if (loop_stack_.empty()) return fail("continue statement must be inside a loop");
          // Only the line of the first one is kept, for the message `repeat_statement` may give.
          if (!loops_[loop_stack_.back()].has_continue) loops_[loop_stack_.back()].continue_line = line();
          loops_[loop_stack_.back()].has_continue = true;
          // Deliberately a Plain piece: it must leave the inner `repeat` without raising the flag,
          // so `layout` must not rewrite it.
          out.add("break", line());
          advance();
          break;
        }
        // `type` followed by a name opens an alias, while `type(x)` remains a call. An alias
        // writes nothing, not even a `;`.
        if ((is_name("type") && ahead().kind == Tok::Name) ||
            (is_name("export") && ahead().kind == Tok::Name && ahead().raw == "type" && ahead(2).kind == Tok::Name)) {
          return type_statement();
        }
        if (!expression_statement(out)) return false;
        break;
      default:
        if (!expression_statement(out)) return false;
        break;
    }
    // Without the separator, a next statement opening with `(` could be read as a call of the
    // value this one ends with.
    out.add(";", prev_line());
    return true;
  }

  bool continue_follows() const {
    // These tokens would continue an expression or assignment that starts with a variable of that
    // name; after anything else the word is the statement.
    switch (ahead().kind) {
      case Tok::LParen: case Tok::Dot: case Tok::LBracket: case Tok::Colon: case Tok::Assign:
      case Tok::Comma: case Tok::String: case Tok::LongString: case Tok::LBrace: case Tok::InterpSimple:
      case Tok::InterpBegin: case Tok::PlusEq: case Tok::MinusEq: case Tok::StarEq: case Tok::SlashEq:
      case Tok::SlashSlashEq: case Tok::PercentEq: case Tok::CaretEq: case Tok::ConcatEq:
        return false;
      default:
        return true;
    }
  }

  bool type_statement() {
    if (is_name("export")) advance();
    advance();  // type
    advance();  // its name
    if (!skip_generics()) return false;
    if (!skip_expected(Tok::Assign, "=")) return false;
    return skip_type();
  }

  bool if_statement(Code& out) {
    std::uint32_t open = line();
    out.add("if", line());
    advance();
    if (!condition_then(out)) return false;
    while (kind() == Tok::Elseif) {
      out.add("elseif", line());
      advance();
      if (!condition_then(out)) return false;
    }
    if (kind() == Tok::Else) {
      out.add("else", line());
      advance();
      if (!block(out)) return false;
    }
    return expect_match(out, Tok::End, "end", "if", open) && (out.add(";", prev_line()), true);
  }

  bool condition_then(Code& out) {
    Expr cond;
    if (!expression(cond)) return false;
    out.append(std::move(cond.code));
    if (!expect(out, Tok::Then, "then")) return false;
    return block(out);
  }

  // A loop body between `do`/`repeat` and its end; a body with a `continue`
  // runs inside `repeat ... until true`, where `continue` is a `break` and a
  // real `break` sets the loop's flag first.
  bool loop_body(Code& out, std::uint32_t& id) {
    // The id is fixed before the body is parsed, since a `break` or `continue` inside refers to
    // it. It is an index and not a reference because nested loops make `loops_` grow.
    id = static_cast<std::uint32_t>(loops_.size());
    loops_.emplace_back();
    loop_stack_.push_back(id);
    out.add("", prev_line(), FragKind::LoopPrefix, id);
    bool ok = block(out);
    loop_stack_.pop_back();
    return ok;
  }

  void close_loop(Code& out, std::uint32_t id) {
    // Called after the body, when it is known whether a `continue` occurred. `while c do if a then
    // continue end f() end` becomes, leaving out separators, `while c do local __lx_b0 = false
    // repeat if a then break end f() until true if __lx_b0 then break end end`.
    if (loops_[id].has_continue) out.add(fmt::format("until true if {} then break end", flag_name(prefix_, id)), line());
  }

  bool while_statement(Code& out) {
    std::uint32_t open = line();
    out.add("while", line());
    advance();
    Expr cond;
    if (!expression(cond)) return false;
    out.append(std::move(cond.code));
    if (!expect(out, Tok::Do, "do")) return false;
    std::uint32_t id;
    if (!loop_body(out, id)) return false;
    close_loop(out, id);
    if (!expect_match(out, Tok::End, "end", "while", open)) return false;
    out.add(";", prev_line());
    return true;
  }

  // With a `continue` the body runs as
  //   repeat local <flag> = false <statements before the first one holding a
  //   continue> repeat <the rest> until true until <flag> or (<condition>)
  // so that `continue` (a `break` of the inner loop) skips only the rest,
  // and the condition still sees the locals declared before it.
  bool repeat_statement(Code& out) {
    std::uint32_t open = line();
    out.add("repeat", line());
    advance();
    // Registers the loop itself and not through `loop_body`, whose marker would put the inner
    // `repeat` at the very start of the body and hide its locals from the condition.
    const auto id = static_cast<std::uint32_t>(loops_.size());
    loops_.emplace_back();
    loop_stack_.push_back(id);
    // Built apart from `out`, because whether and where it is cut is known only after the whole
    // body has been parsed.
    Code body;
    std::size_t split = 0;
    std::vector<std::string_view> jumped;  // top-level locals from the split on
    bool ok = repeat_body(body, id, split, jumped);
    loop_stack_.pop_back();
    if (!ok) return false;
    const bool has_continue = loops_[id].has_continue;
    if (has_continue) {
      out.add(fmt::format("local {} = false", flag_name(prefix_, id)), open);
      out.append(body.slice(0, split));
      out.add("repeat", split < body.size() ? body.frags[split].line : line());
      out.append(body.slice(split, body.size()));
      out.add("until true", line());
    } else {
      out.append(std::move(body));
    }
    if (!expect_match(out, Tok::Until, "until", "repeat", open)) return false;
    const std::size_t cond_first = i_;
    Expr cond;
    if (!expression(cond)) return false;
    if (has_continue) {
      for (std::size_t k = cond_first; k < i_; ++k) {
        const Token& t = toks_[k];
        // A name behind `.` or `:` is a field or method, not a variable, so it may share the name
        // of a jumped local.
        if (t.kind != Tok::Name || (k > cond_first && (toks_[k - 1].kind == Tok::Dot || toks_[k - 1].kind == Tok::Colon)))
          continue;
        for (auto name : jumped) {
          if (t.raw != name) continue;
          // Set directly, because the cursor is past the condition by now and `fail` would name
          // the token there.
          error_.line = t.line;
          error_.message = fmt::format(
              "local '{}' used in the repeat..until condition is undefined because the continue statement on line {} "
              "jumps over it",
              name, loops_[id].continue_line);
          return false;
        }
      }
      // The flag comes first, so after a real `break` the script's condition is not evaluated any
      // more.
      out.add(fmt::format("{} or (", flag_name(prefix_, id)), cond.code.frags.empty() ? prev_line() : cond.code.frags[0].line);
      out.append(std::move(cond.code));
      out.add(")", prev_line());
    } else {
      out.append(std::move(cond.code));
    }
    out.add(";", prev_line());
    return true;
  }

  // A block, noting the piece where the first statement holding a
  // `continue` of loop `id` starts and the locals declared at this level
  // from there on.
  bool repeat_body(Code& out, std::uint32_t id, std::size_t& split, std::vector<std::string_view>& jumped) {
    Level level(*this);
    if (!level.ok) return too_deep();
    while (!block_follow(kind())) {
      if (kind() == Tok::Return) return return_statement(out);
      const std::size_t before = out.size();
      const bool had_continue = loops_[id].has_continue;
      const bool declares = kind() == Tok::Local;
      if (!statement(out)) return false;
      // Happens once: `had_continue` is false only up to and including the statement that brings
      // the first `continue`. Nested loops have ids of their own and do not trigger it.
      if (!had_continue && loops_[id].has_continue) split = before;
      // Has to be read right after `statement`, as the next local statement overwrites
      // `declared_`.
      if (had_continue && declares) jumped.insert(jumped.end(), declared_.begin(), declared_.end());
    }
    return true;
  }

  bool for_statement(Code& out) {
    std::uint32_t open = line();
    out.add("for", line());
    advance();
    if (!name(out)) return false;
    if (!skip_annotation()) return false;
    // An `=` after the first name makes it a numeric loop with two or three expressions; a comma
    // or `in` makes it a generic one.
    if (kind() == Tok::Assign) {
      out.add("=", line());
      advance();
      Expr e;
      if (!expression(e)) return false;
      out.append(std::move(e.code));
      if (!expect(out, Tok::Comma, ",")) return false;
      Expr e2;
      if (!expression(e2)) return false;
      out.append(std::move(e2.code));
      if (kind() == Tok::Comma) {
        out.add(",", line());
        advance();
        Expr e3;
        if (!expression(e3)) return false;
        out.append(std::move(e3.code));
      }
    } else if (kind() == Tok::Comma || kind() == Tok::In) {
      while (kind() == Tok::Comma) {
        out.add(",", line());
        advance();
        if (!name(out)) return false;
        if (!skip_annotation()) return false;
      }
      if (!expect(out, Tok::In, "in")) return false;
      std::uint32_t l = line();
      std::vector<Expr> list;
      if (!expression_list(list)) return false;
      // Luau iterates a plain table directly (`for k, v in t do`).
      out.add(iter_ + "(", l);
      // The whole list goes into a single call, so the three results of `pairs(t)` reach the
      // helper together.
      emit_list(out, list);
      out.add(")", prev_line());
    } else {
      return fail("'=' or 'in' expected");
    }
    if (!expect(out, Tok::Do, "do")) return false;
    std::uint32_t id;
    if (!loop_body(out, id)) return false;
    close_loop(out, id);
    if (!expect_match(out, Tok::End, "end", "for", open)) return false;
    out.add(";", prev_line());
    return true;
  }

  bool function_statement(Code& out) {
    std::uint32_t open = line();
    out.add("function", line());
    advance();
    if (!name(out)) return false;
    while (kind() == Tok::Dot) {
      out.add(".", line());
      advance();
      if (!name(out)) return false;
    }
    if (kind() == Tok::Colon) {
      out.add(":", line());
      advance();
      if (!name(out)) return false;
    }
    return function_body(out, open);
  }

  bool function_body(Code& out, std::uint32_t open) {
    // Shared by named, local and anonymous functions. The caller has written `function` and any
    // name; this covers the rest up to `end`, with `open` as the line to blame if that is missing.
    Level level(*this);
    if (!level.ok) return too_deep();
    if (!skip_generics()) return false;
    if (!expect(out, Tok::LParen, "(")) return false;
    if (kind() != Tok::RParen) {
      while (true) {
        if (kind() == Tok::Dots) {
          out.add("...", line());
          advance();
          if (!skip_annotation()) return false;
          // `...` can only be the last parameter, so the closing parenthesis must come next.
          break;
        }
        if (!name(out)) return false;
        if (!skip_annotation()) return false;
        if (kind() != Tok::Comma) break;
        out.add(",", line());
        advance();
      }
    }
    if (!expect(out, Tok::RParen, ")")) return false;
    if (!skip_annotation()) return false;
    // A `break` or `continue` cannot reach out of a function. The enclosing loops are set aside
    // for the body, so one outside a loop of this function is an error.
    auto saved = std::move(loop_stack_);
    loop_stack_.clear();
    bool ok = block(out);
    loop_stack_ = std::move(saved);
    if (!ok) return false;
    return expect_match(out, Tok::End, "end", "function", open);
  }

  bool local_statement(Code& out) {
    std::uint32_t local_line = line();
    advance();
    if (kind() == Tok::Function) {
      std::uint32_t open = line();
      out.add("local function", local_line);
      advance();
      std::string_view declared = tok().raw;
      if (!name(out)) return false;
      if (!function_body(out, open)) return false;
      // Set after the body, because local statements inside it leave their own names in
      // `declared_`.
      declared_ = {declared};
      return true;
    }
    std::vector<std::string_view> names;
    Code head;
    head.add("local", local_line);
    while (true) {
      if (kind() != Tok::Name) return fail("<name> expected");
      names.push_back(tok().raw);
      if (!name(head)) return false;
      if (!skip_annotation()) return false;
      if (kind() != Tok::Comma) break;
      head.add(",", line());
      advance();
    }
    if (kind() != Tok::Assign) {
      out.append(head);
      declared_ = std::move(names);
      return true;
    }
    std::uint32_t assign_line = line();
    advance();
    std::vector<Expr> list;
    if (!expression_list(list)) return false;
    // In `local x = if x then 1 else 2` the condition means an outer `x`. Declaring the new one
    // first would make it read nil, so such a case keeps the expression form.
    if (names.size() == 1 && list.size() == 1 && list[0].if_expr && !mentions(*list[0].if_expr, names[0])) {
      // local x; if c then x = a else x = b end
      out.append(head);
      out.add(";", assign_line);
      std::string target(names[0]);
      emit_if_statement(out, *list[0].if_expr, [&](Code& o, Code& v, std::uint32_t l) {
        o.add(target + " =", l);
        o.append(v);
      });
      declared_ = std::move(names);
      return true;
    }
    out.append(head);
    out.add("=", assign_line);
    emit_list(out, list);
    declared_ = std::move(names);
    return true;
  }

  bool mentions(const IfExpr& e, std::string_view word) const {
    // Compares names by their text alone, so the field in `t.x` also counts as a mention of `x`.
    // That merely gives up the branch form; the expression form is right either way.
    for (std::size_t k = e.first_token; k < e.last_token && k < toks_.size(); ++k) {
      if (toks_[k].kind == Tok::Name && toks_[k].raw == word) return true;
    }
    return false;
  }

  template <typename Assign>
  void emit_if_statement(Code& out, IfExpr& e, Assign assign) {
    // `assign` writes what a branch does with its value, so one routine serves returns, locals and
    // assignments. It is also given the line of the value's first piece, to keep the added text
    // next to it.
    bool first = true;
    for (auto& arm : e.arms) {
      out.add(first ? "if" : "elseif", arm.if_line);
      first = false;
      out.append(arm.cond);
      out.add("then", arm.then_line);
      std::uint32_t l = arm.value.frags.empty() ? arm.then_line : arm.value.frags[0].line;
      assign(out, arm.value, l);
    }
    out.add("else", e.else_line);
    std::uint32_t l = e.else_value.frags.empty() ? e.else_line : e.else_value.frags[0].line;
    assign(out, e.else_value, l);
    out.add("end", e.end_line);
  }

  // An empty result means the token is no compound assignment, which is how `expression_statement`
  // tests for one.
  static std::string_view compound_op(Tok k) {
    switch (k) {
      case Tok::PlusEq: return "+";
      case Tok::MinusEq: return "-";
      case Tok::StarEq: return "*";
      case Tok::SlashEq: return "/";
      case Tok::SlashSlashEq: return "//";
      case Tok::PercentEq: return "%";
      case Tok::CaretEq: return "^";
      case Tok::ConcatEq: return "..";
      default: return {};
    }
  }

  // <read> OP (<value>) in Lua 5.1's spelling.
  void combine(Code& out, std::string_view read, std::string_view op, const Code& value, std::uint32_t l) const {
    // `x *= a + b` has to multiply by the whole sum, so the value is put in parentheses. Lua 5.1
    // has no `//`, so that one becomes a helper call with two arguments.
    if (op == "//") {
      out.add(fmt::format("{}({},", idiv_, read), l);
      out.append(value);
      out.add(")", l);
    } else {
      out.add(fmt::format("{} {} (", read, op), l);
      out.append(value);
      out.add(")", l);
    }
  }

  bool expression_statement(Code& out) {
    Target t;
    if (!suffixed_expression(t)) return false;
    std::string_view op = compound_op(kind());
    if (!op.empty()) {
      std::uint32_t l = line();
      // A call result or a parenthesised expression is no place to store a value.
      if (t.kind == TargetKind::Call || t.kind == TargetKind::Other) return fail("syntax error");
      advance();
      Expr value;
      if (!expression(value)) return false;
      // The target's object and key are evaluated once, before the value.
      if (t.kind == TargetKind::Name) {
        // Reading a plain name twice repeats no work of the script's, so no temporary is needed:
        // `n += 1` becomes `n = n + ( 1 )`.
        std::string target(t.code.text);
        out.append(t.code);
        out.add("=", l);
        combine(out, target, op, value.code, l);
      } else if (t.kind == TargetKind::Field) {
        // `a.b.c += 1` becomes `do local __lx_o = a . b __lx_o.c = __lx_o.c + ( 1 ) end`. The
        // block keeps the temporary away from the statements that follow.
        out.add(fmt::format("do local {} =", object_), t.line);
        out.append(t.code.slice(0, t.split));
        std::string slot = fmt::format("{}.{}", object_, t.field);
        out.add(slot + " =", l);
        combine(out, slot, op, value.code, l);
        out.add("end", prev_line());
      } else {
        // `t[f()] -= 2` stores `t` and the result of `f()` in two locals, so `f` runs once
        // although the slot is both read and written.
        out.add(fmt::format("do local {}, {} =", object_, key_), t.line);
        out.append(t.code.slice(0, t.split));
        out.add(",", t.line);
        out.append(t.code.slice(t.key_begin, t.key_end));
        const std::string slot = fmt::format("{}[{}]", object_, key_);
        out.add(slot + " =", l);
        combine(out, slot, op, value.code, l);
        out.add("end", prev_line());
      }
      return true;
    }
    if (kind() == Tok::Assign || kind() == Tok::Comma) {
      std::vector<Target> targets;
      targets.push_back(std::move(t));
      while (kind() == Tok::Comma) {
        advance();
        Target next;
        if (!suffixed_expression(next)) return false;
        targets.push_back(std::move(next));
      }
      for (const auto& target : targets) {
        if (target.kind == TargetKind::Call || target.kind == TargetKind::Other) return fail("syntax error");
      }
      std::uint32_t assign_line = line();
      if (!skip_expected(Tok::Assign, "=")) return false;
      std::vector<Expr> list;
      if (!expression_list(list)) return false;
      // Only for a plain name: with a field or index as target, the branches would evaluate the
      // target after the condition.
      if (targets.size() == 1 && targets[0].kind == TargetKind::Name && list.size() == 1 && list[0].if_expr) {
        std::string target(targets[0].code.text);
        emit_if_statement(out, *list[0].if_expr, [&](Code& o, Code& v, std::uint32_t l) {
          o.add(target + " =", l);
          o.append(v);
        });
        return true;
      }
      for (std::size_t k = 0; k < targets.size(); ++k) {
        if (k > 0) out.add(",", targets[k].line);
        out.append(std::move(targets[k].code));
      }
      out.add("=", assign_line);
      emit_list(out, list);
      return true;
    }
    // Of all expressions, only a call may stand alone as a statement.
    if (t.kind != TargetKind::Call) return fail("syntax error");
    out.append(std::move(t.code));
    return true;
  }

  // ---- expressions ----

  bool expression_chunk(Code& out) {
    std::uint32_t l = line();
    Expr e;
    if (!expression(e)) return false;
    if (kind() == Tok::Semi) advance();  // `return <text>` may end in one
    if (kind() != Tok::Eof) return fail("'<eof>' expected");
    // Always the expression form, even for a lone if-expression, so the chunk is one `return` with
    // one expression.
    out.add("return", l);
    out.append(std::move(e.code));
    return true;
  }

  // Moves the code out of the list, which is spent afterwards. Each comma goes on the line of the
  // value behind it, so lists spread over several lines keep their shape.
  void emit_list(Code& out, std::vector<Expr>& list) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k > 0) out.add(",", list[k].code.frags.empty() ? prev_line() : list[k].code.frags[0].line);
      out.append(std::move(list[k].code));
    }
  }

  bool expression_list(std::vector<Expr>& list) {
    while (true) {
      Expr e;
      if (!expression(e)) return false;
      list.push_back(std::move(e));
      if (kind() != Tok::Comma) return true;
      advance();
    }
  }

  bool expression(Expr& out) { return subexpression(out, 0); }

  static bool binary_op(Tok k, BinaryOp& op) {
    // Higher numbers bind tighter. `^` and `..` group to the right: in `a .. b .. c` the right
    // side is parsed with limit 4, and 5 > 4 lets it take the second `..`. For `a - b - c` the
    // limit is 6, so the second `-` stays with the outer loop.
    switch (k) {
      case Tok::Plus: case Tok::Minus: op = {6, 6}; return true;
      case Tok::Star: case Tok::Slash: case Tok::SlashSlash: case Tok::Percent: op = {7, 7}; return true;
      case Tok::Caret: op = {10, 9}; return true;
      case Tok::Concat: op = {5, 4}; return true;
      case Tok::Eq: case Tok::Ne: case Tok::Lt: case Tok::Le: case Tok::Gt: case Tok::Ge: op = {3, 3}; return true;
      case Tok::And: op = {2, 2}; return true;
      case Tok::Or: op = {1, 1}; return true;
      default: return false;
    }
  }

  // Parses an operand and then takes in operators for as long as they bind tighter than `limit`; a
  // weaker one is left for the caller, whose left side then includes this result.
  bool subexpression(Expr& out, int limit) {
    Level level(*this);
    if (!level.ok) return too_deep();
    if (kind() == Tok::Not || kind() == Tok::Minus || kind() == Tok::Hash) {
      out.code.add(tok().raw, line());
      advance();
      Expr operand;
      // The 8 lies between the strengths of `^` and `*`: `-x^2` negates the square, since 10 > 8,
      // while in `-a * b` the operand ends before the `*`.
      if (!subexpression(operand, 8)) return false;
      out.code.append(std::move(operand.code));
    } else {
      if (!simple_expression(out)) return false;
    }
    BinaryOp op{};
    while (binary_op(kind(), op) && op.left > limit) {
      // The expression is now more than the if-expression it began with, so writing it as branches
      // would lose the operator.
      out.if_expr.reset();
      Tok k = kind();
      std::uint32_t l = line();
      std::string_view text = tok().raw;
      advance();
      Expr right;
      if (!subexpression(right, op.right)) return false;
      if (k == Tok::SlashSlash) {
        Code combined;
        // The code so far is exactly the left operand, because weaker operators are still waiting
        // further out: `a + b // c` wraps only `b` and `c`, and `a * b // c` wraps `a * b` as the
        // first argument.
        combined.add(idiv_ + "(", out.code.frags.empty() ? l : out.code.frags[0].line);
        combined.append(out.code);
        combined.add(",", l);
        combined.append(std::move(right.code));
        combined.add(")", prev_line());
        out.code = std::move(combined);
      } else {
        out.code.add(text, l);
        out.code.append(std::move(right.code));
      }
    }
    return true;
  }

  bool simple_expression(Expr& out) {
    switch (kind()) {
      case Tok::Number:
      case Tok::LongString:
        // Uses the lexer's respelled `text`, as the raw spelling may be one that Lua 5.1 cannot
        // read, such as `0b101`.
        out.code.add(tok().text, line());
        advance();
        break;
      case Tok::String:
        out.code.add(quote(tok().text), line());
        advance();
        break;
      case Tok::Nil: case Tok::True: case Tok::False: case Tok::Dots:
        out.code.add(tok().raw, line());
        advance();
        break;
      case Tok::InterpSimple:
      case Tok::InterpBegin:
        if (!interpolation(out.code)) return false;
        break;
      case Tok::LBrace:
        if (!table(out.code)) return false;
        break;
      case Tok::Function: {
        std::uint32_t open = line();
        out.code.add("function", line());
        advance();
        if (!function_body(out.code, open)) return false;
        break;
      }
      case Tok::If:
        if (!if_expression(out)) return false;
        break;
      default: {
        Target t;
        if (!suffixed_expression(t)) return false;
        out.code = std::move(t.code);
        break;
      }
    }
    while (kind() == Tok::ColonColon) {  // a cast: only the value is kept
      advance();
      if (!skip_type()) return false;
    }
    return true;
  }

  bool if_expression(Expr& out) {
    auto e = std::make_shared<IfExpr>();
    e->first_token = i_;
    while (true) {
      IfArm arm;
      arm.if_line = line();
      // Steps over `if` the first time and `elseif` on later rounds, both of which lead into the
      // same condition, `then` and value.
      advance();  // if / elseif
      Expr cond;
      if (!expression(cond)) return false;
      arm.cond = std::move(cond.code);
      arm.then_line = line();
      if (!skip_expected(Tok::Then, "then")) return false;
      Expr value;
      if (!expression(value)) return false;
      arm.value = std::move(value.code);
      e->arms.push_back(std::move(arm));
      if (kind() == Tok::Elseif) continue;
      // Unlike an if statement, the expression must have an `else`, since it has to produce a
      // value on every path.
      if (kind() != Tok::Else) return fail("'else' expected when parsing if then else expression");
      break;
    }
    e->else_line = line();
    advance();
    Expr value;
    if (!expression(value)) return false;
    e->else_value = std::move(value.code);
    e->end_line = prev_line();
    e->last_token = i_;
    // In any position: ((c1) and {(a)} or (c2) and {(b)} or {(d)})[1], which
    // keeps the order of evaluation and the short circuits of the branches.
    Code& c = out.code;
    // Each value is boxed in a table so that nil or false still counts as true for `and` and `or`.
    // With `c` true, `if c then nil else 1` picks `{(nil)}`, whose first item is nil, and never
    // gets to the 1. The parts are copied, since `emit_if_statement` may still need them.
    c.add("((", e->arms[0].if_line);
    for (std::size_t k = 0; k < e->arms.size(); ++k) {
      auto& arm = e->arms[k];
      if (k > 0) c.add("or (", arm.if_line);
      c.append(arm.cond);
      c.add(") and {(", arm.then_line);
      c.append(arm.value);
      c.add(")}", prev_line_of(arm.value, arm.then_line));
    }
    c.add("or {(", e->else_line);
    c.append(e->else_value);
    c.add(")})[1]", e->end_line);
    out.if_expr = std::move(e);
    return true;
  }

  static std::uint32_t prev_line_of(const Code& c, std::uint32_t fallback) {
    return c.frags.empty() ? fallback : c.frags.back().line;
  }

  bool interpolation(Code& out) {
    std::uint32_t l = line();
    if (kind() == Tok::InterpSimple) {
      // With no expression inside, the backtick string is an ordinary string literal.
      out.add(quote(tok().text), l);
      advance();
      return true;
    }
    // The parentheses make the whole chain one operand for whatever surrounds it. `a{x}b` in
    // backticks becomes `("a" .. __lx_tostring( x ) .."b")`.
    std::string open = "(";
    open += quote(tok().text);
    out.add(open, l);
    advance();
    while (true) {
      Expr e;
      std::uint32_t el = line();
      if (!expression(e)) return false;
      // Wrapping the expression in a call also keeps its own operators, such as `or` or a
      // comparison, from mixing with the `..` on either side.
      out.add(".. " + tostring_ + "(", el);
      out.append(std::move(e.code));
      out.add(")", prev_line());
      if (kind() == Tok::InterpMid) {
        std::string piece = "..";
        piece += quote(tok().text);
        out.add(piece, line());
        advance();
        continue;
      }
      if (kind() == Tok::InterpEnd) {
        std::string piece = "..";
        piece += quote(tok().text);
        piece += ')';
        out.add(piece, line());
        advance();
        return true;
      }
      return fail("'}' expected after interpolated expression");
    }
  }

  bool table(Code& out) {
    Level level(*this);
    if (!level.ok) return too_deep();
    std::uint32_t open = line();
    out.add("{", line());
    advance();
    while (kind() != Tok::RBrace) {
      if (kind() == Tok::LBracket) {
        out.add("[", line());
        advance();
        Expr key;
        if (!expression(key)) return false;
        out.append(std::move(key.code));
        if (!expect(out, Tok::RBracket, "]")) return false;
        if (!expect(out, Tok::Assign, "=")) return false;
      } else if (kind() == Tok::Name && ahead().kind == Tok::Assign) {
        out.add(tok().raw, line());
        advance();
        out.add("=", line());
        advance();
      }
      Expr value;
      if (!expression(value)) return false;
      out.append(std::move(value.code));
      // A `;` is written as a comma. A separator before the closing brace is fine, because the
      // loop condition then ends the list.
      if (kind() == Tok::Comma || kind() == Tok::Semi) {
        out.add(",", line());
        advance();
      } else {
        break;
      }
    }
    return expect_match(out, Tok::RBrace, "}", "{", open);
  }

  bool call_arguments(Code& out) {
    // Lua lets a single string or table constructor stand as the argument without parentheses, and
    // the output keeps that form.
    switch (kind()) {
      case Tok::String:
        out.add(quote(tok().text), line());
        advance();
        return true;
      case Tok::LongString:
        out.add(tok().text, line());
        advance();
        return true;
      case Tok::LBrace:
        return table(out);
      case Tok::LParen: {
        std::uint32_t open = line();
        out.add("(", line());
        advance();
        if (kind() != Tok::RParen) {
          std::vector<Expr> list;
          if (!expression_list(list)) return false;
          emit_list(out, list);
        }
        return expect_match(out, Tok::RParen, ")", "(", open);
      }
      default:
        return fail("function arguments expected");
    }
  }

  bool suffixed_expression(Target& t) {
    Level level(*this);
    if (!level.ok) return too_deep();
    t.line = line();
    if (kind() == Tok::Name) {
      t.code.add(tok().raw, line());
      t.kind = TargetKind::Name;
      advance();
    } else if (kind() == Tok::LParen) {
      std::uint32_t open = line();
      t.code.add("(", line());
      advance();
      Expr inner;
      if (!expression(inner)) return false;
      t.code.append(std::move(inner.code));
      if (!expect_match(t.code, Tok::RParen, ")", "(", open)) return false;
      // Nothing can be assigned to a parenthesised expression as such, but a later suffix replaces
      // the kind, so `(a).b = 1` is accepted.
      t.kind = TargetKind::Other;
    } else {
      return fail("unexpected symbol");
    }
    while (true) {
      switch (kind()) {
        case Tok::Dot:
          // Overwritten at each field or index, so it ends up at the last one: for `a.b.c` it is
          // 3, and the pieces a . b are the object a compound assignment evaluates once.
          t.split = t.code.size();
          t.code.add(".", line());
          advance();
          if (kind() != Tok::Name) return fail("<name> expected");
          t.field = std::string(tok().raw);
          t.code.add(tok().raw, line());
          advance();
          t.kind = TargetKind::Field;
          break;
        case Tok::LBracket: {
          t.split = t.code.size();
          t.code.add("[", line());
          advance();
          t.key_begin = t.code.size();
          Expr key;
          if (!expression(key)) return false;
          t.code.append(std::move(key.code));
          t.key_end = t.code.size();
          if (!expect(t.code, Tok::RBracket, "]")) return false;
          t.kind = TargetKind::Index;
          break;
        }
        case Tok::Colon:
          t.code.add(":", line());
          advance();
          if (!name(t.code)) return false;
          if (!call_arguments(t.code)) return false;
          t.kind = TargetKind::Call;
          break;
        case Tok::LParen:
        case Tok::String:
        case Tok::LongString:
        case Tok::LBrace:
          if (!call_arguments(t.code)) return false;
          t.kind = TargetKind::Call;
          break;
        default:
          return true;
      }
    }
  }

  // The declaration order matters: `prefix_` is computed from `toks_`, and the names below are
  // built on `prefix_`.
  std::vector<Token> toks_;
  const std::string prefix_;
  const std::string idiv_, tostring_, iter_, object_, key_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::vector<LoopInfo> loops_;
  // Ids of the loops open in the current function, innermost last; empty means that `break` and
  // `continue` are errors here.
  std::vector<std::uint32_t> loop_stack_;
  // The names the last local statement declared.
  std::vector<std::string_view> declared_;
  SyntaxError error_;
};

}  // namespace

std::expected<std::string, SyntaxError> translate(std::string_view source, TranslateMode mode) {
  // The tokens point into `source`, which must stay alive during the call; the returned text owns
  // its bytes. A lexical error is returned before any parsing, even if a syntax error comes
  // earlier in the script.
  auto tokens = tokenize(source);
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens)).run(mode, source.size());
}

}  // namespace tessarin::visuals
