/*
 * Runs the host's side of remote access: it opens and settles pairing offers, keeps the paired
 * devices and carries each connection from its handshake to its end. spawn_connection starts
 * serve_connection, which goes on from accept_link to serve_pairing or serve_session. A pairing
 * connection registers its request and waits for approve_pairing or reject_pairing to answer. A
 * session stays in sessions_ while its link runs, where revoking, scope changes and stopping reach
 * it. mutex_ guards offer, waiter, store and sessions; methods ending in _locked expect it held,
 * and no coroutine awaits while holding it.
 */
#include "remote/host.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "remote/keys.hpp"
#include "remote/listener.hpp"
#include "remote/offer.hpp"
#include "rpc/server.hpp"

namespace tessarin::remote {
namespace {

constexpr std::string_view host_target = "tessarin_remote::host";
constexpr std::string_view pairing_target = "tessarin_remote::pairing";

RemoteError pairing_failure(PairingErrorKind kind, std::string field = {}) {
  return RemoteError::pairing_error(PairingError{kind, std::move(field)});
}

// Sixteen random bytes written as a version 4 UUID. Byte 6 keeps its low four bits under a 4, and
// byte 8 its low six under binary 10: 0xAB becomes 0x4B, 0xFF becomes 0xBF. Dashes before bytes 4,
// 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
RemoteResult<std::string> random_uuid() {
  std::array<std::uint8_t, 16> b{};
  if (auto ok = random_bytes(b); !ok) return remote_fail(ok.error());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// Limits what a request suggests, not what can be granted: approve_pairing takes the scopes it is
// given, these two included.
std::vector<RemoteScope> without_terminal_and_admin(std::vector<RemoteScope> scopes) {
  std::erase_if(scopes, [](RemoteScope s) { return s == RemoteScope::Terminal || s == RemoteScope::Admin; });
  return normalize_scopes(std::move(scopes));
}

// Keeps the address alone, without the port.
AuditEntry with_address(AuditEntry e, const boost::asio::ip::tcp::endpoint& peer) {
  e.address = peer.address().to_string();
  return e;
}

std::string peer_text(const boost::asio::ip::tcp::endpoint& peer) { return endpoint_text(peer); }

}  // namespace

// The match is exact and in lower case, so register_request lowers the platform first; "Android"
// as sent would get Workspace as well. A platform not named here gets the wider set.
std::vector<RemoteScope> default_scopes(std::string_view platform) {
  if (platform == "android" || platform == "ipados" || platform == "ios")
    return {RemoteScope::Observe, RemoteScope::Drive, RemoteScope::Review};
  return {RemoteScope::Observe, RemoteScope::Drive, RemoteScope::Review, RemoteScope::Workspace};
}

// Filled by position, so the order must follow the fields of api::PendingPairingRequest. The
// device key itself is left out; the view carries its fingerprint.
api::PendingPairingRequest pending_request_view(const PendingPairing& p) {
  return api::PendingPairingRequest{p.request_id, p.via,         p.name,         p.platform,        p.app_version,
                                    p.fingerprint, p.suggested_scopes, p.confirm_fingerprint, p.expires_at};
}

RemoteHost::RemoteHost(std::string device_id, std::string device_name, Identity identity, PairedDeviceStore store,
                       std::shared_ptr<AuditLog> audit, std::shared_ptr<rpc::RpcHandler> handler,
                       const rt::Clock& clock, std::shared_ptr<const HostSpaces> spaces)
    : device_id_(std::move(device_id)),
      device_name_(std::move(device_name)),
      identity_(identity),
      audit_(std::move(audit)),
      handler_(std::move(handler)),
      clock_(clock),
      spaces_(std::move(spaces)),
      store_(std::move(store)) {
  // publish_connections_locked expects the lock. Publishing here gives connections_watch_ the
  // stored devices before the first connection comes.
  std::lock_guard lock(mutex_);
  publish_connections_locked();
}

RemoteResult<std::shared_ptr<RemoteHost>> RemoteHost::open(const std::filesystem::path& data_dir, std::string device_id,
                                                           std::string device_name,
                                                           std::shared_ptr<rpc::RpcHandler> handler,
                                                           const rt::Clock& clock,
                                                           std::optional<rt::Executor> blocking,
                                                           std::shared_ptr<const HostSpaces> spaces) {
  auto identity = Identity::load_or_create(data_dir);
  if (!identity) return remote_fail(identity.error());
  auto store = PairedDeviceStore::load(data_dir);
  if (!store) return remote_fail(store.error());
  std::shared_ptr<AuditLog> audit = AuditLog::open(data_dir);
  if (blocking) audit->rewrite_on(std::move(*blocking));
  // The host has to be owned by a shared_ptr, because spawn_connection calls shared_from_this.
  return std::shared_ptr<RemoteHost>(new RemoteHost(std::move(device_id), std::move(device_name), *identity,
                                                    std::move(*store), std::move(audit), std::move(handler), clock,
                                                    std::move(spaces)));
}

// The qualified name is needed: inside the class the member fingerprint hides the free function.
std::string RemoteHost::fingerprint() const { return remote::fingerprint(identity_.public_key); }

// Gives a copy, which can be out of date once the lock is released; serve_session therefore looks
// the device up again before it registers a session.
std::optional<PairedDevice> RemoteHost::find_device(const Key32& device_key) {
  std::lock_guard lock(mutex_);
  return store_.find_by_key(device_key);
}

// Derives the key for a pairing handshake from the open offer's code or secret. The offer's
// generation goes along with it, so that register_request can tell a handshake begun on an earlier
// offer. A claimed offer gives no key, which keeps it to one request.
RemoteResult<LinkHost::OfferKey> RemoteHost::pairing_psk(PairVia via) {
  std::lock_guard lock(mutex_);
  expire_offer_locked(now_seconds());
  if (!offer_) return remote_fail(pairing_failure(PairingErrorKind::NoOffer));
  if (offer_->request) return remote_fail(pairing_failure(PairingErrorKind::Claimed));
  Key32 psk = via == PairVia::Code ? pairing_psk_from_code(offer_->code) : pairing_psk_from_secret(offer_->secret);
  return OfferKey{psk, offer_->generation};
}

// An unclaimed offer ends at its own deadline, a claimed one at its request's: an offer due at
// 1000 and claimed at 990 lasts until 990 + pending_request_seconds. At the deadline itself it is
// already gone. waiter_ is left alone, as the waiting connection has its own timer.
void RemoteHost::expire_offer_locked(std::uint64_t now) {
  if (!offer_) return;
  const std::uint64_t deadline = offer_->request ? offer_->request->expires_at : offer_->expires_at;
  if (now >= deadline) offer_.reset();
}

// Expires the offer first, so a request that ran out is not shown. As this can reset offer_,
// callers must take what they need from it beforehand. The watch is sent to only when the value
// differs.
void RemoteHost::publish_pairing_locked() {
  expire_offer_locked(now_seconds());
  std::optional<PendingPairing> value;
  if (offer_ && offer_->request) value = offer_->request;
  if (pairing_watch_.get() != value) pairing_watch_.send(std::move(value));
}

// Counts entries in sessions_, so a session told to end still counts until its serve_session
// removes it.
std::size_t RemoteHost::live_count_locked(std::string_view device_id) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(sessions_, [&](const auto& s) { return s.second.device_id == device_id; }));
}

