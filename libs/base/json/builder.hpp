// The handler that builds a Value from Boost.JSON's tokens, and the
// per-thread stacks it builds on: for parse() and for the direct reading of
// a record's Value fields. Internal to this library.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/basic_parser.hpp>

#include "base/bytes/huge_pages.hpp"
#include "base/json/parse_rules.hpp"
#include "base/json/value.hpp"

namespace tessarin::json::detail {

namespace bj = boost::json;

// Objects at most this large find repeated keys by scanning; larger ones use
// a hash index so that parsing stays linear.
constexpr std::size_t scan_limit = 16;

// A string value's own copy; a large one (an image in Base64) in memory
// advised for huge pages before the copy touches it.
// (GCC 12's resize_and_overwrite may hand its operation more room than was
// asked for, so the size given is the one used.)
inline std::string copy_of(bj::string_view s) {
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

}  // namespace tessarin::json::detail
