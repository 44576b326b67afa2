#include "engine/remote_access/remote_access.hpp"

#include <sys/utsname.h>

#include "api/replies/harness_replies.hpp"
#include "base/fs/private_file.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/remote_access/host_spaces.hpp"
#include "remote/keys.hpp"

namespace tessarin::engine::remote_access {

constexpr std::string_view listener_log_target = "tessarin_remote::listener";

namespace {

constexpr std::string_view log_target = "tessarin_engine::remote_host";

bool has_tailnet_address() {
  for (const auto& a : remote::interface_addrs())
    if (!remote::listen_addrs(remote::BindTailnet{}, {a}).empty()) return true;
  return false;
}

Settings defaults() {
  Settings s;
  if (has_tailnet_address()) s.bind = "tailnet";
  return s;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote" / "settings.json";
}

Settings load_settings(const std::filesystem::path& data_dir) {
  const auto path = settings_path(data_dir);
  auto text = fs::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return defaults();
  auto read = json::read<Settings>(*text);
  std::optional<std::string> error;
  if (!read) error = read.error().message();
  else if (auto bind = remote::parse_bind(read->bind); !bind) error = bind.error().message();
  if (error) {
    LOG_WARN(log_target, "remote: ignoring unreadable settings", {"path", path.string()}, {"error", *error});
    return defaults();
  }
  return *read;
}

Result<void> save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  return fs::write_private_file(settings_path(data_dir), json::write(settings, json::Format::Pretty));
}

std::string device_name(const env::Environment& env, std::string_view device_id) {
  auto usable = [](std::optional<std::string> v) -> std::optional<std::string> {
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    auto t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (auto n = usable(env.text("TESSARIN_DEVICE_NAME"))) return *n;
  if (auto n = usable(env.text("HOSTNAME"))) return *n;
  utsname u{};
  if (::uname(&u) == 0)
    if (auto n = usable(std::string(u.nodename))) return *n;
  if (auto file = fs::read_file("/etc/hostname"))
    if (auto n = usable(*file)) return *n;
  return "Linux device " + std::string(device_id.substr(0, 8));
}

RemoteAccess::RemoteAccess(std::filesystem::path data_dir, std::string device_id, env::Environment env,
                           std::shared_ptr<dispatch::PairedDeviceDoor> door, const rt::Clock& clock,
                           std::shared_ptr<remote::LanAdvertiser> advertiser)
    : data_dir_(std::move(data_dir)),
      device_id_(std::move(device_id)),
      env_(std::move(env)),
      door_(std::move(door)),
      clock_(clock),
      advertiser_(std::move(advertiser)) {
  state_.settings = load_settings(data_dir_);
}

void RemoteAccess::start(const rt::Executor& ex) {
  executor_ = ex;
  (void)tasks_.spawn(ex, start_when_ready());
}

rt::Awaitable<void> RemoteAccess::start_when_ready() {
  auto door = door_->watch();
  while (!door.get())
    if (!co_await door.next()) co_return;
  auto guard = co_await mutex_.lock();
  if (!state_.settings.enabled) co_return;
  co_await stop_direct_link(state_);
  co_await start_direct_link(state_);
}

rt::Awaitable<void> RemoteAccess::stop() {
  tasks_.abort_all();
  co_await tasks_.wait();
  auto guard = co_await mutex_.lock();
  co_await stop_direct_link(state_);
  if (!state_.host) co_return;
  // Sessions end at once; a handshake under way is not waited for long.
  auto ended = co_await rt::with_timeout(clock_, std::chrono::seconds(2), state_.host->connections_ended());
  if (!ended) {
    state_.host->abort_connections();
    co_await state_.host->connections_ended();
  }
}

Result<std::shared_ptr<remote::RemoteHost>> RemoteAccess::ensure_host(State& state) {
  if (state.host) return state.host;
  auto handler = door_->get();
  if (!handler) return fail("remote access isn't available in this engine");
  auto opened = remote::RemoteHost::open(data_dir_, device_id_, device_name(env_, device_id_), handler, clock_,
                                         executor_, std::make_shared<RegistrySpaces>(door_->registry()));
  if (!opened) return fail(opened.error().to_error());
  state.host = std::move(*opened);
  return state.host;
}

rt::Awaitable<void> RemoteAccess::start_direct_link(State& state) {
  auto host = ensure_host(state);
  if (!host) {
    state.error = host.error().message();
    co_return;
  }
  auto bind = remote::parse_bind(state.settings.bind);
  Result<std::unique_ptr<remote::RemoteListener>> started = std::unexpected(bind ? Error("") : bind.error());
  if (bind) started = co_await remote::RemoteListener::start(*bind, state.settings.port, *host);
  if (!started) {
    LOG_WARN(log_target, "remote: listener failed to start", {"bind", state.settings.bind},
             {"port", state.settings.port}, {"error", started.error().message()});
    state.error = started.error().message();
    co_return;
  }
  state.listener = std::move(*started);
  state.error.reset();
  auto record = remote::advertisement_record(device_id_, device_name(env_, device_id_), (*host)->fingerprint(),
                                             state.listener->addrs(), remote::interface_addrs());
  if (!record) co_return;
  // Named before the co_await: GCC 12 destroys a lambda made inside the
  // awaited expression twice.
  auto publish = [advertiser = advertiser_, record = *record]() -> std::shared_ptr<remote::Advertisement> {
    return remote::advertise(*advertiser, record);
  };
  auto advertised = co_await rt::run_blocking(std::move(publish));
  if (advertised) state.advertisement = std::move(*advertised);
}

rt::Awaitable<void> RemoteAccess::stop_direct_link(State& state) {
  if (state.advertisement) {
    // Withdrawing talks to the daemon: on the blocking pool.
    auto withdraw = [advertisement = std::move(state.advertisement)]() mutable { advertisement.reset(); };
    (void)co_await rt::run_blocking(std::move(withdraw));
  }
  if (state.listener) {
    auto listener = std::move(state.listener);
    co_await listener->stop();
    LOG_INFO(listener_log_target, "remote: Direct Link stopped");
  }
  if (state.host) state.host->stop();
}

api::RemoteAccessStatus RemoteAccess::status(const State& state) const {
  api::RemoteAccessStatus s;
  if (state.host) {
    s.fingerprint = state.host->fingerprint();
  } else if (std::error_code ec; std::filesystem::exists(remote::identity_path(data_dir_), ec)) {
    if (auto id = remote::Identity::load_or_create(data_dir_)) s.fingerprint = remote::fingerprint(id->public_key);
  }
  s.enabled = state.settings.enabled;
  s.bind = state.settings.bind;
  if (state.listener) {
    s.listening = true;
    const auto& addrs = state.listener->addrs();
    s.port = addrs.empty() ? 0 : addrs.front().port();
    s.addresses = remote::endpoint_texts(remote::reachable_addrs(addrs, remote::interface_addrs()));
  } else {
    s.port = state.settings.port;
  }
  s.tailnet = has_tailnet_address();
  s.advertised = state.advertisement != nullptr;
  s.error = state.error;
  return s;
}

rt::Awaitable<dispatch::CallResult> RemoteAccess::serialised(bool needs_host, std::shared_ptr<const dispatch::Arm> arm,
                                                             api::CallEnvelope call) {
  auto guard = co_await mutex_.lock();
  if (needs_host)
    if (auto host = ensure_host(state_); !host) co_return rpc::rpc_fail(dispatch::call_failure(host.error()));
  co_return co_await arm->run(std::move(call));
}

api::RemoteAccessStatus RemoteAccess::status() const { return status(state_); }

rt::Awaitable<Result<api::RemoteAccessStatus>> RemoteAccess::set_remote_access(api::SetRemoteAccessParams p) {
  State& state = state_;
  Settings next = state.settings;
  next.enabled = p.enabled;
  if (p.bind) {
    auto bind = remote::parse_bind(*p.bind);
    // A bind text that names no bind mode is read like a value of the wrong type.
    if (!bind) co_return fail(Error::bad_params(bind.error().message()));
    next.bind = remote::bind_text(*bind);
  }
  if (p.port) next.port = *p.port;
  // A saved 0 would bind a new port at each start, and the addresses paired
  // devices keep would go stale.
  if (next.port == 0) co_return fail(Error("port must not be 0"));
  const auto before = remote::parse_bind(state.settings.bind);
  const bool every_before = before && remote::binds_every_interface(*before);
  if (remote::binds_every_interface(*remote::parse_bind(next.bind)) && !p.confirm_all && !every_before)
    co_return fail(Error("binding every interface needs confirmAll: true"));
  if (auto saved = save_settings(data_dir_, next); !saved)
    co_return fail(remote::RemoteError::io(saved.error()).to_error());
  state.settings = next;
  co_await stop_direct_link(state);
  if (next.enabled) co_await start_direct_link(state);
  else state.error.reset();
  co_return status(state);
}

Result<api::PairingOffer> RemoteAccess::begin_pairing() {
  if (!state_.listener) return fail("turn on remote access before pairing a device");
  auto host = ensure_host(state_);
  if (!host) return fail(std::move(host.error()));
  auto addrs = remote::endpoint_texts(remote::reachable_addrs(state_.listener->addrs(), remote::interface_addrs()));
  auto offer = (*host)->begin_pairing(addrs);
  if (!offer) return fail(offer.error().to_error());
  return api::PairingOffer{offer->link, offer->code, offer->expires_at};
}

void RemoteAccess::cancel_pairing() {
  if (state_.host) state_.host->cancel_pairing();
}

}  // namespace tessarin::engine::remote_access
