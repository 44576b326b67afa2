#include "engine/error/engine_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace tessarin::engine {

std::string DocError::text() const {
  switch (kind) {
    case Kind::Crdt: return "crdt: " + detail;
    case Kind::Schema: return "schema: " + detail;
    case Kind::Json: return "json: " + detail;
  }
  return detail;
}

std::string JournalError::text() const {
  return (kind == Kind::Io ? "io: " : "json: ") + detail;
}

IoError IoError::from_errno(int errnum) {
  auto e = Error::os(errnum);
  return IoError{e.message(), e.code()};
}

IoError IoError::from(const Error& error) { return IoError{error.message(), error.code()}; }

std::string_view EngineError::variant_name() const {
  static constexpr std::string_view names[] = {"Token", "Doc", "Journal", "Store", "Harness", "Io", "Other"};
  return names[v_.index()];
}

std::string EngineError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Token>) return e.text();
        else if constexpr (std::is_same_v<T, Doc>) return "doc: " + e.text();
        else if constexpr (std::is_same_v<T, Journal>) return "journal: " + e.text();
        else if constexpr (std::is_same_v<T, Store>) return "store: " + e.text();
        else if constexpr (std::is_same_v<T, Harness>) return "harness: " + e.text();
        else if constexpr (std::is_same_v<T, Io>) return "io: " + e.message;
        else return e.message;
      },
      v_);
}

std::vector<std::string> EngineError::causes() const {
  return std::visit(
      [](const auto& e) -> std::vector<std::string> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Token> || std::is_same_v<T, Other>) return {};
        else if constexpr (std::is_same_v<T, Io>) return {e.message};
        else if constexpr (std::is_same_v<T, Harness>) return {e.text()};
        else {
          // The wrapped error, then the error it wraps in turn.
          std::vector<std::string> out{e.text()};
          if constexpr (!std::is_same_v<T, Doc>) out.push_back(e.detail);
          else if (e.kind != DocError::Kind::Schema) out.push_back(e.detail);
          return out;
        }
      },
      v_);
}

std::string EngineError::debug() const {
  return fmt::format("{}(\"{}\")", variant_name(), std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) return e.message;
        else if constexpr (std::is_same_v<T, Other>) return e.message;
        else return e.text();
      },
      v_));
}

Error EngineError::to_error() const {
  std::error_code code;
  if (auto* io = std::get_if<Io>(&v_)) code = io->code;
  Error out(text(), code);
  for (auto& cause : causes()) out = std::move(out).caused_by(Error(cause));
  return out;
}

std::unexpected<Error> fail_io(int errnum) { return fail(EngineError(IoError::from_errno(errnum))); }

std::unexpected<Error> fail_io(const Error& os_error) {
  const std::error_code code = os_error.code();
  return fail_io(code ? code.value() : EIO);
}

}  // namespace tessarin::engine
