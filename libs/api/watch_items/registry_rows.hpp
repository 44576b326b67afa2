// The registry's chats, spaces, devices and sessions as the RPC shows them:
// a chat row (the reply of ForkSideChat and an entry of WatchChats) and the
// entries of WatchSpaces, WatchDevices and WatchSessions. Each is the
// registry's typed record itself, written by the JSON form declared beside
// it (doc/registry/tables.hpp): times as RFC 3339 text, each member's rule
// for absence (left out, or written as null) the declaration's.
//
// Plain values, safe from any thread.
#pragma once

#include "doc/registry/registry_time.hpp"
#include "doc/registry/tables.hpp"

namespace tessarin::api {

using ChatRowReply = registry::Chat;
using SpaceEntry = registry::Space;
using DeviceEntry = registry::Device;
using SessionEntry = registry::Session;

}  // namespace tessarin::api