std::size_t RemoteHost::live_session_count(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  return live_count_locked(device_id);
}

void RemoteHost::publish_connections_locked() {
  std::vector<api::ConnectedDevice> view;
  // Revoked devices are left out here, while list_devices shows them.
  for (const auto& d : store_.devices())
    if (!d.revoked) view.push_back({d.id, d.name, d.platform, live_count_locked(d.id), d.last_seen_at});
  // Live devices come first, then those seen before, newest first, then those never seen; ties
  // keep the store's order. A live one seen at 50, an idle one seen at 90 and one never seen come
  // out in that order. The has_value test must precede the last line, which reads both times.
  std::ranges::stable_sort(view, [](const api::ConnectedDevice& a, const api::ConnectedDevice& b) {
    const bool a_live = a.connections > 0, b_live = b.connections > 0;
    if (a_live != b_live) return a_live;
    if (a.last_seen_at.has_value() != b.last_seen_at.has_value()) return a.last_seen_at.has_value();
    return a.last_seen_at && *a.last_seen_at > *b.last_seen_at;
  });
  if (connections_watch_.get() != view) connections_watch_.send(std::move(view));
}

// A decision for another request, or with nobody waiting, is dropped. The waiter is moved out and
// cleared before the send, so a request is answered at most once.
void RemoteHost::deliver_decision_locked(std::string_view request_id, PairingDecision decision) {
  if (!waiter_) return;
  if (waiter_->request_id != request_id) return;
  auto waiter = std::move(*waiter_);
  waiter_.reset();
  waiter.sender.send(std::move(decision));
}

