#include "engine/computer_use/desktop_preview.hpp"

#include <functional>

#include "base/bytes/base64.hpp"
#include "engine/computer_use/computer_use.hpp"

namespace tessarin::engine::computer_use {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto capture_every = std::chrono::seconds(1);
constexpr auto capture_limit = std::chrono::seconds(5);

// The window to shoot when the tool found several for the app: the last
// focused visible candidate, else the last visible one.
std::optional<std::string> ambiguous_choice(const json::Value& answer) {
  const auto* error = answer.find("error");
  const auto* code = error ? error->find("code") : nullptr;
  if (!code || !code->is_string() || code->as_string() != "AMBIGUOUS_TARGET") return std::nullopt;
  const auto* details = error->find("details");
  const auto* candidates = details ? details->find("candidates") : nullptr;
  if (!candidates || !candidates->is_array()) return std::nullopt;
  auto flag = [](const json::Value& c, const char* key) {
    const auto* v = c.find(key);
    return v && v->is_bool() && v->as_bool();
  };
  const json::Value* held = nullptr;
  for (const auto& c : candidates->as_array()) {
    if (!c.is_object() || !flag(c, "visible")) continue;
    if (held && flag(*held, "is_focused") && !flag(c, "is_focused")) continue;
    held = &c;
  }
  if (!held) return std::nullopt;
  const auto* id = held->find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

}  // namespace

DesktopPreview::DesktopPreview(rt::WatchSender<api::ComputerUseStatus> status, std::optional<DesktopToolLocation> tool)
    : status_(std::move(status)), tool_(std::move(tool)) {}

DesktopPreview::~DesktopPreview() { stop(); }

void DesktopPreview::show(PreviewTarget target, std::chrono::nanoseconds duration) {
  if (status_.get().app != target.app)
    status_.modify([&](api::ComputerUseStatus& s) {
      s.app = target.app;
      s.frame.reset();
    });
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  target_ = std::move(target);
  deadline_ = SteadyClock::now() + duration;
  capture_now_ = true;
  if (!worker_running_) {
    worker_running_ = true;
    std::lock_guard join(join_mutex_);
    // The earlier worker has decided to end: it only has to return.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this] { run(); });
  }
  lock.unlock();
  wake_.notify_all();
}

void DesktopPreview::keep_alive(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    if (target_) {
      deadline_ = SteadyClock::now() + duration;
      capture_now_ = true;
    }
  }
  wake_.notify_all();
}

bool DesktopPreview::has_target() {
  std::lock_guard lock(mutex_);
  return target_.has_value();
}

void DesktopPreview::stop() {
  stopped_ = true;
  {
    std::lock_guard lock(mutex_);
    target_.reset();
    next_capture_.reset();
    deadline_.reset();
    capture_now_ = false;
  }
  wake_.notify_all();
  std::thread worker;
  {
    std::lock_guard join(join_mutex_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

std::optional<std::string> DesktopPreview::capture(const PreviewTarget& target) {
  if (!tool_) return std::nullopt;
  auto stop = [this] { return stopped_.load(); };
  const std::string which = target.window_id ? "--window-id=" + *target.window_id : "--app=" + target.app;
  auto answer = spawn_desktop_helper(*tool_, {"screenshot", which}, capture_limit, stop);
  if (!answer) return std::nullopt;
  if (auto window = ambiguous_choice(*answer)) {
    answer = spawn_desktop_helper(*tool_, {"screenshot", "--window-id=" + *window}, capture_limit, stop);
    if (!answer) return std::nullopt;
  }
  const auto* data = answer->find("data");
  const auto* picture = data ? data->find("data") : nullptr;
  if (!picture || !picture->is_string()) return std::nullopt;
  return bytes::base64_decode(picture->as_string());
}

void DesktopPreview::run() {
  std::optional<PreviewTarget> published_target;
  std::size_t published_hash = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = SteadyClock::now();
    if (!stopped_ && deadline_ && target_ && now >= *deadline_ && !capture_now_) {
      target_.reset();
      next_capture_.reset();
      deadline_.reset();
    }
    if (stopped_ || !deadline_ || !target_) {
      worker_running_ = false;
      return;
    }
    const bool due = capture_now_ || (next_capture_ && now >= *next_capture_ && now < *deadline_);
    if (!due) {
      auto until = next_capture_ ? std::min(*deadline_, *next_capture_) : *deadline_;
      wake_.wait_until(lock, until);
      continue;
    }
    capture_now_ = false;
    next_capture_ = now + capture_every;
    auto target = *target_;
    lock.unlock();
    auto png = capture(target);
    if (png) {
      const auto hash = std::hash<std::string>{}(*png);
      const auto size = png_size(*png);
      if (!(published_target == target && published_hash == hash) && size) {
        auto showing = [&](const api::ComputerUseStatus& s) {
          return s.enabled && s.owner == target.agent && s.app == target.app;
        };
        bool published = false;
        if (showing(status_.get())) {
          const auto id = next_frame_id_++;
          status_.modify([&](api::ComputerUseStatus& s) {
            if (!showing(s)) return;
            s.frame = api::ComputerUseFrame{id, api::FrameKind::App, size->first, size->second, bytes::base64_encode(*png)};
            published = true;
          });
        }
        if (published) {
          published_target = target;
          published_hash = hash;
        }
      }
    }
    lock.lock();
  }
}

}  // namespace tessarin::engine::computer_use
