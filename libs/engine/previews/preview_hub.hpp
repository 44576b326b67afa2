// What the engine opens once for previews: the catalog, the shutdown token
// every preview task runs under, and those tasks. Its stop cancels the
// token, forgets the other devices' services and waits for the tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/catalog.hpp"
#include "engine/previews/local_services.hpp"

namespace tessarin::engine::previews {

class PreviewHub {
public:
  // The catalog over `registry_path`; its errors fail the engine's start.
  // Relayed sign-in callbacks are answered by `sign_ins`; none: by nothing.
  static Result<std::shared_ptr<PreviewHub>> open(std::filesystem::path registry_path, std::string device_id,
                                                  std::string device_name, SignInCallbackPorts sign_ins = {});

  PreviewHub(const PreviewHub&) = delete;
  PreviewHub& operator=(const PreviewHub&) = delete;

  const std::shared_ptr<PreviewCatalog>& catalog() const noexcept { return catalog_; }
  const std::shared_ptr<LocalPreviewServices>& local_services() const noexcept { return local_; }
  const rt::CancellationToken& shutdown_token() const noexcept { return shutdown_; }
  rt::TaskTracker& tasks() noexcept { return tasks_; }

  // The callback listeners of relayed agent sign-ins, by login id: a
  // listener started for a login replaces (and aborts) an earlier one.
  void add_sign_in_listener(std::string login_id, rt::AbortHandle task, std::uint16_t port);
  // Aborts the login's listener, if any; an unknown id does nothing.
  void stop_sign_in_listener(const std::string& login_id);
  std::optional<std::uint16_t> sign_in_listener_port(const std::string& login_id) const;

  rt::Awaitable<void> stop();

private:
  PreviewHub(std::shared_ptr<PreviewCatalog> catalog, SignInCallbackPorts sign_ins)
      : catalog_(std::move(catalog)), local_(std::make_shared<LocalPreviewServices>(catalog_, std::move(sign_ins))) {}

  std::shared_ptr<PreviewCatalog> catalog_;
  std::shared_ptr<LocalPreviewServices> local_;
  rt::CancellationToken shutdown_;
  rt::TaskTracker tasks_;

  struct SignInListener {
    rt::AbortHandle task;
    std::uint16_t port = 0;
  };
  mutable std::mutex listeners_mutex_;
  std::map<std::string, SignInListener> listeners_;  // under listeners_mutex_
};

}  // namespace tessarin::engine::previews
