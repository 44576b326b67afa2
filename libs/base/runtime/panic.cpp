/*
 * Turns a caught exception into log text by rethrowing it to learn its type, then joins that text
 * with a source location and a stack dump into one error event.
 */
#include "base/runtime/panic.hpp"

#include <sstream>

// Frames with function, file and line where GCC's libbacktrace is at hand
// (linked for GCC builds); bare addresses otherwise.
#if defined(__GNUC__) && !defined(__clang__) && __has_include(<backtrace.h>)
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"

namespace tessarin::rt {

constexpr std::string_view log_target = "tessarin_app";

std::optional<std::string> exception_message(std::exception_ptr e) {
  // Rethrowing a null exception_ptr is undefined, so it leaves here.
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A thrown null pointer counts as empty text, since std::string cannot be built from null;
    // describe_panic then ends in ":\n".
    return std::string(s ? s : "");
  } catch (...) {
    return std::nullopt;
  }
}

std::string exception_text(std::exception_ptr e) {
  return exception_message(e).value_or("unknown exception");
}

PanicReport describe_panic(std::exception_ptr e, std::source_location where) {
  PanicReport report;
  report.panic = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (auto message = exception_message(e)) report.panic += ":\n" + *message;
  std::ostringstream frames;
  // Captures the calling thread's stack at this point, so call it where the exception was caught.
  frames << boost::stacktrace::stacktrace();
  report.backtrace = frames.str();
  return report;
}

void report_panic(std::exception_ptr e, std::source_location where) {
  // Tested first so that a disabled level skips the costly stack walk.
  if (!log::enabled(log::Level::error, "tessarin_app")) return;
  auto report = describe_panic(e, where);
  LOG_ERROR(log_target, "application panic", {"panic", report.panic},
            {"backtrace", report.backtrace});
}

}  // namespace tessarin::rt