RemoteResult<PairingOffer> RemoteHost::begin_pairing(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_seconds();
  Key32 secret{};
  // Both random values are drawn before offer_ is touched, so a failure here leaves an earlier
  // offer open.
  if (auto ok = random_bytes(secret); !ok) return remote_fail(ok.error());
  auto code = random_code_value();
  if (!code) return remote_fail(code.error());
  // The new generation shuts out handshakes that took their key from the offer being replaced.
  ++offer_counter_;
  offer_ = OpenOffer{device_id_, device_name_, std::nullopt, 0, offer_counter_, secret, *code,
                     now + offer_lifetime_seconds};
  // A request waiting on the replaced offer loses its sender; serve_pairing takes a decision that
  // comes up empty as a rejection.
  waiter_.reset();
  // Built before publishing, because publish_pairing_locked may reset offer_.
  PairingOffer out{format_link(device_id_, device_name_, identity_.public_key, secret, addresses, offer_->expires_at),
                   format_code(*code), offer_->expires_at};
  publish_pairing_locked();
  return out;
}

void RemoteHost::cancel_pairing() {
  std::lock_guard lock(mutex_);
  offer_.reset();
  waiter_.reset();
  publish_pairing_locked();
}

// Grants the waiting request. The device list is changed in a copy and written first, and the
// offer is used up only after that, so a failed write leaves the request there to be approved
// again.
RemoteResult<PairedDevice> RemoteHost::approve_pairing(std::string_view request_id,
                                                       const std::vector<RemoteScope>& granted_in,
                                                       bool fingerprint_confirmed) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_seconds();
  expire_offer_locked(now);
  if (!offer_ || !offer_->request || offer_->request->request_id != request_id)
    return remote_fail(pairing_failure(PairingErrorKind::UnknownRequest));
  // A reference into offer_, so it must not be used once the offer is moved out below.
  const PendingPairing& request = *offer_->request;
  if (request.confirm_fingerprint && !fingerprint_confirmed)
    return remote_fail(pairing_failure(PairingErrorKind::FingerprintNotConfirmed));
  const auto granted = normalize_scopes(granted_in);
  const std::string name = clean_text(request.name, 64).value_or("Device");

  auto devices = store_.snapshot();
  // A device whose key is already paired keeps its id and creation time and gets the new name,
  // platform and scopes. Revoked entries do not match, so a revoked device that pairs again gets a
  // new entry with a new id.
  auto known = std::ranges::find_if(
      devices, [&](const PairedDevice& d) { return !d.revoked && d.public_key.bytes == request.device_key; });
  // An index, because push_back can invalidate iterators into the list.
  std::size_t index = 0;
  if (known != devices.end()) {
    known->name = name;
    known->platform = request.platform;
    known->scopes = granted;
    index = static_cast<std::size_t>(known - devices.begin());
  } else {
    auto id = random_uuid();
    if (!id) return remote_fail(id.error());
    PairedDevice d;
    d.id = std::move(*id);
    d.name = name;
    d.platform = request.platform;
    d.public_key.bytes = request.device_key;
    d.scopes = granted;
    d.created_at = now;
    devices.push_back(std::move(d));
    index = devices.size() - 1;
  }
  // Copied out before the list is moved into the store.
  PairedDevice stored = devices[index];
  if (auto saved = written(store_.replace(std::move(devices))); !saved) return remote_fail(saved.error());

  // Moved out rather than just reset, since the approval sent to the device carries the offer's
  // device id and name.
  OpenOffer used = std::move(*offer_);
  offer_.reset();
  LOG_INFO(host_target, "remote: device paired", {"device", stored.id}, {"name", stored.name},
           {"scopes", scope_names(granted)});
  auto entry = audit_event(now, stored.id, AuditEvent::Paired);
  entry.detail = cut_audit_text(scope_names(granted));
  record(entry);
  deliver_decision_locked(request_id, PairApproved{used.device_id, used.name, granted});
  publish_pairing_locked();
  publish_connections_locked();
  return stored;
}

RemoteResult<void> RemoteHost::reject_pairing(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_seconds();
  expire_offer_locked(now);
  if (!offer_ || !offer_->request || offer_->request->request_id != request_id)
    return remote_fail(pairing_failure(PairingErrorKind::UnknownRequest));
  // Copied first, as the reset destroys the request it belongs to.
  std::string name = offer_->request->name;
  offer_.reset();
  auto entry = audit_event(now, "", AuditEvent::PairingRejected);
  entry.detail = cut_audit_text(name);
  record(entry);
  deliver_decision_locked(request_id, PairRejected{});
  publish_pairing_locked();
  return {};
}

