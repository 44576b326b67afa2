// This device's link to the product's preview coordinator: one WebSocket at
// a time to "/preview/<org>/ws?device=<id>" on the cloud edge, carrying
// this device's catalog out, other devices' catalogs, departures and
// signals in, and the signals the peer layer queues for other devices.
//
// run_preview_signaling keeps the link up: after every connection, whatever
// its end, it forgets the other devices' services, closes every peer,
// discards the signals queued for the old connection and reconnects after
// a fixed 3 s. One connection is connect (10 s limit) and then the
// exchange, which ends only through an error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "engine/previews/catalog.hpp"
#include "engine/previews/coordinator_messages.hpp"
#include "rpc/device_room/access_token.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::engine::previews {

inline constexpr std::size_t signal_queue_len = 64;
inline constexpr std::size_t max_coordinator_message = 1'048'576;
inline constexpr std::size_t max_negotiations = 16;
inline constexpr std::chrono::seconds coordinator_connect_timeout{10};
inline constexpr std::chrono::seconds coordinator_ping_interval{10};
inline constexpr std::chrono::seconds coordinator_lease{40};
inline constexpr std::chrono::seconds coordinator_reconnect_pause{3};

struct CoordinatorSettings {
  std::string base_url;
  std::string org_id;
  std::shared_ptr<rpc::device_room::AccessTokenSource> token_source;
  // The organisation of the user signed in now, empty while there is none;
  // without it the link keeps to `org_id`. Asked before every connection
  // and whenever the token source's credentials change: a connection to
  // another organisation than the user's ends, and none is made while no
  // user with an organisation is signed in.
  std::function<std::string()> current_org{};
};

// The organisation the link is to reach now.
std::string coordinator_org(const CoordinatorSettings& settings);

// What the link needs from the peer layer. Shared with other tasks; each
// call guards itself and never fails.
class CoordinatorPeers {
public:
  virtual ~CoordinatorPeers() = default;
  // Closes and forgets that device's peer connection.
  virtual rt::Awaitable<void> forget_device(std::string device) = 0;
  // One incoming signal; logs its own failure.
  virtual rt::Awaitable<void> handle_signal(std::string from, Signal signal) = 0;
  virtual rt::Awaitable<void> close_all() = 0;
};

// Opens the WebSocket: URL and bearer token in, a connected socket or the
// client's error out. Tests put a fake here; the engine dials.
using CoordinatorDial =
    std::function<rt::Awaitable<Result<std::unique_ptr<rpc::ws::Socket>>>(std::string url, std::string token)>;
CoordinatorDial real_coordinator_dial(const rt::Clock& clock);

struct CoordinatorLink {
  CoordinatorSettings settings;
  std::shared_ptr<PreviewCatalog> catalog;
  std::shared_ptr<CoordinatorPeers> peers;
  rt::Receiver<QueuedSignal> signals;
  rt::CancellationToken shutdown;
  std::reference_wrapper<const rt::Clock> clock;
  CoordinatorDial dial = real_coordinator_dial(clock);  // on the clock above
};

// The exchange over one established connection; its result is the error
// that ended it.
rt::Awaitable<Error> exchange_with_coordinator(rpc::ws::Socket& socket, CoordinatorLink& link);

// One connection: token, URL, dial under the 10 s limit, exchange.
rt::Awaitable<Error> run_coordinator_connection(CoordinatorLink& link);

// The signalling task; returns once `link.shutdown` is cancelled.
rt::Awaitable<void> run_preview_signaling(CoordinatorLink link);

}  // namespace tessarin::engine::previews
