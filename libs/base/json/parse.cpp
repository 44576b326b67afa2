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

#include "base/bytes/huge_pages.hpp"

namespace tessarin::json {
namespace {

namespace bj = boost::json;

// Objects at most this large find repeated keys by scanning; larger ones use
// a hash index so that parsing stays linear.
constexpr std::size_t scan_limit = 16;

// A string value's own copy; a large one (an image in Base64) in memory
// advised for huge pages before the copy touches it.
// (GCC 12's resize_and_overwrite may hand its operation more room than was
// asked for, so the size given is the one used.)
std::string copy_of(bj::string_view s) {
  std::string out;
  const std::size_t size = s.size();
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    bytes::prefer_huge_pages(p, size);
    std::memcpy(p, s.data(), size);
    return size;
  });
  return out;
}

struct Builder {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // The stacks live on between parses of one thread so that parsing small
  // texts does not grow them anew each time.
  std::vector<Value>& values;
  std::vector<std::string>& keys;
  std::string part;         // a string or key split by the tokenizer (escapes)
  std::string number_part;  // a number split between pieces of the text
  std::string number_text;  // the last split number, whole
  const char* error_text = nullptr;

  Builder(std::vector<Value>& v, std::vector<std::string>& k) : values(v), keys(k) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }

  bool on_array_end(std::size_t n, bj::error_code&) {
    Array array;
    array.reserve(n);
    auto first = values.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != values.end(); ++it) array.push_back(std::move(*it));
    values.erase(first, values.end());
    values.emplace_back(std::move(array));
    return true;
  }

  bool on_object_end(std::size_t n, bj::error_code&) {
    Object object;
    object.entries.reserve(n);
    auto first_value = values.end() - static_cast<std::ptrdiff_t>(n);
    auto first_key = keys.end() - static_cast<std::ptrdiff_t>(n);
    std::optional<std::unordered_map<std::string_view, std::uint32_t>> index;
    if (n > scan_limit) index.emplace().reserve(n);
    std::uint64_t seen_bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::string& key = first_key[static_cast<std::ptrdiff_t>(i)];
      Value& value = first_value[static_cast<std::ptrdiff_t>(i)];
      std::uint32_t found = UINT32_MAX;
      if (n > scan_limit) {
        auto it = index->find(key);
        if (it != index->end()) found = it->second;
      } else {
        // A bit per (length, last byte) pair rules out most keys without a scan.
        const std::uint64_t bit = std::uint64_t{1}
                                  << ((key.size() * 7 + (key.empty() ? 0u : static_cast<unsigned char>(key.back()))) & 63);
        if (seen_bits & bit) {
          for (std::uint32_t j = 0; j < object.entries.size(); ++j)
            if (object.entries[j].key == key) {
              found = j;
              break;
            }
        }
        seen_bits |= bit;
      }
      if (found != UINT32_MAX) {
        Value replaced = std::exchange(object.entries[found].value, std::move(value));
        object.add_repeat({found, static_cast<std::uint32_t>(object.entries.size())}, std::move(replaced));
        continue;
      }
      object.entries.emplace_back(std::move(key), std::move(value));
      if (n > scan_limit)
        index->emplace(object.entries.back().key, static_cast<std::uint32_t>(object.entries.size() - 1));
    }
    keys.erase(first_key, keys.end());
    values.erase(first_value, values.end());
    values.emplace_back(std::move(object));
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (part.empty()) {
      values.emplace_back(copy_of(s));
    } else {
      part.append(s.data(), s.size());
      values.emplace_back(std::move(part));
      part = std::string();
    }
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (part.empty()) {
      keys.emplace_back(s.data(), s.size());
    } else {
      part.append(s.data(), s.size());
      keys.push_back(std::move(part));
      part = std::string();
    }
    return true;
  }
  // A number split between pieces of a text arrives in parts; the checks
  // below need its whole text.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_part.append(s.data(), s.size());
    return true;
  }
  std::string_view whole_number(bj::string_view s) {
    if (number_part.empty()) return {s.data(), s.size()};
    number_part.append(s.data(), s.size());
    number_text = std::move(number_part);
    number_part = std::string();
    return number_text;
  }
  bool on_int64(std::int64_t i, bj::string_view last, bj::error_code&) {
    std::string_view s = whole_number(last);
    // "-0" is written without fraction but is the float -0.0, not the integer 0.
    if (i == 0 && !s.empty() && s[0] == '-') values.emplace_back(-0.0);
    else values.emplace_back(static_cast<long long>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view last, bj::error_code&) {
    whole_number(last);
    values.emplace_back(static_cast<unsigned long long>(u));
    return true;
  }
  bool on_double(double d, bj::string_view last, bj::error_code& ec) {
    auto exact = detail::exact_double(d, whole_number(last));
    if (!exact) {
      error_text = "number out of range";
      ec = bj::error::exponent_overflow;
      return false;
    }
    values.emplace_back(*exact);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    values.emplace_back(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    values.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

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

// Stacks kept for reuse are let go when a large text grew them beyond this.
constexpr std::size_t kept_stack = 1024;

struct Stacks {
  std::vector<Value> values;
  std::vector<std::string> keys;
  bool busy = false;
};

// Hands out the thread's stacks, or fresh ones when they are in use (a
// parse started from inside a parse cannot happen today, but costs nothing
// to allow).
class StackLease {
public:
  StackLease() {
    thread_local Stacks stacks;
    if (!stacks.busy) {
      stacks_ = &stacks;
      stacks.busy = true;
    } else {
      own_ = std::make_unique<Stacks>();
      stacks_ = own_.get();
    }
  }
  ~StackLease() {
    stacks_->values.clear();
    stacks_->keys.clear();
    if (stacks_->values.capacity() > kept_stack) stacks_->values.shrink_to_fit();
    if (stacks_->keys.capacity() > kept_stack) stacks_->keys.shrink_to_fit();
    stacks_->busy = false;
  }
  StackLease(const StackLease&) = delete;
  StackLease& operator=(const StackLease&) = delete;
  Stacks& operator*() { return *stacks_; }

private:
  Stacks* stacks_ = nullptr;
  std::unique_ptr<Stacks> own_;
};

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
