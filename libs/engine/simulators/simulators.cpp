#include "engine/simulators/simulators.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "harness/install/adapter_install.hpp"

namespace tessarin::engine::simulators {

namespace ai = harness::adapter_install;
using namespace std::chrono_literals;

std::string hub_off_text() {
  return "The device hub is off. Turn it on in the Simulators side pane (Set up simulators).";
}
std::string agent_access_off_text() {
  return "Agent access to simulators is off. Ask the user to allow it in the Simulators side pane (Set up simulators "
         "\u2192 Agent access).";
}
std::string not_found_text(SimulatorPlatform platform, std::string_view id) {
  return fmt::format("No {} simulator named or identified by {}. List simulators to see what exists.",
                     api::simulators::platform_word(platform), json::write(json::Value(std::string(id))));
}

RestartDelay next_restart_delay(std::chrono::milliseconds current, std::chrono::seconds ready_for) {
  if (ready_for >= 60s) current = 0ms;
  if (current == 0ms) return {0ms, 1000ms};
  return {current, std::min<std::chrono::milliseconds>(current * 2, 30'000ms)};
}

std::string token_in_line(std::string_view line) {
  auto at = line.find("?token=");
  if (at == std::string_view::npos) return {};
  std::string token;
  for (auto i = at + 7; i < line.size(); ++i) {
    char c = line[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) break;
    token.push_back(c);
  }
  return token;
}

std::optional<std::uint16_t> hub_port_in_line(std::string_view line) {
  constexpr std::string_view origin = "http://127.0.0.1:";
  auto token = line.find("?token=");
  if (token == std::string_view::npos) return std::nullopt;
  auto at = line.substr(0, token).rfind(origin);
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = line.substr(at + origin.size(), token - at - origin.size());
  if (digits.ends_with('/')) digits.remove_suffix(1);
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || digits.empty() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string> camera_extra_args(const std::optional<std::string>& front,
                                             const std::optional<std::string>& back,
                                             const std::optional<std::string>& engine_value) {
  std::vector<std::string> kept;
  auto judge = [&](const std::optional<std::string>& answer, const char* camera) {
    if (answer && answer->find("emulated") != std::string::npos && answer->find("imagefile") == std::string::npos)
      kept.push_back(fmt::format("-camera-{} emulated", camera));
  };
  judge(front, "front");
  judge(back, "back");
  if (kept.empty()) return std::nullopt;
  if (engine_value && !engine_value->empty()) kept.push_back(*engine_value);
  return fmt::format("{}", fmt::join(kept, " "));
}

std::shared_ptr<Simulators> Simulators::load(SimulatorsOptions options) {
  return std::shared_ptr<Simulators>(new Simulators(std::move(options)));
}

Simulators::Simulators(SimulatorsOptions options)
    : options_(std::move(options)),
      sdk_(locate_android_sdk(options_.env)),
      status_tx_(SimulatorStatus{}),
      status_rx_(status_tx_.subscribe()) {
  options_.executables =
      harness::executable::shared_or_own(std::move(options_.executables), options_.clock, options_.env);
  SimulatorStatus first;
  first.settings = read_settings_file(options_.data_dir);
  first.hub_installed = hub_installed();
  status_tx_.send(std::move(first));
  if (options_.executor)
    http_ = std::make_unique<http::Client>(options_.executor,
                                           http::ClientOptions{.clock = options_.clock, .allow_loopback_http = true});
}

Simulators::~Simulators() {
  if (http_) http_->shutdown();
}

bool Simulators::hub_installed() const {
  return ai::installed_bin({hub_package, api::simulators::hub_version}, hub_package, options_.env).has_value();
}

api::simulators::SimulatorSettings Simulators::settings() const { return status_tx_.get().settings; }
SimulatorStatus Simulators::snapshot() const { return status_tx_.get(); }
rt::WatchReceiver<SimulatorStatus> Simulators::watch() const {
  auto rx = status_tx_.subscribe();
  return rx;
}

void Simulators::update(const std::function<void(SimulatorStatus&)>& change) {
  std::lock_guard lock(status_mutex_);
  auto old = status_tx_.get();
  auto next = old;
  change(next);
  if (next == old) return;
  status_tx_.send(std::move(next));
}

void Simulators::refresh_platforms() {
  auto installed = hub_installed();
  std::vector<PlatformStatus> platforms{ios_status(), android_status(sdk_)};
  update([&](SimulatorStatus& s) {
    s.platforms = platforms;
    s.hub_installed = installed;
  });
}

void Simulators::set_busy(const std::string& id, bool on) {
  update([&](SimulatorStatus& s) {
    std::erase(s.busy, id);
    if (on) s.busy.push_back(id);
  });
}

void Simulators::set_agent_opened(AgentOpened opened) {
  update([&](SimulatorStatus& s) { s.agent_opened = opened; });
}

Result<void> Simulators::save_settings(const api::simulators::SimulatorSettings& settings) {
  return save_settings_file(options_.data_dir, settings);
}

std::optional<HubEndpoint> Simulators::current_hub_endpoint() const {
  std::lock_guard lock(slot_mutex_);
  if (!slot_.current) return std::nullopt;
  return slot_.current->endpoint;
}

std::uint64_t Simulators::next_open_seq() {
  std::lock_guard lock(slot_mutex_);
  return ++slot_.open_seq;
}

void Simulators::turn_off() {
  std::optional<RunningHub> taken;
  {
    std::lock_guard lock(slot_mutex_);
    ++slot_.generation;
    taken.swap(slot_.current);
  }
  if (taken) taken->stop.cancel();
  update([](SimulatorStatus& s) {
    s.hub = HubState::Stopped;
    s.detail.reset();
    s.simulators.clear();
    s.listed = false;
    s.warning.reset();
    s.busy.clear();
    s.endpoint.reset();
    s.agent_opened.reset();
  });
}

rt::Awaitable<Result<HubEndpoint>> Simulators::ensure_device_hub() {
  if (!settings().enabled) co_return fail(hub_off_text());
  if (auto current = current_hub_endpoint()) co_return *current;
  auto guard = co_await start_lock_.lock();
  if (auto current = current_hub_endpoint()) co_return *current;
  {
    std::lock_guard lock(slot_mutex_);
    if (stopping_) co_return fail(hub_off_text());
  }
  auto started = co_await install_device_hub();
  if (!started) {
    auto text = started.error().message();
    // Turned off meanwhile: the status already says stopped.
    if (!settings().enabled) co_return fail(std::move(text));
    LOG_WARN(hub_log_target, "device hub failed to start", {"error", text});
    update([&](SimulatorStatus& s) {
      s.hub = HubState::Failed;
      s.detail = text;
      s.endpoint.reset();
    });
    co_return fail(std::move(text));
  }
  co_return std::move(*started);
}

void Simulators::spawn_refresh() {
  if (!options_.executor) return;
  auto self = shared_from_this();
  tasks_.spawn(options_.executor, [self]() -> rt::Awaitable<void> {
    self->refresh_platforms();
    auto listed = co_await self->list_devices();
    (void)listed;
  });
}

rt::Awaitable<void> Simulators::stop() {
  {
    std::lock_guard lock(slot_mutex_);
    stopping_ = true;
  }
  std::optional<RunningHub> taken;
  {
    std::lock_guard lock(slot_mutex_);
    ++slot_.generation;
    taken.swap(slot_.current);
  }
  if (taken) taken->stop.cancel();
  // The watcher stops the hub (SIGTERM, then SIGKILL after 5 s); everything
  // else (readers, refreshes, a sleeping restart) is cut short after it.
  auto waiting = tasks_.wait();
  auto waited = co_await rt::with_timeout(options_.clock.get(), 8s, std::move(waiting));
  (void)waited;
  tasks_.abort_all();
  co_await tasks_.wait();
  if (http_) http_->shutdown();
}

}  // namespace tessarin::engine::simulators
