// Error values: a message with a chain of causes and a kind, carried in
// std::expected.
//
// An Error is a plain value (copyable, thread-safe to read). The chain is kept
// outermost first: `context` wraps an error in a new message, pushing the old
// message down to become the first cause, so the top of the program can print
// what failed followed by why. The kind says what sort of failure it is, for
// callers that branch on it; the named constructors (`Error::io`,
// `Error::store`, ...) give each kind the text the engine shows for it, the
// failing area first ("io: ...", "store: ...").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessarin {

enum class ErrorKind : std::uint8_t {
  General,      // nothing finer is known
  Io,           // the operating system failed a file, folder, process or socket step
  Json,         // a JSON value that does not read or cannot be built
  Crdt,         // the document library refused or failed
  Schema,       // a document without the expected shape
  Doc,          // a step on a chat or registry document
  Store,        // the document store
  Sqlite,       // SQLite itself
  Journal,      // a chat's run journal
  Harness,      // an agent adapter
  Git,          // git refused or failed
  Transport,    // a connection could not be made or was lost
  Protocol,     // the other side broke the protocol
  Refused,      // the other side refused the request
  Auth,         // signed out, or not allowed
  Unavailable,  // temporarily unavailable: worth trying again later
  ShutDown,     // the service is shut down
  BadParams,    // the caller's request itself does not hold (an RPC caller reads "bad params: ...")
  Capability,   // a refusal named by a code the caller branches on ("capability error: ...")
};

// "general", "io", "json", ..., "shut_down": one word, for log fields.
std::string_view kind_name(ErrorKind kind) noexcept;

class Error {
public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}
  Error(ErrorKind kind, std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code), kind_(kind) {}

  // An operating-system error (of the Io kind), printed the way the system
  // prints errno values: "No such file or directory (os error 2)".
  static Error os(int errnum);
  // The same for the current errno.
  static Error last_os();

  // The area constructors. Those taking a text make a one-line error with no
  // causes; those taking an Error put "<area>: " before its message and keep
  // its message and causes below as the chain, and its code.
  //
  // "io: " and the system's text of `errnum` / `code` ("io: No such file or
  // directory (os error 2)"), keeping the code.
  static Error io(int errnum);
  static Error io(std::error_code code);
  // "io: " and `text`, with `code`.
  static Error io(std::string text, std::error_code code);
  static Error io(const Error& inner);
  static Error json(const Error& inner);
  static Error crdt(const Error& inner);
  // "schema: " and `text`.
  static Error schema(std::string text);
  static Error doc(std::string text);
  static Error doc(const Error& inner);
  static Error store(std::string text);
  static Error store(const Error& inner);
  static Error sqlite(const Error& inner);
  static Error journal(const Error& inner);
  static Error harness(const Error& inner);
  // "git: " and what git said.
  static Error git(std::string text);
  // The caller's mistake, in the caller's words ("harness is required"):
  // no area before it, the reply adds its own.
  static Error bad_params(std::string text);
  // A refusal under its code ("pull_requests.rate_limited").
  static Error capability(std::string code);

  const std::string& message() const noexcept { return message_; }
  // Outermost first; empty when the error has no causes.
  std::span<const std::string> causes() const noexcept { return causes_; }
  // The operating-system code this error (or its innermost cause) came from,
  // empty when it did not come from the operating system.
  std::error_code code() const noexcept { return code_; }
  // The kind it was made with; `context` keeps it, and an error of the
  // general kind takes the kind of what `caused_by` appends.
  ErrorKind kind() const noexcept { return kind_; }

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
  ErrorKind kind_ = ErrorKind::General;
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
