// The one error of design pages and HTML pages, with the texts the user or
// the agent reads, and the Error a handler fails with: `Invalid` of the
// BadParams kind (the caller reads "bad params: "), every other kind a plain
// message.
//
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/error.hpp"

namespace tessarin::engine::design {

namespace error {
struct NoSurface {};
struct Timeout {};
struct Render {
  std::string message;
};
struct Invalid {
  std::string message;
};
struct NotFound {
  std::string message;
};
struct TooLarge {
  std::string path;
  std::uint64_t limit_mib = 0;
};
struct Io {
  std::string message;
};
}  // namespace error

struct DesignError : std::variant<error::NoSurface, error::Timeout, error::Render, error::Invalid, error::NotFound,
                                  error::TooLarge, error::Io> {
  using variant::variant;
  std::string text() const;
  bool is_invalid() const { return std::holds_alternative<error::Invalid>(*this); }
};

template <class T>
using DesignResult = std::expected<T, DesignError>;

inline std::unexpected<DesignError> invalid(std::string message) {
  return std::unexpected(DesignError(error::Invalid{std::move(message)}));
}
inline std::unexpected<DesignError> not_found(std::string message) {
  return std::unexpected(DesignError(error::NotFound{std::move(message)}));
}
inline std::unexpected<DesignError> io_error(std::string message) {
  return std::unexpected(DesignError(error::Io{std::move(message)}));
}
inline std::unexpected<DesignError> too_large(std::string path, std::uint64_t limit_mib) {
  return std::unexpected(DesignError(error::TooLarge{std::move(path), limit_mib}));
}

Error to_error(const DesignError& e);

}  // namespace tessarin::engine::design
