// A link from a lower service to a higher one that is built after it: the
// lower service names the narrow interface it calls, the link is made before
// either and passed to the lower one at construction, and the higher one's
// open step binds itself into it once. Until then the link is empty and the
// lower service behaves as if the higher one did nothing (it must handle
// that, as it would an engine without the higher service).
//
// Thread-safe: bound once from the open, read from any thread.
#pragma once

#include <memory>
#include <mutex>

namespace tessarin::engine::graph {

template <class Interface>
class LateLink {
public:
  LateLink() = default;
  LateLink(const LateLink&) = delete;
  LateLink& operator=(const LateLink&) = delete;

  // Binds the higher service; false (and nothing changes) when already bound.
  bool bind(std::shared_ptr<Interface> target) {
    std::lock_guard lock(mutex_);
    if (bound_) return false;
    bound_ = true;
    target_ = std::move(target);
    return true;
  }

  // None until bound.
  std::shared_ptr<Interface> get() const {
    std::lock_guard lock(mutex_);
    return target_;
  }

private:
  mutable std::mutex mutex_;
  bool bound_ = false;
  std::shared_ptr<Interface> target_;
};

}  // namespace tessarin::engine::graph