// Called by serve_pairing when the device broke off or the time ran out. An offer that was settled
// or replaced meanwhile does not match the id and is left alone.
void RemoteHost::abandon_pairing(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_seconds();
  // Not expired first: a request that ran out is abandoned and audited.
  if (offer_ && offer_->request && offer_->request->request_id == request_id) {
    std::string name = offer_->request->name;
    offer_.reset();
    auto entry = audit_event(now, "", AuditEvent::PairingAbandoned);
    entry.detail = cut_audit_text(name);
    record(entry);
  }
  // The waiter can outlast its offer, so it is checked and cleared on its own.
  if (waiter_ && waiter_->request_id == request_id) waiter_.reset();
  publish_pairing_locked();
}

std::vector<api::PairedDeviceEntry> RemoteHost::list_devices() {
  std::lock_guard lock(mutex_);
  std::vector<api::PairedDeviceEntry> out;
  for (const auto& d : store_.devices())
    out.push_back({d, remote::fingerprint(d.public_key.bytes), live_count_locked(d.id)});
  return out;
}

// An unknown or revoked id gives an empty optional, not an error. The name is changed and written
// first, then the scopes, each on a snapshot of its own because the write moves the list away.
RemoteResult<std::optional<PairedDevice>> RemoteHost::update_device(std::string_view id,
                                                                    std::optional<std::string> name,
                                                                    std::optional<std::vector<RemoteScope>> scopes) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_seconds();
  // Its result is used without a check against the end: `first` showed, under this same lock, that
  // an unrevoked device has the id.
  auto unrevoked = [&](std::vector<PairedDevice>& list) {
    return std::ranges::find_if(list, [&](const PairedDevice& d) { return d.id == id && !d.revoked; });
  };
  const PairedDevice* first = remote::find_device(store_.devices(), id);
  if (!first || first->revoked) return std::optional<PairedDevice>{};
  if (name) {
    auto cleaned = clean_text(*name, 64);
    if (!cleaned) return remote_fail(pairing_failure(PairingErrorKind::InvalidRequest, "name"));
    auto devices = store_.snapshot();
    auto it = unrevoked(devices);
    // Compared before the assignment. The list is written either way, but the audit log gets an
    // entry only for a real change.
    const bool changed = it->name != *cleaned;
    it->name = *cleaned;
    if (auto stored = written(store_.replace(std::move(devices))); !stored) return remote_fail(stored.error());
    if (changed) {
      auto entry = audit_event(now, std::string(id), AuditEvent::Renamed);
      entry.detail = cut_audit_text(*cleaned);
      record(entry);
    }
  }
  if (scopes) {
    const auto next = normalize_scopes(*scopes);
    auto devices = store_.snapshot();
    auto it = unrevoked(devices);
    const bool changed = it->scopes != next;
    it->scopes = next;
    if (auto stored = written(store_.replace(std::move(devices))); !stored) return remote_fail(stored.error());
    // Live sessions follow only after the write succeeded. The cell is the one given to their
    // ScopedHandler, so new scopes reach an open link without a reconnect.
    for (auto& [conn, session] : sessions_)
      if (session.device_id == id) session.scopes->set(scope_bits(next));
    if (changed) {
      auto entry = audit_event(now, std::string(id), AuditEvent::AccessChanged);
      entry.detail = cut_audit_text(scope_names(next));
      record(entry);
    }
  }
  publish_connections_locked();
  return std::optional<PairedDevice>(*remote::find_device(store_.devices(), id));
}

// Gives true when the revocation was written, false when there is nothing to revoke, and an error
// when the device is cut off but the list could not be written. In that last case the id is kept
// in unsaved_revocations_, so that a repeated call still finds the device and tries the write
// again.
RemoteResult<bool> RemoteHost::revoke_device(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto& held = store_.held();
  const bool unsaved = std::ranges::find(unsaved_revocations_, id) != unsaved_revocations_.end();
  auto it = std::ranges::find_if(held, [&](const PairedDevice& d) { return d.id == id && (!d.revoked || unsaved); });
  if (it == held.end()) return false;
  // Memory first: the device is cut off for this run whatever the disk
  // says, and every later write of the list carries the flag.
  it->revoked = true;
  auto saved = written(store_.write_file(held));
  if (!saved && !unsaved) unsaved_revocations_.emplace_back(id);
  // Runs whether or not the write succeeded. The entries stay in sessions_ until each
  // serve_session erases its own.
  for (auto& [conn, session] : sessions_)
    if (session.device_id == id) session.end(KickReason::Revoke);
  LOG_INFO(host_target, "remote: device revoked", {"device", id});
  record(audit_event(now_seconds(), std::string(id), AuditEvent::Revoked));
  publish_connections_locked();
  if (!saved) return remote_fail(saved.error());
  return true;
}

