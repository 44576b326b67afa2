/*
 * Builds error values and prints them. Area constructors put a prefix before a text, or wrap
 * another error so that its message stands both in the new message and as the first cause.
 * Wrapping from outside inserts at the front of the cause list and appending goes to its end,
 * which keeps the list outermost first. The two printers rely on that order, one giving the chain
 * with a separator and the other a report of several lines.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessarin {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::General: return "general";
    case ErrorKind::Io: return "io";
    case ErrorKind::Json: return "json";
    case ErrorKind::Crdt: return "crdt";
    case ErrorKind::Schema: return "schema";
    case ErrorKind::Doc: return "doc";
    case ErrorKind::Store: return "store";
    case ErrorKind::Sqlite: return "sqlite";
    case ErrorKind::Journal: return "journal";
    case ErrorKind::Harness: return "harness";
    case ErrorKind::Git: return "git";
    case ErrorKind::Transport: return "transport";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Auth: return "auth";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::ShutDown: return "shut_down";
    case ErrorKind::BadParams: return "bad_params";
    case ErrorKind::Capability: return "capability";
  }
  // Reached only by a value outside the enumerators; with no default case, the compiler can warn
  // when a new kind lacks its word.
  return "general";
}

Error Error::os(int errnum) {
  std::error_code code(errnum, std::generic_category());
  return Error(ErrorKind::Io, fmt::format("{} (os error {})", code.message(), errnum), code);
}

// Later calls may overwrite errno, so this has to run straight after the failed one.
Error Error::last_os() { return os(errno); }

namespace {

// "<area>: " and `inner`'s message, its message and causes kept below.
Error wrapped(ErrorKind kind, std::string_view area, const Error& inner) {
  // For an inner error "disk full" with the cause "quota", the area "store" gives the message
  // "store: disk full" and the causes "disk full" and "quota".
  return Error(kind, fmt::format("{}: {}", area, inner.message())).caused_by(inner);
}

}  // namespace

Error Error::io(int errnum) { return io(std::error_code(errnum, std::generic_category())); }

Error Error::io(std::error_code code) { return io(os(code.value()).message(), code); }

Error Error::io(std::string text, std::error_code code) { return Error(ErrorKind::Io, "io: " + text, code); }

Error Error::io(const Error& inner) { return wrapped(ErrorKind::Io, "io", inner); }

Error Error::json(const Error& inner) { return wrapped(ErrorKind::Json, "json", inner); }

Error Error::crdt(const Error& inner) { return wrapped(ErrorKind::Crdt, "crdt", inner); }

Error Error::schema(std::string text) { return Error(ErrorKind::Schema, "schema: " + text); }

Error Error::doc(std::string text) { return Error(ErrorKind::Doc, "doc: " + text); }

Error Error::doc(const Error& inner) { return wrapped(ErrorKind::Doc, "doc", inner); }

Error Error::store(std::string text) { return Error(ErrorKind::Store, "store: " + text); }

Error Error::store(const Error& inner) { return wrapped(ErrorKind::Store, "store", inner); }

Error Error::sqlite(const Error& inner) { return wrapped(ErrorKind::Sqlite, "sqlite", inner); }

Error Error::journal(const Error& inner) { return wrapped(ErrorKind::Journal, "journal", inner); }

Error Error::harness(const Error& inner) { return wrapped(ErrorKind::Harness, "harness", inner); }

Error Error::git(std::string text) { return Error(ErrorKind::Git, "git: " + text); }

Error Error::bad_params(std::string text) { return Error(ErrorKind::BadParams, std::move(text)); }

Error Error::capability(std::string code) { return Error(ErrorKind::Capability, std::move(code)); }

Error Error::context(std::string outer) && {
  // The old message must move into the list before the next line overwrites it; code and kind stay
  // as they were.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

// The copy is a temporary, so this picks the rvalue overload and leaves the original unchanged.
Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::caused_by(const Error& inner) && {
  causes_.push_back(inner.message_);
  causes_.insert(causes_.end(), inner.causes_.begin(), inner.causes_.end());
  // This error's own code wins; the inner one is taken only when there is none (value zero).
  if (!code_) code_ = inner.code_;
  if (kind_ == ErrorKind::General) kind_ = inner.kind_;
  return std::move(*this);
}

std::string Error::chain_text(std::string_view separator) const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += separator;
    text += cause;
  }
  return text;
}

namespace {

// Writes `message`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view message, std::size_t indent) {
  std::size_t start = 0;
  for (;;) {
    auto end = message.find('\n', start);
    // On the last line `end` is npos, which as a count takes the rest. With an indent of 4, a
    // second line "b" comes out after four spaces.
    out.append(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), 0);
  out.push_back('\n');
  auto causes = error.causes();
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
      out += "    ";
      append_indented(out, causes.front(), 4);
      out.push_back('\n');
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        // The number field, colon and space take 7 columns ("    0: "), matching the indent of 7
        // below, so further lines of a cause align under its first.
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes[i], 7);
        out.push_back('\n');
      }
    }
  }
  return out;
}

}  // namespace tessarin
