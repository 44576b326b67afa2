// The process-wide logging setup: `init_logging` installs it once, first
// thing in both run modes. Until then events at warn and error go to
// standard error, so code and tests that never set up logging still report
// problems.
//
// `init_logging` must run once, before other threads log; everything else
// here is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/log/log_file.hpp"
#include "base/log/subscriber.hpp"

namespace tessarin::log {

// The environment variable holding the filter directives.
inline constexpr const char* filter_variable = "TESSARIN_LOG";

struct LoggingOptions {
  bool file = false;                // write the log file (engine mode)
  std::string name;                 // "engine" or "mcp": the log file's name
  bool stderr_only = false;         // everything to standard error (bridge mode)
  std::filesystem::path data_dir;   // the folder whose `logs` gets the log file
};

// Installs the logging setup for the process, with the filter and colour
// choice of `env`. A second call is a programming error and ends the process.
void init_logging(const LoggingOptions& options, const env::Environment& env);

// What the setup reads from the environment.
struct LoggingEnvironment {
  std::optional<std::string> filter;    // the filter variable
  std::optional<std::string> no_color;  // NO_COLOR
  static LoggingEnvironment from(const env::Environment& env);
};

// Colour stays on unless NO_COLOR holds non-empty, valid UTF-8 text.
bool colour_wanted(const std::optional<std::string>& no_color);

// Where the console outputs write and how large the log file may grow;
// tests point these elsewhere.
struct OutputTargets {
  int stdout_fd = 1;
  int stderr_fd = 2;
  std::uint64_t file_limit = log_file_limit;
};

// Builds the setup `init_logging` installs, without installing it.
std::unique_ptr<Subscriber> make_subscriber(const LoggingOptions& options, const LoggingEnvironment& env,
                                            const OutputTargets& targets = {});

// Makes `subscriber` the process's setup for good. False, leaving the
// current one in place, when a setup was installed already.
bool install_subscriber(std::unique_ptr<Subscriber> subscriber);

// Whether a setup was installed.
bool logging_initialized() noexcept;

}  // namespace tessarin::log