// Ends the live sessions and turns away connections still in their handshake: they carry the
// generation seen on arrival, which no longer matches in serve_session. Connections spawned later
// take the new value and can be served. Offers have a separate count, offer_counter_.
void RemoteHost::stop() {
  std::lock_guard lock(mutex_);
  ++generation_;
  for (auto& [conn, session] : sessions_) session.end(KickReason::Close);
  offer_.reset();
  waiter_.reset();
  publish_pairing_locked();
}

RemoteResult<void> RemoteHost::touch_locked(std::string_view device_id) {
  return store_.touch(device_id, now_seconds());
}

// The device list is written whole, with the revoked flags in it, so one successful write settles
// all the revocations that were still unsaved.
RemoteResult<void> RemoteHost::written(RemoteResult<void> result) {
  if (result) unsaved_revocations_.clear();
  return result;
}

// ---- connections ----

void RemoteHost::handshake_failed(const RemoteError& error, bool pairing_attempt,
                                  const boost::asio::ip::tcp::endpoint& peer, const AddressKey& key) {
  LOG_INFO(host_target, "remote: handshake failed", {"peer", peer_text(peer)}, {"error", error.text()});
  // Two counts run side by side. This one belongs to the offer, so failures from different
  // addresses add up; the one below belongs to the address and also takes failed resumes.
  if (pairing_attempt) {
    std::lock_guard lock(mutex_);
    expire_offer_locked(now_seconds());
    // The order of the tests matters: && stops early, so `failures` rises only for an open offer
    // without a request. Failed handshakes cannot cancel an offer that a device has already
    // claimed.
    if (offer_ && !offer_->request && ++offer_->failures >= offer_failure_limit) {
      LOG_WARN(pairing_target, "remote: pairing offer cancelled after repeated failed handshakes");
      offer_.reset();
      waiter_.reset();
    }
    publish_pairing_locked();
  }
  if (failures_.record_failure(key, clock_.now())) {
    LOG_WARN(host_target, "remote: too many failed handshakes; blocking the address", {"peer", peer_text(peer)});
    auto entry = with_address(audit_event(now_seconds(), "", AuditEvent::Blocked), peer);
    entry.detail = cut_audit_text(error.text());
    record(entry);
  }
}

rt::Awaitable<void> RemoteHost::serve_connection(boost::asio::ip::tcp::socket socket,
                                                 boost::asio::ip::tcp::endpoint peer, HandshakeSlot slot,
                                                 std::uint64_t generation) {
  // Filled in by accept_link through the pointer, as a failed handshake gives back only an error.
  bool pairing_attempt = false;
  auto cut = co_await rt::with_cancel(
      slot.shed(), accept_link(std::move(socket), *this, clock_, &pairing_attempt, [&slot] { slot.mark_proven(); }));
  // Cut short, a step may still end with its own error, or even succeed.
  if (!cut || slot.shed().is_cancelled()) {
    // Full of handshakes whose peers proved nothing, the host let a newer
    // connection have this one's slot. The peer did nothing wrong that it
    // knows of, so this is no failure of its address: counted, it would let
    // anyone who floods the host block the addresses of the devices it cut.
    LOG_INFO(host_target, "remote: dropping an unproven handshake for a newer connection", {"peer", peer_text(peer)});
    co_return;
  }
  auto accepted = std::move(*cut);
  if (!accepted) {
    handshake_failed(accepted.error(), pairing_attempt, peer, slot.key());
    co_return;
  }
  // A pairing connection keeps its handshake slot in this frame until it ends, while serve_session
  // gets the slot by reference to ask for a session slot with it.
  if (auto* pairing = std::get_if<PairingLink>(&*accepted)) {
    co_await serve_pairing(std::move(*pairing), peer);
    co_return;
  }
  co_await serve_session(std::move(std::get<ResumedLink>(*accepted)), peer, generation, slot);
}

