// The parser drives Boost.JSON's tokenizer with a handler that builds our own
// Value directly, so that object key order, number kinds and repeated keys are
// kept exactly as the text gave them.
#include "base/json/parse.hpp"
#include "base/json/parse_commented.hpp"
#include "base/json/parse_rules.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "base/json/builder.hpp"

namespace tessarin::json {
namespace {

namespace bj = boost::json;
using detail::Builder;
using detail::StackLease;

// Line and column (both from 1) reached after `text`'s first `offset`
// bytes, starting from `from`.
std::pair<std::size_t, std::size_t> position(std::string_view text, std::size_t offset,
                                             std::pair<std::size_t, std::size_t> from = {1, 1}) {
  auto [line, column] = from;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace detail {

bj::parse_options parse_options(Utf8 text_utf8) {
  bj::parse_options options;
  options.max_depth = max_depth;
  options.allow_invalid_utf8 = text_utf8 == Utf8::checked;
  return options;
}

std::optional<double> exact_double(double tokenized, std::string_view s) {
  // The tokenizer's own conversion is not always correctly rounded; the
  // number's text is, read back here with a correctly rounding reader.
  // Out of range, the tokenizer's own value tells overflow (large) from
  // underflow (tiny), which reads as zero.
  double exact = tokenized;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), exact);
  if (err == std::errc::result_out_of_range) {
    exact = std::fabs(tokenized) >= 1.0 ? HUGE_VAL : std::copysign(0.0, s.starts_with('-') ? -1.0 : 1.0);
  } else if (err != std::errc() || end != s.data() + s.size()) {
    exact = tokenized;
  }
  if (!std::isfinite(exact)) return std::nullopt;
  return exact;
}

}  // namespace detail

using detail::parse_options;

Result<Value> parse(std::string_view text) { return parse(text, Utf8::unchecked); }

namespace {

Result<Value> parse_with(std::string_view text, const bj::parse_options& options) {
  StackLease lease;
  bj::basic_parser<Builder> parser(options, (*lease).values, (*lease).keys);
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bj::error::extra_data;
  if (ec) {
    auto [line, column] = position(text, used);
    std::string what = parser.handler().error_text ? parser.handler().error_text : ec.message();
    return fail(fmt::format("{} at line {} column {}", what, line, column));
  }
  return std::move(parser.handler().values.back());
}

}  // namespace

Result<Value> parse(std::string_view text, Utf8 text_utf8) { return parse_with(text, parse_options(text_utf8)); }

Result<Value> parse_commented(std::string_view text) {
  auto options = parse_options();
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  return parse_with(text, options);
}

struct ChunkedParser::Impl {
  std::vector<Value> values;
  std::vector<std::string> keys;
  bj::basic_parser<Builder> parser;
  std::pair<std::size_t, std::size_t> at{1, 1};  // line and column of the next byte
  std::optional<Error> failed;

  Impl() : parser(parse_options(), values, keys) {}

  Error fail_at(bj::error_code ec, std::string_view chunk, std::size_t used) {
    auto [line, column] = position(chunk, used, at);
    std::string what = parser.handler().error_text ? parser.handler().error_text : ec.message();
    failed = Error(fmt::format("{} at line {} column {}", what, line, column));
    return *failed;
  }
};

ChunkedParser::ChunkedParser() : impl_(std::make_unique<Impl>()) {}
ChunkedParser::~ChunkedParser() = default;
ChunkedParser::ChunkedParser(ChunkedParser&&) noexcept = default;
ChunkedParser& ChunkedParser::operator=(ChunkedParser&&) noexcept = default;

Result<void> ChunkedParser::feed(std::string_view chunk) {
  Impl& p = *impl_;
  if (p.failed) return fail(*p.failed);
  if (chunk.empty()) return {};
  bj::error_code ec;
  std::size_t used = p.parser.done() ? 0 : p.parser.write_some(true, chunk.data(), chunk.size(), ec);
  // Once the value is complete only white space may follow, here or in
  // later pieces.
  if (!ec && p.parser.done()) {
    while (used < chunk.size() && is_json_space(chunk[used])) ++used;
    if (used != chunk.size()) ec = bj::error::extra_data;
  }
  if (ec) return fail(p.fail_at(ec, chunk, used));
  p.at = position(chunk, chunk.size(), p.at);
  return {};
}

Result<Value> ChunkedParser::finish() {
  Impl& p = *impl_;
  if (p.failed) return fail(*p.failed);
  bj::error_code ec;
  if (!p.parser.done()) p.parser.write_some(false, nullptr, 0, ec);
  if (ec) return fail(p.fail_at(ec, {}, 0));
  return std::move(p.parser.handler().values.back());
}

}  // namespace tessarin::json
