// Reporting an exception that escaped a task: the "application panic" event.
//
// A task that ends with an exception is a bug, not a failure value; the
// runtime logs it once, at ERROR under the target "tessarin_app", with the
// fields `panic` and `backtrace`, and hands the joiner an Error. Safe to
// call from any thread; keeps no state.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>

namespace tessarin::rt {

// The exception's text when it carries one: what() of a std::exception, or a
// thrown string; nullopt for any other payload.
std::optional<std::string> exception_message(std::exception_ptr e);
// exception_message, or "unknown exception".
std::string exception_text(std::exception_ptr e);

struct PanicReport {
  // "panicked at FILE:LINE:COLUMN", then ":\n" and the message when the
  // payload is text. C++ exceptions do not record where they were thrown,
  // so the location is where the task was spawned.
  std::string panic;
  // The stack where the panic was caught, one frame per line.
  std::string backtrace;
};

PanicReport describe_panic(std::exception_ptr e, std::source_location where);

// Logs describe_panic() as the "application panic" event.
void report_panic(std::exception_ptr e, std::source_location where);

}  // namespace tessarin::rt
