#include "engine/startup/engine_mode.hpp"

#include <csignal>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include "base/log/log.hpp"
#include "base/log/setup.hpp"
#include "base/process/allocator_trimmer.hpp"
#include "base/runtime/panic.hpp"
#include "base/runtime/task.hpp"
#include "engine/startup/background_run.hpp"
#include "engine/lifetime/capabilities.hpp"
#include "engine/lifetime/settings.hpp"

namespace tessarin::engine {

namespace {

std::terminate_handler previous_terminate = nullptr;

// A C++ failure that ends the process (an uncaught exception on a plain
// thread) goes into the engine's log before the standard report runs.
[[noreturn]] void log_then_terminate() {
  rt::report_panic(std::current_exception(), std::source_location::current());
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

Result<void> run_engine_mode() {
  auto env = Environment::from_process();
  auto data_dir = data_dir_from(env);
  if (!data_dir) return std::unexpected(data_dir.error());
  log::init_logging(log::LoggingOptions{true, "engine", false, *data_dir}, env);
  previous_terminate = std::set_terminate(log_then_terminate);
  process::start_allocator_trimmer();

  auto settings = read_engine_settings(env);
  if (!settings) return std::unexpected(settings.error());
  set_desktop_notifications_enabled(true);
  // TESSARIN_APP names the desktop application's bundle; on Linux neither
  // its identifier nor the notification click link is used.

  // One worker thread. The engine's tasks wait on sockets, pipes and the
  // blocking pool (where everything slow or blocking runs), not on the
  // processor; with more workers, each handler that leaves work queued
  // wakes a sleeping one to take the reactor, so a call or a streamed line
  // paid a thread wake-up or more at every hop (a paired device's call, an
  // upload chunk, a routed call cost a half to twice as much again).
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
  auto result = rt::block_on(runtime, run_background_engine(std::move(*settings), BackgroundOptions{.env = env}));
  runtime.shutdown();
  return result;
}

}  // namespace tessarin::engine
