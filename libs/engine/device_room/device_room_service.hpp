// The engine in its device room on the sync service, and its links to the
// user's other devices there: with a cloud link, the host session serves calls that other devices
// make through the room (only through the remote door's chain, never the
// bare service) and takes nudges that wake a chat; the peer links carry
// this engine's calls to them (the relay of commands to a chat's hosting
// device, calls routed to another device).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/dispatch/paired_device_door.hpp"
#include "engine/dispatch/room_clients.hpp"
#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::device_room {

// The handler behind the device room: the RPC service behind the remote
// door's chain, set by the declaration's `serve` hook once the service
// exists. Calls that
// arrive before then wait for it.
class DeviceRoomDoor final : public dispatch::PairedDeviceDoor {};

// How many other devices' clients are connected through the room now.
using dispatch::RoomClients;

// The call that proves a new link reaches the other engine.
inline constexpr std::string_view readiness_method = "EngineInfo";

graph::ServiceDecl device_room_service();

}  // namespace tessarin::engine::device_room
