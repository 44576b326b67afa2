// The live preview of the app an agent drives through the desktop tool: a
// worker thread takes a screenshot of the app's window about once a second,
// for a few seconds after each desktop request, and publishes a changed
// picture as the status frame (kind app) while the same agent still owns
// computer use and the status still shows that app.
//
// Safe for concurrent use; at most one worker thread at a time. The slot
// lock is held only to decide and copy, never across a tool run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/computer_use/computer_use_replies.hpp"
#include "base/runtime/watch.hpp"
#include "engine/computer_use/desktop_tool.hpp"

namespace tessarin::engine::computer_use {

struct PreviewTarget {
  std::string agent;
  std::string app;
  std::optional<std::string> bundle_id;
  std::int64_t pid = 0;
  std::optional<std::string> window_id;
  friend bool operator==(const PreviewTarget&, const PreviewTarget&) = default;
};

class DesktopPreview {
public:
  // Preview frame ids start at 2^52, so they never meet the operations' ids.
  static constexpr std::uint64_t first_frame_id = std::uint64_t{1} << 52;

  DesktopPreview(rt::WatchSender<api::ComputerUseStatus> status, std::optional<DesktopToolLocation> tool);
  DesktopPreview(const DesktopPreview&) = delete;
  DesktopPreview& operator=(const DesktopPreview&) = delete;
  ~DesktopPreview();

  // Shows `target` for `duration`: the status' app becomes it (its frame
  // cleared when the app changes); unless stopped, the worker captures at
  // once and then once a second until the deadline.
  void show(PreviewTarget target, std::chrono::nanoseconds duration);
  // Moves the deadline of the current target on and captures at once.
  void keep_alive(std::chrono::nanoseconds duration);
  bool has_target();
  // Computer use turned off: nothing more is shown; waits for the worker.
  void stop();
  // Computer use turned on again: the next `show` starts a worker.
  void resume() { stopped_ = false; }

private:
  void run();
  // One capture of the target, as PNG bytes; nothing when it fails.
  std::optional<std::string> capture(const PreviewTarget& target);

  rt::WatchSender<api::ComputerUseStatus> status_;
  std::optional<DesktopToolLocation> tool_;
  std::atomic<std::uint64_t> next_frame_id_{first_frame_id};
  std::atomic<bool> stopped_{true};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<PreviewTarget> target_;
  std::optional<std::chrono::steady_clock::time_point> next_capture_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool capture_now_ = false;
  bool worker_running_ = false;
  std::thread worker_;
  std::mutex join_mutex_;
};

}  // namespace tessarin::engine::computer_use
