// EngineError: the engine-wide error. It wraps the errors of the engine's
// building blocks and puts the failing area first in its text ("store: ...",
// "io: ..."), so that a user reading the top-level report knows where to look.
//
// Plain values; copyable and safe to read from any thread. `to_error()`
// turns one into the tessarin::Error that results carry: its message is the
// display text, its causes the chain of held errors.
#pragma once

#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "harness/adapter/harness_error.hpp"
#include "rpc/error.hpp"
#include "sync/store/store_error.hpp"

namespace tessarin::engine {

// The account's access token could not be had (the RPC layer's error, which
// the device room reports too).
using AccessTokenError = rpc::AccessTokenError;

// Errors of the chat and registry documents.
struct DocError {
  enum class Kind { Crdt, Schema, Json };
  Kind kind;
  std::string detail;
  std::string text() const;  // "crdt: ...", "schema: ...", "json: ..."
};

// Errors of the run journal.
struct JournalError {
  enum class Kind { Io, Json };
  Kind kind;
  std::string detail;
  std::string text() const;  // "io: ...", "json: ..."
};

// Errors of the document store.
using StoreError = sync::StoreError;

// Errors of the agent adapters; their own texts.
using HarnessError = harness::HarnessError;

// A system input/output error: the system's text and its code.
struct IoError {
  std::string message;
  std::error_code code;
  static IoError from_errno(int errnum);
  static IoError from(const Error& error);  // keeps the message and code
};

class EngineError {
public:
  using Token = AccessTokenError;
  using Doc = DocError;
  using Journal = JournalError;
  using Store = StoreError;
  using Harness = HarnessError;
  using Io = IoError;
  struct Other {
    std::string message;
  };
  using Variant = std::variant<Token, Doc, Journal, Store, Harness, Io, Other>;

  EngineError(Token e) : v_(std::move(e)) {}
  EngineError(Doc e) : v_(std::move(e)) {}
  EngineError(Journal e) : v_(std::move(e)) {}
  EngineError(Store e) : v_(std::move(e)) {}
  EngineError(Harness e) : v_(std::move(e)) {}
  EngineError(Io e) : v_(std::move(e)) {}
  EngineError(Other e) : v_(std::move(e)) {}
  static EngineError other(std::string message) { return EngineError(Other{std::move(message)}); }

  const Variant& variant() const noexcept { return v_; }
  // "Token", "Doc", "Journal", "Store", "Harness", "Io" or "Other".
  std::string_view variant_name() const;
  // The display text: the failing area first.
  std::string text() const;
  // The chain of causes, outermost first (empty for Token and Other).
  std::vector<std::string> causes() const;
  // Debug form: the variant's name and the held value in parentheses.
  std::string debug() const;

  Error to_error() const;

private:
  Variant v_;
};

using tessarin::fail;

// Shorthand for failing a Result with an engine error.
inline std::unexpected<Error> fail(const EngineError& e) { return std::unexpected(e.to_error()); }
// An I/O engine error from the current errno, wrapped in a Result failure.
std::unexpected<Error> fail_io(int errnum);
// The same for a failure of a base file helper: its operating-system code, or
// EIO when it carries none (a short write).
std::unexpected<Error> fail_io(const Error& os_error);

}  // namespace tessarin::engine
