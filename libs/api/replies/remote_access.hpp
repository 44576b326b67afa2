// The replies of remote access to this engine: the devices paired with it
// (a list form with their connections, and a single form), the entries of
// the remote-access audit log, the hosts found on the local network, and
// the items of the presence and pairing-request watches.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/replies/key_text.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

// What a paired device may do, in scope order.
enum class RemoteScope : std::uint8_t { Observe, Drive, Review, Workspace, Terminal, Admin };
TESSARIN_JSON_ENUM(RemoteScope, (Observe, "observe"), (Drive, "drive"), (Review, "review"), (Workspace, "workspace"),
                   (Terminal, "terminal"), (Admin, "admin"));

// A paired device: the form of ApprovePairing and UpdatePairedDevice.
struct PairedDevice {
  std::string id;
  std::string name;
  std::string platform;
  PublicKeyText public_key;
  std::vector<RemoteScope> scopes;  // in scope order, each once
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  bool revoked = false;
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};
TESSARIN_JSON_RECORD(PairedDevice, "PairedDevice",
  (id, "id", required),
  (name, "name", required),
  (platform, "platform", required),
  (public_key, "publicKey", required),
  (scopes, "scopes", required),
  (created_at, "createdAt", required),
  (last_seen_at, "lastSeenAt", default_absent),
  (revoked, "revoked", defaulted));

// A paired device as ListPairedDevices lists it: the single form, then its
// key's fingerprint and its open connections.
struct PairedDeviceEntry {
  PairedDevice device;
  std::string fingerprint;
  std::uint64_t connections = 0;
  friend bool operator==(const PairedDeviceEntry&, const PairedDeviceEntry&) = default;
};
TESSARIN_JSON_RECORD(PairedDeviceEntry, "PairedDeviceEntry",
  (device, "device", flatten),
  (fingerprint, "fingerprint", required),
  (connections, "connections", required));

struct PairedDevicesReply {
  std::vector<PairedDeviceEntry> devices;
};
TESSARIN_JSON_RECORD(PairedDevicesReply, "PairedDevicesReply", (devices, "devices", required));

struct PairedDeviceReply {
  PairedDevice device;
};
TESSARIN_JSON_RECORD(PairedDeviceReply, "PairedDeviceReply", (device, "device", required));

enum class AuditOutcome : std::uint8_t { Ok, Denied, Error };
TESSARIN_JSON_ENUM(AuditOutcome, (Ok, "ok"), (Denied, "denied"), (Error, "error"));

enum class AuditEvent : std::uint8_t {
  Paired,
  PairingRejected,
  PairingAbandoned,
  Connected,
  Disconnected,
  Revoked,
  AccessChanged,
  Renamed,
  Blocked,
};
TESSARIN_JSON_ENUM(AuditEvent, (Paired, "paired"), (PairingRejected, "pairingRejected"),
                   (PairingAbandoned, "pairingAbandoned"), (Connected, "connected"), (Disconnected, "disconnected"),
                   (Revoked, "revoked"), (AccessChanged, "accessChanged"), (Renamed, "renamed"),
                   (Blocked, "blocked"));

// One entry of the remote-access audit log.
struct RemoteAuditEntry {
  std::uint64_t at = 0;
  std::string device_id;
  std::string method;  // left out when empty
  std::optional<std::string> chat_id;
  AuditOutcome outcome = AuditOutcome::Ok;
  std::optional<AuditEvent> event;
  std::optional<std::string> address;
  std::optional<std::string> detail;
  friend bool operator==(const RemoteAuditEntry&, const RemoteAuditEntry&) = default;
};
TESSARIN_JSON_RECORD(RemoteAuditEntry, "RemoteAuditEntry",
  (at, "at", required),
  (device_id, "deviceId", required),
  (method, "method", defaulted, skip_default),
  (chat_id, "chatId", default_absent),
  (outcome, "outcome", required),
  (event, "event", default_absent),
  (address, "address", default_absent),
  (detail, "detail", default_absent));

struct RemoteAuditReply {
  std::vector<RemoteAuditEntry> entries;  // in the log's order
};
TESSARIN_JSON_RECORD(RemoteAuditReply, "RemoteAuditReply", (entries, "entries", required));

// A host found on the local network: an entry of ListNearbyHosts and an
// item of the nearby-hosts stream.
struct NearbyHost {
  std::string id;
  std::string name;
  std::string fingerprint;
  std::vector<std::string> addresses;
  bool paired = false;
  friend bool operator==(const NearbyHost&, const NearbyHost&) = default;
};
TESSARIN_JSON_RECORD(NearbyHost, "NearbyHost",
  (id, "id", required),
  (name, "name", required),
  (fingerprint, "fingerprint", required),
  (addresses, "addresses", required),
  (paired, "paired", required));

struct NearbyHostsReply {
  std::vector<NearbyHost> hosts;
};
TESSARIN_JSON_RECORD(NearbyHostsReply, "NearbyHostsReply", (hosts, "hosts", required));

// A paired device connected to this engine: an element of the
// WatchRemotePresence items, connected devices first.
struct ConnectedDevice {
  std::string device_id;
  std::string name;
  std::string platform;
  std::uint64_t connections = 0;
  std::optional<std::uint64_t> last_seen_at;
  friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};
TESSARIN_JSON_RECORD(ConnectedDevice, "ConnectedDevice",
  (device_id, "deviceId", required),
  (name, "name", required),
  (platform, "platform", required),
  (connections, "connections", required),
  (last_seen_at, "lastSeenAt", default_absent));

struct RemotePresenceItem {
  std::vector<ConnectedDevice> devices;
};
TESSARIN_JSON_RECORD(RemotePresenceItem, "RemotePresenceItem", (devices, "devices", required));

// How a pairing device got the offer: the typed code or the pair link.
enum class PairingVia : std::uint8_t { Qr, Code };
TESSARIN_JSON_ENUM(PairingVia, (Qr, "qr"), (Code, "code"));

// A pairing request waiting for the user's decision.
struct PendingPairingRequest {
  std::string request_id;
  PairingVia via = PairingVia::Qr;
  std::string name;
  std::string platform;
  std::string app_version;
  std::string client_fingerprint;
  std::vector<RemoteScope> suggested_scopes;
  bool confirm_fingerprint = false;
  std::uint64_t expires_at = 0;
  friend bool operator==(const PendingPairingRequest&, const PendingPairingRequest&) = default;
};
TESSARIN_JSON_RECORD(PendingPairingRequest, "PendingPairingRequest",
  (request_id, "requestId", required),
  (via, "via", required),
  (name, "name", required),
  (platform, "platform", required),
  (app_version, "appVersion", required),
  (client_fingerprint, "clientFingerprint", required),
  (suggested_scopes, "suggestedScopes", required),
  (confirm_fingerprint, "confirmFingerprint", required),
  (expires_at, "expiresAt", required));

// An item of WatchPairingRequests: the waiting request (null when none)
// and this computer's fingerprint.
struct PairingRequestsItem {
  std::optional<PendingPairingRequest> pending;
  std::string host_fingerprint;
};
TESSARIN_JSON_RECORD(PairingRequestsItem, "PairingRequestsItem",
  (pending, "pending", optional, write_null),
  (host_fingerprint, "hostFingerprint", required));

}  // namespace tessarin::api
