// The assembly's outcome as the rest of start-up sees it: Booting until the
// assembly task reports Ready or Failed (with its message), once.
//
// Carried on a watch channel (base/runtime/watch.hpp): one sender, the
// assembly task; any number of receivers. Plain copyable values.
#pragma once

#include <string>

#include "base/runtime/watch.hpp"

namespace tessarin::engine {

struct BootStatus {
  enum class Kind { Booting, Ready, Failed };
  Kind kind = Kind::Booting;
  std::string message;  // Failed only

  static BootStatus ready() { return {Kind::Ready, {}}; }
  static BootStatus failed(std::string m) { return {Kind::Failed, std::move(m)}; }
};

using BootStatusSender = rt::WatchSender<BootStatus>;
using BootStatusReceiver = rt::WatchReceiver<BootStatus>;

}  // namespace tessarin::engine
