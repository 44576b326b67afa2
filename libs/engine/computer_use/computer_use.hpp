// The process-wide computer-use controller: the user's three switches, the
// gate every operation passes first (on, one call at a time, one owning
// agent), the owner's state (its snapshots' refs, the windows it listed, the
// latest frame), and the status the window watches.
//
// Safe for concurrent use. Operations run on blocking worker threads: an
// operation holds its `CallGuard` (the call lock) from the gate to its
// finishing step; the state lock is never held across a tool run or a
// pause; the status is changed only through its watch channel. The switches
// are atomic flags, read at every checkpoint (gate, pause slices, tool stop
// checks, before publishing).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/computer_use/computer_use_replies.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "engine/computer_use/app_mode.hpp"
#include "engine/computer_use/backend.hpp"
#include "engine/computer_use/computer_use_error.hpp"
#include "engine/computer_use/desktop_tool.hpp"
#include "engine/computer_use/tool_answers.hpp"

namespace tessarin::engine::computer_use {

class DesktopPreview;

// The outcome of a desktop tool or app operation.
struct DesktopToolResult {
  // The app's name, or "Desktop" when the command worked in none.
  std::string app = "Desktop";
  // The tool's answer as compact JSON text.
  std::string tree;
  std::string note;
  std::optional<std::string> app_id;
  std::optional<std::string> window;
  // PNG bytes.
  std::optional<std::string> image;
  std::optional<std::string> action;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size;
  std::optional<bool> window_changed;
};

// The size in a PNG's header, when `bytes` is a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes);

// An image handed to the owner: the screen area it shows and its own size.
struct Frame {
  std::uint64_t id = 0;
  ScreenRect region;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  api::FrameKind kind = api::FrameKind::Screen;
};

struct ScreenPixel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPixel&, const ScreenPixel&) = default;
};

// The owner's state; emptied when another agent takes over and when
// computer use is turned off (except `frame_counter`, which only grows).
struct ComputerUseState {
  SnapshotRefs snapshots;
  WindowTable window_apps;
  std::optional<std::string> owner;
  rt::Instant owner_seen{};
  std::optional<Frame> latest_frame;
  std::uint64_t frame_counter = 0;
  // The screen point of the last click that changed nothing.
  std::optional<ScreenPixel> last_click_miss;
  // The change thumbnail of the last capture turned into a frame; kept
  // across owners: the next verdict compares against it.
  std::optional<std::vector<std::uint8_t>> last_luma;
  // The latest state of each app described, by process id.
  std::map<std::int32_t, AppEntry> app_states;
};

// Proof of having passed the gate; releases the call lock when it goes.
class CallGuard {
public:
  explicit CallGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  CallGuard(CallGuard&&) noexcept = default;
  CallGuard& operator=(CallGuard&&) noexcept = default;

private:
  std::unique_lock<std::mutex> lock_;
};

struct ComputerUseConfig {
  std::shared_ptr<ComputerUseBackend> backend;
  std::optional<DesktopToolLocation> tool;
  // None on this system: the app tools answer `Unsupported`.
  std::shared_ptr<AppProvider> apps = nullptr;
  std::reference_wrapper<const rt::Clock> clock;
  // Pauses really wait; off in tests that script the screen.
  bool sleeps = true;
};

// A screenshot's or a whole-screen action's outcome.
struct ScreenOutcome {
  std::string png;
  std::string note;
  std::optional<std::string> action;
  bool measured = false;
  float fraction = 0;
  std::uint64_t id = 0;
  ScreenRect region;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  api::FrameKind kind = api::FrameKind::Screen;
};

class ComputerUse : public std::enable_shared_from_this<ComputerUse> {
public:
  static constexpr auto owner_quiet_limit = std::chrono::seconds(120);

  static std::shared_ptr<ComputerUse> create(ComputerUseConfig config);
  ComputerUse(const ComputerUse&) = delete;
  ComputerUse& operator=(const ComputerUse&) = delete;
  ~ComputerUse();

  bool enabled() const noexcept { return enabled_.load(); }
  bool personal_data() const noexcept { return personal_data_.load(); }
  bool clipboard_secrets() const noexcept { return clipboard_secrets_.load(); }

  // The switches. Turning computer use off stops a running tool at its next
  // stop check, stops the preview, turns the other two switches off, ends
  // the owner's session and removes the tool's home folder.
  CuResult<void> set_enabled(bool on);
  CuResult<void> set_personal_data(bool on);
  CuResult<void> set_clipboard_secrets(bool on);

  // The status for a reply: the permissions asked anew, never a frame.
  api::ComputerUseStatus status_reply();
  rt::WatchReceiver<api::ComputerUseStatus> watch() const { return status_.subscribe(); }
  api::ComputerUseStatus status() const { return status_.get(); }

  // The gate.
  CuResult<CallGuard> begin_call(const std::string& caller);
  // Publishes an app or desktop tool outcome into the status; returns it.
  CuResult<DesktopToolResult> finish_app_call(CuResult<DesktopToolResult> result);
  // Publishes a whole-screen outcome (the image as the status frame) or its
  // failure; returns it.
  CuResult<ScreenOutcome> finish_screen_call(CuResult<ScreenOutcome> outcome);
  bool sleeps() const noexcept { return sleeps_; }
  static constexpr auto after_action_delay = std::chrono::milliseconds(300);
  static constexpr auto poll_interval = std::chrono::milliseconds(150);
  static constexpr auto settle_limit = std::chrono::milliseconds(1500);
  // Waits `duration` (unless pacing is off), failing with TurnedOffDuring as
  // soon as computer use is seen off (slices of at most 50 ms).
  CuResult<void> pause(std::chrono::milliseconds duration);

  // Runs `f(state)` under the state lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return f(state_);
  }

  ComputerUseBackend& backend() const noexcept { return *backend_; }
  AppProvider* apps() const noexcept { return apps_.get(); }
  const std::optional<DesktopToolLocation>& tool() const noexcept { return tool_; }
  DesktopPreview& preview() const noexcept { return *preview_; }
  const rt::Clock& clock() const noexcept { return *clock_; }
  rt::WatchSender<api::ComputerUseStatus>& status_channel() noexcept { return status_; }

private:
  explicit ComputerUse(ComputerUseConfig config);
  std::vector<api::ComputerUsePermission> permission_list() const;

  std::shared_ptr<ComputerUseBackend> backend_;
  std::shared_ptr<AppProvider> apps_;
  std::optional<DesktopToolLocation> tool_;
  const rt::Clock* clock_;
  bool sleeps_;
  rt::WatchSender<api::ComputerUseStatus> status_;
  std::shared_ptr<DesktopPreview> preview_;
  std::mutex call_mutex_;
  std::mutex state_mutex_;
  ComputerUseState state_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> personal_data_{false};
  std::atomic<bool> clipboard_secrets_{false};
};

}  // namespace tessarin::engine::computer_use
