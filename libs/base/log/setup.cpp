#include "base/log/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/fs/write_all.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::log {

namespace {

[[noreturn]] void fatal(std::string_view message) {
  std::string line = fmt::format("{}\n", message);
  (void)fs::write_all(2, line);
  std::abort();
}

}  // namespace

LoggingEnvironment LoggingEnvironment::from(const env::Environment& env) {
  return {env.raw(filter_variable), env.raw("NO_COLOR")};
}

bool colour_wanted(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty() || !text::is_valid_utf8(*no_color);
}

std::unique_ptr<Subscriber> make_subscriber(const LoggingOptions& options, const LoggingEnvironment& env,
                                            const OutputTargets& targets) {
  // The filter text only counts when it is valid text; the directive parser
  // accepts nothing but ASCII, so other bytes fall back to the default too.
  std::optional<std::string_view> filter_text;
  if (env.filter) filter_text = *env.filter;
  Filter filter = Filter::from_env(filter_text, options.file ? LogMode::engine : LogMode::bridge);

  std::vector<Output> outputs;
  if (options.stderr_only) {
    outputs.push_back({std::make_shared<FdWriter>(targets.stderr_fd), false, "standard error"});
  } else {
    outputs.push_back({std::make_shared<FdWriter>(targets.stdout_fd), colour_wanted(env.no_color), "standard output"});
    if (options.file) {
      if (auto file = LogFile::open(options.data_dir, options.name, targets.file_limit)) {
        std::string name = file->path().string();
        outputs.push_back({std::shared_ptr<LineWriter>(std::move(file)), false, std::move(name)});
      }
    }
  }
  return std::make_unique<Subscriber>(std::move(filter), std::move(outputs),
                                      [] { return std::chrono::system_clock::now(); }, targets.stderr_fd);
}

void init_logging(const LoggingOptions& options, const env::Environment& env) {
  // Checked before the log file is opened, so that a second call cannot
  // rotate or lock the file the first one writes.
  if (logging_initialized()) fatal("failed to set global default subscriber");
  if (!install_subscriber(make_subscriber(options, LoggingEnvironment::from(env))))
    fatal("failed to set global default subscriber");
}

}  // namespace tessarin::log