void RemoteHost::spawn_connection(const rt::Executor& ex, boost::asio::ip::tcp::socket socket,
                                  boost::asio::ip::tcp::endpoint peer, HandshakeSlot slot) {
  // The generation as the connection arrives: a stop from here on refuses it.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  // The task's frame holds the host.
  auto run = [](std::shared_ptr<RemoteHost> self, boost::asio::ip::tcp::socket s, boost::asio::ip::tcp::endpoint p,
                HandshakeSlot h, std::uint64_t g) -> rt::Awaitable<void> {
    // The arguments come as parameters by value, so the coroutine's frame owns them. Captures
    // would live in `run`, which is gone once spawn_connection returns.
    co_await self->serve_connection(std::move(s), p, std::move(h), g);
  };
  (void)connections_.spawn(ex, run(shared_from_this(), std::move(socket), peer, std::move(slot), generation));
}

// Makes a finished pairing handshake the offer's one pending request and gives back the receiver
// for its decision. `now` is set here so that the caller counts the time left from the same
// reading that set expires_at.
RemoteResult<RemoteHost::Registered> RemoteHost::register_request(const PairingLink& link, std::uint64_t& now) {
  std::lock_guard lock(mutex_);
  now = now_seconds();
  // Each return goes through here, since the offer may have expired or been claimed on the way and
  // watchers must see it.
  auto finish = [&](RemoteResult<Registered> r) {
    publish_pairing_locked();
    return r;
  };
  // The texts are checked before the offer is claimed, so a request with an unusable name leaves
  // the offer open for another.
  auto name = clean_text(link.request.name, 64);
  if (!name) return finish(remote_fail(pairing_failure(PairingErrorKind::InvalidRequest, "name")));
  auto platform = clean_text(link.request.platform, 32);
  if (!platform) return finish(remote_fail(pairing_failure(PairingErrorKind::InvalidRequest, "platform")));
  *platform = text::ascii_lower(*platform);
  auto version = clean_text(link.request.app_version, 32);
  if (!version) return finish(remote_fail(pairing_failure(PairingErrorKind::InvalidRequest, "appVersion")));
  expire_offer_locked(now);
  if (!offer_) return finish(remote_fail(pairing_failure(PairingErrorKind::NoOffer)));
  if (offer_->request) return finish(remote_fail(pairing_failure(PairingErrorKind::Claimed)));
  // The handshake took its key from an offer that has since been replaced; the device gets the
  // same answer as when none is open.
  if (offer_->generation != link.generation) return finish(remote_fail(pairing_failure(PairingErrorKind::NoOffer)));
  auto id = random_uuid();
  if (!id) return finish(remote_fail(id.error()));
  PendingPairing p;
  p.request_id = *id;
  p.name = *name;
  p.platform = *platform;
  p.app_version = *version;
  p.fingerprint = remote::fingerprint(link.device_key);
  p.device_key = link.device_key;
  p.expires_at = now + pending_request_seconds;
  p.via = link.via;
  // A request that came by code makes approve_pairing insist on a confirmed fingerprint.
  p.confirm_fingerprint = link.via == PairVia::Code;
  p.suggested_scopes =
      without_terminal_and_admin(link.request.requested_scopes ? *link.request.requested_scopes : default_scopes(p.platform));
  // Request and waiter are set under one lock, so an approval cannot find the request before its
  // waiter is there.
  offer_->request = p;
  auto [tx, rx] = rt::oneshot<PairingDecision>();
  waiter_ = Waiter{p.request_id, std::move(tx)};
  return finish(Registered{p.request_id, p.name, p.expires_at, std::move(rx)});
}

namespace {

// Empty when the wait ended without a decision.
struct DecisionArrived {
  std::optional<PairingDecision> decision;
};
struct RequestTimedOut {};
// Also stands for a failed read or a device that left, as the reader sends it however recv_message
// returns.
struct DeviceSpoke {};
using WaitEvent = std::variant<DecisionArrived, RequestTimedOut, DeviceSpoke>;

}  // namespace

