// The simulator service: the user's switches, the Android SDK found at
// start, the published status (a watch channel whose every change goes
// through `update`, so a watcher never sees two equal statuses in a row),
// the one device hub of the engine (installed on demand, started on
// loopback with its own token, watched, restarted with back-off, stopped
// when simulators are turned off or the service stops) and the device list.
//
// One per engine, shared as std::shared_ptr. Every method is safe from any
// task; locks are held only while a field is read or written, never across
// a wait, a file or a request. Tasks (the hub's output readers, its watcher,
// background refreshes) are tracked and end with `stop`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/simulators/simulator_forms.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/http/client.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "engine/simulators/android_sdk.hpp"
#include "engine/simulators/hub_client.hpp"
#include "engine/simulators/settings_file.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/process/child.hpp"

namespace tessarin::engine::simulators {

using api::simulators::AgentOpened;
using api::simulators::HubState;
using api::simulators::SimulatorStatus;

inline constexpr const char* hub_package = "expo-device-hub";
inline constexpr const char* hub_label = "device hub";
// The build setting of the npm integrity ("sha512-…") the hub's package
// must carry to be installed.
inline constexpr const char* hub_integrity_setting = "TESSARIN_DEVICE_HUB_INTEGRITY";
// The build's pin of that integrity; none when the build pins no digest.
std::optional<std::string> pinned_hub_integrity();
inline constexpr const char* hub_log_target = "tessarin_engine::simulators::hub";

enum class SimulatorErrorKind { HubOff, AgentAccessOff, NotFound, Other };
std::string hub_off_text();
std::string agent_access_off_text();
std::string not_found_text(SimulatorPlatform platform, std::string_view id);

// The wait before the next restart after a quick failure, and the delay
// kept for the one after: 0, 1, 2, 4 … 30 s; a hub that ran for a minute
// starts again from 0.
struct RestartDelay {
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds next{0};
};
RestartDelay next_restart_delay(std::chrono::milliseconds current, std::chrono::seconds ready_for);

// The token in a line of the hub's output: the run of letters, digits, "_"
// and "-" after the first "?token="; empty when there is none.
std::string token_in_line(std::string_view line);
// The port of the address the token line names, "http://127.0.0.1:PORT"
// just before its "?token=" (a "/" between them allowed): where the hub
// says it listens. None for another host, no port or one out of range.
std::optional<std::uint16_t> hub_port_in_line(std::string_view line);

// The camera texts from the emulator's -help-camera-* answers (absent: the
// run failed or timed out) joined with the engine's own extra arguments;
// absent when no camera qualified.
std::optional<std::string> camera_extra_args(const std::optional<std::string>& front,
                                             const std::optional<std::string>& back,
                                             const std::optional<std::string>& engine_value);

struct SimulatorsOptions {
  std::filesystem::path data_dir;
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
  rt::Executor executor;
  // The integrity the downloaded hub package must carry; none: the hub is
  // never downloaded. The engine hands in the build's pin, and nothing it
  // reads at run time (no variable, no file) can change it, so no one
  // outside the build decides what code the engine downloads and runs.
  std::optional<std::string> hub_integrity = pinned_hub_integrity();
  // The engine's program versions, for the hub's node; none: one of its own.
  harness::executable::ExecutableCachePtr executables{};
};

class Simulators : public std::enable_shared_from_this<Simulators> {
public:
  static std::shared_ptr<Simulators> load(SimulatorsOptions options);
  ~Simulators();
  Simulators(const Simulators&) = delete;
  Simulators& operator=(const Simulators&) = delete;

  api::simulators::SimulatorSettings settings() const;
  SimulatorStatus snapshot() const;
  rt::WatchReceiver<SimulatorStatus> watch() const;
  // The only writer of the status; watchers are woken only when it changed.
  void update(const std::function<void(SimulatorStatus&)>& change);
  void refresh_platforms();
  void set_busy(const std::string& id, bool on);
  void set_agent_opened(AgentOpened opened);
  Result<void> save_settings(const api::simulators::SimulatorSettings& settings);
  const std::optional<AndroidSdk>& sdk() const { return sdk_; }
  const env::Environment& env() const { return options_.env; }
  http::Client& http() { return *http_; }

  // The running hub's endpoint, starting one when needed.
  rt::Awaitable<Result<HubEndpoint>> ensure_device_hub();
  std::optional<HubEndpoint> current_hub_endpoint() const;
  // Turning simulators off: stops the hub and clears the device fields.
  void turn_off();
  std::uint64_t next_open_seq();

  rt::Awaitable<Result<std::vector<SimulatorDevice>>> list_devices();
  // Refreshes the platforms, then lists the devices, in the background.
  void spawn_refresh();

  // Ends the hub and every task of the service.
  rt::Awaitable<void> stop();

private:
  explicit Simulators(SimulatorsOptions options);

  struct RunningHub {
    HubEndpoint endpoint;
    rt::CancellationToken stop;
  };
  struct HubSlot {
    std::optional<RunningHub> current;
    std::uint64_t generation = 0;
    std::chrono::milliseconds restart_delay{0};
    std::uint64_t open_seq = 0;
  };

  bool hub_installed() const;
  rt::Awaitable<Result<HubEndpoint>> install_device_hub();
  rt::Awaitable<void> watch_device_hub(harness::process::Child child, std::filesystem::path folder,
                                       std::uint64_t generation, rt::Instant ready_at, rt::CancellationToken stop);
  rt::Awaitable<void> restart_device_hub(std::chrono::seconds ready_for, std::uint64_t generation);

  SimulatorsOptions options_;
  std::optional<AndroidSdk> sdk_;
  mutable std::mutex status_mutex_;
  rt::WatchSender<SimulatorStatus> status_tx_;
  rt::WatchReceiver<SimulatorStatus> status_rx_;
  mutable std::mutex slot_mutex_;
  HubSlot slot_;
  rt::AsyncMutex start_lock_;
  std::unique_ptr<http::Client> http_;
  bool stopping_ = false;  // under slot_mutex_
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::simulators
