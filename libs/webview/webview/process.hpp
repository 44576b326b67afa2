// What both programs do around their pages: the process set-up before GTK,
// the watch on the command pipe, and the frame timer.
#pragma once

#include <cstdint>
#include <functional>

#include <glib.h>

#include "webview/command_reader.hpp"
#include "webview/members.hpp"

namespace tessarin::webview {

// Ignores SIGPIPE (a write to a gone parent fails instead of killing us),
// sets the creation mask to 077 and renders at one window pixel per frame
// pixel (the device scale is applied as zoom).
void prepare_process();

inline constexpr guint frame_interval_ms = 16;

// Reads descriptor 0 on the main loop: one read of at most 64 KiB per
// wakeup, then every complete record is parsed and handed on; text that is
// not a JSON object is skipped.
class CommandPipe {
public:
  struct Handlers {
    std::function<void(const Command&)> command;
    std::function<void()> end_of_input;  // also a read error
    std::function<void()> over_limit;
  };
  CommandPipe(std::uint32_t limit, Handlers handlers, int fd = 0);
  ~CommandPipe();
  CommandPipe(const CommandPipe&) = delete;
  CommandPipe& operator=(const CommandPipe&) = delete;

private:
  static gboolean readable(gint fd, GIOCondition condition, gpointer self);

  int fd_;
  CommandReader reader_;
  Handlers handlers_;
  guint watch_ = 0;
};

// Runs `tick` every 16 ms until the main loop ends.
class FrameTimer {
public:
  explicit FrameTimer(std::function<void()> tick);
  ~FrameTimer();
  FrameTimer(const FrameTimer&) = delete;
  FrameTimer& operator=(const FrameTimer&) = delete;

private:
  static gboolean fire(gpointer self);
  std::function<void()> tick_;
  guint source_ = 0;
};

}  // namespace tessarin::webview