// Three parts race: the decision, the deadline and a read from the device. The first event settles
// what the device is told. The parts use the socket and the signals in this frame, so the method
// returns only after they have all finished.
rt::Awaitable<void> RemoteHost::serve_pairing(PairingLink link, const boost::asio::ip::tcp::endpoint& peer) {
  std::uint64_t now = 0;
  auto registered = register_request(link, now);
  std::optional<PairResult> result;
  std::array<boost::asio::cancellation_signal, 3> stops;
  std::size_t running = 0;
  auto [finished_tx, finished] = rt::unbounded_channel<int>();
  if (!registered) {
    const RemoteError& e = registered.error();
    LOG_INFO(host_target, "remote: pairing request refused", {"peer", peer_text(peer)}, {"error", e.text()});
    // A missing or expired offer is reported as expired; other refusals, such as an unusable name
    // or an offer already claimed, as a rejection.
    const bool gone = e.kind == RemoteErrorKind::Pairing &&
                      (e.pairing.kind == PairingErrorKind::NoOffer || e.pairing.kind == PairingErrorKind::Expired);
    result = gone ? PairResult(PairExpired{}) : PairResult(PairRejected{});
  } else {
    LOG_INFO(host_target, "remote: pairing request waiting for approval", {"peer", peer_text(peer)},
             {"name", registered->name});
    // The subtraction is unsigned, so it is guarded: 100 - 105 would wrap to an enormous wait. The
    // seconds left are then added to clock_'s present instant, because the timer waits on that
    // clock.
    const std::uint64_t left = registered->expires_at > now ? registered->expires_at - now : 0;
    const rt::Instant deadline = clock_.now() + std::chrono::seconds(left);
    auto [events_tx, events] = rt::unbounded_channel<WaitEvent>();
    auto ex = co_await boost::asio::this_coro::executor;
    // The completion handler runs whether the part returns, throws or is cancelled, so each start
    // gives one message on `finished`.
    auto start = [&](std::size_t i, rt::Awaitable<void> part) {
      ++running;
      boost::asio::co_spawn(ex, std::move(part),
                            boost::asio::bind_cancellation_slot(
                                stops[i].slot(), [done = finished_tx](std::exception_ptr) { done.try_send(1); }));
    };
    auto decision_part = [](rt::OneshotReceiver<PairingDecision> r, rt::Sender<WaitEvent> tx) -> rt::Awaitable<void> {
      auto d = co_await r.recv();
      tx.try_send(DecisionArrived{std::move(d)});
    };
    auto timer_part = [](const rt::Clock& clock, rt::Instant at, rt::Sender<WaitEvent> tx) -> rt::Awaitable<void> {
      // A wait cut off by stops[1] must not be reported as a timeout.
      if (co_await clock.wait_until(at)) tx.try_send(RequestTimedOut{});
    };
    auto reader_part = [](LinkSocket& socket, rt::Sender<WaitEvent> tx) -> rt::Awaitable<void> {
      (void)co_await socket.recv_message();
      tx.try_send(DeviceSpoke{});
    };
    start(0, decision_part(std::move(registered->decision), events_tx));
    start(1, timer_part(clock_, deadline, events_tx));
    start(2, reader_part(*link.socket, events_tx));
    // With this sender gone, recv can come up empty once the parts have ended without an event,
    // instead of waiting on.
    events_tx.reset();
    auto event = co_await events.recv();
    stops[0].emit(boost::asio::cancellation_type::terminal);
    stops[1].emit(boost::asio::cancellation_type::terminal);
    // `result` stays empty here, so nothing is sent to a device that broke off or spoke before the
    // decision.
    if (!event || std::holds_alternative<DeviceSpoke>(*event)) {
      abandon_pairing(registered->request_id);
    } else if (std::holds_alternative<RequestTimedOut>(*event)) {
      abandon_pairing(registered->request_id);
      result = PairExpired{};
    } else {
      auto& d = std::get<DecisionArrived>(*event).decision;
      if (d && std::holds_alternative<PairApproved>(*d)) result = std::get<PairApproved>(std::move(*d));
      else result = PairRejected{};
    }
  }
  if (result) {
    auto sent = co_await send_envelope(*link.socket, link.crypto, write_pair_result(*result));
    if (!sent)
      LOG_INFO(host_target, "remote: sending the pairing result failed", {"peer", peer_text(peer)},
               {"error", sent.error().text()});
    co_await link.socket->close();
  }
  // The reader is stopped last, after a result has been sent and the socket closed. For a refused
  // request nothing was started, and the signals have no effect.
  stops[2].emit(boost::asio::cancellation_type::terminal);
  finished_tx.reset();
  // Three endings are awaited, or none for a refused request. Returning sooner would destroy the
  // socket and signals under parts that still use them.
  for (std::size_t i = 0; i < running; ++i) (void)co_await finished.recv();
}

