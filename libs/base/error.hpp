// Error values: a message with a chain of causes, carried in std::expected.
//
// An Error is a plain value (copyable, thread-safe to read). The chain is kept
// outermost first: `context` wraps an error in a new message, pushing the old
// message down to become the first cause, so the top of the program can print
// what failed followed by why.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessarin {

class Error {
public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // An operating-system error, printed the way the system prints errno
  // values: "No such file or directory (os error 2)".
  static Error os(int errnum);
  // The same for the current errno.
  static Error last_os();

  const std::string& message() const noexcept { return message_; }
  // Outermost first; empty when the error has no causes.
  std::span<const std::string> causes() const noexcept { return causes_; }
  // The operating-system code this error (or its innermost cause) came from,
  // empty when it did not come from the operating system.
  std::error_code code() const noexcept { return code_; }

  // Wraps this error: `outer` becomes the message, the old message the first
  // cause.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;
  // Appends `inner` (its message, then its causes) below this error's causes.
  Error caused_by(const Error& inner) &&;

  // The message and every cause joined by `separator`, for log fields and
  // one-line error texts.
  std::string chain_text(std::string_view separator = ": ") const;

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::string message_;
  std::vector<std::string> causes_;
  std::error_code code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The report printed when an error reaches the top of the program: "Error: "
// and the message, then "Caused by:" and the causes (one cause indented by
// four spaces; several numbered from 0 in a five-character field), ending with
// a line feed.
std::string error_report(const Error& error);

}  // namespace tessarin
