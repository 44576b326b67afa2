// The device's side of a resumed link as the socket of an RPC client
// (rpc::Client::start_on_socket): the client's request texts are sealed and
// written from the call that sends them, and a reply is opened and matched
// to its call in the read's completion handler, so a call costs no hand-off
// between tasks on this side. Controls are handled inside: the device's
// echo when the link starts and every `echo_interval`, the host's echoes
// skipped, its "revoked" ending the link; 25 s without a message ends it
// silent.
//
// How the link ended arrives on `end` once, as run_link would return it;
// dropping the client (or the socket) ends it as closed. The timer task is
// spawned through `tasks`, whose abort ends the link.
#pragma once

#include <memory>

#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task_tracker.hpp"
#include "remote/link.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::remote {

struct DeviceLink {
  std::unique_ptr<rpc::ws::Socket> socket;
  rt::OneshotReceiver<LinkEnd> end;
};

struct DeviceLinkTimes {
  rt::Duration echo = echo_interval;
  rt::Duration silence = silence_timeout;
};

// `clock` must outlive the link.
DeviceLink start_device_link(ConnectedLink link, const rt::Clock& clock, const rt::Executor& executor,
                             rt::TaskTracker& tasks, DeviceLinkTimes times = {});

}  // namespace tessarin::remote