rt::Awaitable<void> RemoteHost::serve_session(ResumedLink link, const boost::asio::ip::tcp::endpoint& peer,
                                              std::uint64_t generation, HandshakeSlot& slot) {
  const std::string device_id = link.device.id;
  // Held in this frame for as long as the session lasts.
  auto session_slot = slots_->try_session(slot);
  if (auto* refusal = std::get_if<SlotRefusal>(&session_slot)) {
    LOG_WARN(host_target, "remote: refusing a session", {"peer", peer_text(peer)}, {"device", device_id},
             {"full", refusal_text(*refusal)});
    co_await link.socket->close();
    co_return;
  }
  std::uint64_t conn = 0;
  std::shared_ptr<ScopeCell> cell;
  // Room for one kick, so that one sent between the registration below and the start of run_link
  // waits there for the link.
  auto [kick_tx, kick_rx] = rt::channel<KickReason>(1);
  {
    std::lock_guard lock(mutex_);
    // Looked up again because the device may have been revoked or changed since accept_link found
    // it. The scopes are taken from this entry, not from link.device.
    auto current = std::ranges::find_if(store_.devices(), [&](const PairedDevice& d) {
      return !d.revoked && d.public_key.bytes == link.device.public_key.bytes && d.id == device_id;
    });
    if (generation != generation_ || current == store_.devices().end()) {
      LOG_INFO(host_target, "remote: device revoked or listener stopped during the handshake",
               {"peer", peer_text(peer)}, {"device", device_id});
      // Closed below, outside the lock.
      cell = nullptr;
    } else {
      const ScopeBits bits = scope_bits(current->scopes);
      std::vector<std::uint64_t> mine;
      for (const auto& [id, s] : sessions_)
        if (s.device_id == device_id) mine.push_back(id);
      if (mine.size() >= max_sessions_per_device) {
        // Makes room for the new session. If the limit were 3 and 4 entries were there, 4 - 2 = 2
        // would be told to end. More than the limit can be present, because ended sessions stay
        // until their own serve_session erases them. The test above keeps the unsigned subtraction
        // from wrapping.
        for (std::size_t i = 0; i < mine.size() - (max_sessions_per_device - 1); ++i) {
          sessions_.at(mine[i]).end(KickReason::Close);
          LOG_INFO(host_target, "remote: closing the device's oldest session", {"device", device_id},
                   {"conn", mine[i]});
        }
      }
      conn = next_connection_.fetch_add(1);
      cell = std::make_shared<ScopeCell>(bits);
      // Done before publishing, so that the view shows the new time. A failure is only logged and
      // the session goes on.
      if (auto touched = touch_locked(device_id); !touched)
        LOG_WARN(host_target, "remote: recording last seen failed", {"error", touched.error().text()});
      // From here on revoke_device, update_device and stop can reach the session.
      sessions_.emplace(conn, HostSession{std::move(kick_tx), device_id, cell});
      record(with_address(audit_event(now_seconds(), device_id, AuditEvent::Connected), peer));
      publish_connections_locked();
    }
  }
  // Closing has to await, which must not happen with mutex_ held, so a null cell carries the
  // refusal out of the locked block.
  if (!cell) {
    co_await link.socket->close();
    co_return;
  }
  LOG_INFO(host_target, "remote: device connected", {"peer", peer_text(peer)}, {"device", device_id},
           {"name", link.device.name});

  // The link serves the device's calls itself: each starts from the read of
  // its envelope and its reply is written from the call, on the link's task.
  LinkRun run{std::move(link.socket), std::move(link.crypto), std::move(link.first_envelope), {}, {},
              KickKeepalive{std::move(kick_rx)}};
  run.serve = std::make_shared<ScopedHandler>(handler_, device_id_, device_id, cell, audit_, clock_, resends_, spaces_);
  // Comes back once the link has ended, be it by the device, an error or a kick.
  LinkEnd end = co_await run_link(std::move(run), clock_);

  std::lock_guard lock(mutex_);
  // Erased before publishing, so the view no longer counts this session: a device with one session
  // is shown with 0 connections. It also frees the session's place under max_sessions_per_device.
  sessions_.erase(conn);
  if (auto touched = touch_locked(device_id); !touched)
    LOG_WARN(host_target, "remote: recording last seen failed", {"error", touched.error().text()});
  publish_connections_locked();
  record(with_address(audit_event(now_seconds(), device_id, AuditEvent::Disconnected), peer));
  LOG_INFO(host_target, "remote: device disconnected", {"peer", peer_text(peer)}, {"device", device_id},
           {"end", link_end_text(end)});
}

}  // namespace tessarin::remote
