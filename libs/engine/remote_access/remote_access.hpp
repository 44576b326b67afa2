// Remote access to this engine as the desktop window drives it: the
// settings file (<data>/remote/settings.json), the Direct Link (the
// listener in front of the remote host), the host created on first need,
// and the twelve remote-access methods' work (their arms are in
// remote_access_methods.hpp).
//
// One async mutex serialises every operation, including the waits for a
// listener to stop and start; watch streams hold it only to subscribe.
// The host and its sessions live on the runtime's tasks; stop() ends them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/methods/method_catalog.hpp"
#include "api/remote/remote_access_params.hpp"
#include "api/replies/engine_info.hpp"
#include "api/replies/harness_replies.hpp"
#include "base/env/environment.hpp"
#include "base/json/record.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/paired_device_door.hpp"
#include "remote/discovery.hpp"
#include "remote/host.hpp"
#include "remote/listener.hpp"

namespace tessarin::engine::remote_access {

inline constexpr std::uint16_t default_port = 28655;

struct Settings {
  bool enabled = false;
  std::string bind = "lan";  // the bind setting's text form
  std::uint16_t port = default_port;
  friend bool operator==(const Settings&, const Settings&) = default;
};
TESSARIN_JSON_RECORD(Settings, "Settings",
  (enabled, "enabled", defaulted),
  (bind, "bind", defaulted),
  (port, "port", defaulted));

std::filesystem::path settings_path(const std::filesystem::path& data_dir);
// Missing or unreadable: the defaults (bind "tailnet" on a machine with a
// tailnet address); an unreadable file is logged.
Settings load_settings(const std::filesystem::path& data_dir);
// Two-space indented, "enabled", "bind", "port", no newline at the end; 0600.
Result<void> save_settings(const std::filesystem::path& data_dir, const Settings& settings);

// TESSARIN_DEVICE_NAME, HOSTNAME, the uname node name, /etc/hostname, else
// "Linux device " and the id's first 8 characters.
std::string device_name(const env::Environment& env, std::string_view device_id);

class RemoteAccess {
public:
  // `advertiser` announces the Direct Link on the local network.
  RemoteAccess(std::filesystem::path data_dir, std::string device_id, env::Environment env,
               std::shared_ptr<dispatch::PairedDeviceDoor> door, const rt::Clock& clock,
               std::shared_ptr<remote::LanAdvertiser> advertiser = std::make_shared<remote::NoDaemonAdvertiser>());
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

  // Waits for the paired devices' door, then starts the Direct Link when
  // the settings say so.
  void start(const rt::Executor& ex);
  // Shutdown: the advertisement withdrawn, the listener stopped, then the
  // host's sessions ended, in that order.
  rt::Awaitable<void> stop();

  // Runs one call's arm under the lock that orders every operation. With
  // `needs_host` the host is made first, so a call that cannot have one is
  // refused before its params are read. The operations below are the arms'
  // work and run inside it (the caller holds the lock).
  rt::Awaitable<dispatch::CallResult> serialised(bool needs_host, std::shared_ptr<const dispatch::Arm> arm,
                                                 api::CallEnvelope call);

  api::RemoteAccessStatus status() const;
  // Saves the settings and restarts the Direct Link with them; refuses a
  // resulting port 0 ("port must not be 0") before anything changes.
  rt::Awaitable<Result<api::RemoteAccessStatus>> set_remote_access(api::SetRemoteAccessParams p);
  // Needs the Direct Link on.
  Result<api::PairingOffer> begin_pairing();
  void cancel_pairing();
  // The host a `serialised` call that needs it has made.
  const std::shared_ptr<remote::RemoteHost>& host() const { return state_.host; }

private:
  struct State {
    Settings settings;
    std::unique_ptr<remote::RemoteListener> listener;
    std::shared_ptr<remote::Advertisement> advertisement;
    std::optional<std::string> error;
    std::shared_ptr<remote::RemoteHost> host;
  };

  rt::Awaitable<void> start_when_ready();
  Result<std::shared_ptr<remote::RemoteHost>> ensure_host(State& state);
  rt::Awaitable<void> start_direct_link(State& state);
  rt::Awaitable<void> stop_direct_link(State& state);
  api::RemoteAccessStatus status(const State& state) const;

  const std::filesystem::path data_dir_;
  const std::string device_id_;
  const env::Environment env_;
  const std::shared_ptr<dispatch::PairedDeviceDoor> door_;
  const rt::Clock& clock_;
  const std::shared_ptr<remote::LanAdvertiser> advertiser_;
  rt::AsyncMutex mutex_;
  State state_;  // under mutex_
  std::optional<rt::Executor> executor_;  // set by start()
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::remote_access
