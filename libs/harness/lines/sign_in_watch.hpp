// Watching a sign-in child's standard error for the sign-in link it prints.
//
// The shared flag and slot are safe for concurrent use: the flag lets at
// most one link through until its owner clears it; the slot is guarded by
// its own mutex. The watch runs on the calling coroutine's executor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/fs/unique_fd.hpp"

namespace tessarin::harness::acp {

struct LinkSlot {
  std::mutex mutex;
  std::optional<std::string> link;
};

struct SignInWatch {
  // Rejects links that are not the sign-in page, when given.
  std::function<bool(std::string_view)> accept;
  // Set when a link was taken; the owner clears it to let another through.
  std::shared_ptr<std::atomic<bool>> taken = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LinkSlot> slot = std::make_shared<LinkSlot>();
  // Whether a link replaces what the slot holds, or is stored only into an
  // empty slot.
  bool replace = false;
};

// Reads the pipe to its end, logging each line masked at debug level, and
// stores the first accepted link.
boost::asio::awaitable<void> signin_stderr_watch(fs::UniqueFd pipe, SignInWatch watch);

}  // namespace tessarin::harness::acp
