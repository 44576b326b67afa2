#include "webview/process.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarin::webview {

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  g_setenv("GDK_SCALE", "1", TRUE);
  g_setenv("GDK_DPI_SCALE", "1", TRUE);
}

CommandPipe::CommandPipe(std::uint32_t limit, Handlers handlers, int fd)
    : fd_(fd), reader_(limit), handlers_(std::move(handlers)) {
  watch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), &CommandPipe::readable, this);
}

CommandPipe::~CommandPipe() {
  if (watch_ != 0) g_source_remove(watch_);
}

gboolean CommandPipe::readable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<CommandPipe*>(data);
  std::string buffer(command_read_size, '\0');
  ssize_t n;
  do {
    n = ::read(self->fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    self->watch_ = 0;
    if (self->handlers_.end_of_input) self->handlers_.end_of_input();
    return G_SOURCE_REMOVE;
  }
  buffer.resize(static_cast<std::size_t>(n));
  const bool within = self->reader_.feed(buffer, [self](std::string_view record) {
    if (auto command = Command::parse(record)) self->handlers_.command(command);
  });
  if (!within) {
    self->watch_ = 0;
    if (self->handlers_.over_limit) self->handlers_.over_limit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

FrameTimer::FrameTimer(std::function<void()> tick) : tick_(std::move(tick)) {
  source_ = g_timeout_add(frame_interval_ms, &FrameTimer::fire, this);
}

FrameTimer::~FrameTimer() {
  if (source_ != 0) g_source_remove(source_);
}

gboolean FrameTimer::fire(gpointer data) {
  static_cast<FrameTimer*>(data)->tick_();
  return G_SOURCE_CONTINUE;
}

}  // namespace tessarin::webview
