// The remote-access host: this engine's identity, its paired devices, the
// audit log, the connection limits, the open pairing offer with its one
// pending request, and the sessions of connected devices. It answers the
// link's accept (LinkHost), runs one task per admitted connection
// (serve_connection), and carries the user's pairing and device-management
// operations.
//
// Thread-safe: one state mutex guards the offer, the pending request, the
// paired-device store (its file writes included), the session table and the
// generation; it is taken before the audit log's own lock, never after, and
// never while the slot tables' locks are held. Every operation runs under
// it from start to end and never waits while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "remote/audit.hpp"
#include "remote/identity.hpp"
#include "remote/link.hpp"
#include "remote/paired_devices.hpp"
#include "remote/pairing_messages.hpp"
#include "remote/resend_memory.hpp"
#include "remote/scoped.hpp"
#include "remote/slots.hpp"
#include "rpc/handler.hpp"

namespace tessarin::remote {

inline constexpr std::uint64_t pending_request_seconds = 120;
inline constexpr std::uint32_t offer_failure_limit = 10;
inline constexpr std::size_t max_sessions_per_device = 4;

struct PendingPairing {
  std::string request_id;
  std::string name;
  std::string platform;
  std::string app_version;
  std::string fingerprint;
  Key32 device_key{};
  std::uint64_t expires_at = 0;
  PairVia via = PairVia::Qr;
  bool confirm_fingerprint = false;
  std::vector<RemoteScope> suggested_scopes;
  friend bool operator==(const PendingPairing&, const PendingPairing&) = default;
};

struct OpenOffer {
  std::string device_id;
  std::string name;
  std::optional<PendingPairing> request;
  std::uint32_t failures = 0;
  std::uint64_t generation = 0;
  Key32 secret{};
  std::uint64_t code = 0;
  std::uint64_t expires_at = 0;
};

using PairingDecision = std::variant<PairApproved, PairRejected>;

struct PairingOffer {
  std::string link;
  std::string code;
  std::uint64_t expires_at = 0;
};

// Default scopes by lower-cased platform: phones and tablets get no
// workspace.
std::vector<RemoteScope> default_scopes(std::string_view platform);

class RemoteHost final : public LinkHost, public std::enable_shared_from_this<RemoteHost> {
public:
  // Opens identity.key, paired-devices.json and the audit log, in that
  // order; the first two can fail the opening, the audit log cannot. With
  // `blocking`, the audit log's rewrites run on its blocking pool. `spaces`
  // tells the scope check which spaces this host holds (none without it).
  static RemoteResult<std::shared_ptr<RemoteHost>> open(const std::filesystem::path& data_dir, std::string device_id,
                                                        std::string device_name,
                                                        std::shared_ptr<rpc::RpcHandler> handler,
                                                        const rt::Clock& clock,
                                                        std::optional<rt::Executor> blocking = std::nullopt,
                                                        std::shared_ptr<const HostSpaces> spaces = nullptr);
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }
  std::string fingerprint() const;
  const std::shared_ptr<ConnectionSlots>& slots() const { return slots_; }
  HandshakeFailures& failures() { return failures_; }
  const std::shared_ptr<AuditLog>& audit() const { return audit_; }
  const rt::Clock& clock() const { return clock_; }

  // LinkHost
  Identity identity() const override { return identity_; }
  std::optional<PairedDevice> find_device(const Key32& device_key) override;
  RemoteResult<OfferKey> pairing_psk(PairVia via) override;

  // Pairing (the user's side).
  RemoteResult<PairingOffer> begin_pairing(const std::vector<std::string>& addresses);
  void cancel_pairing();
  RemoteResult<PairedDevice> approve_pairing(std::string_view request_id, const std::vector<RemoteScope>& granted,
                                             bool fingerprint_confirmed);
  RemoteResult<void> reject_pairing(std::string_view request_id);

  // Devices.
  std::vector<api::PairedDeviceEntry> list_devices();
  // nullopt: no unrevoked device with that id.
  RemoteResult<std::optional<PairedDevice>> update_device(std::string_view id, std::optional<std::string> name,
                                                          std::optional<std::vector<RemoteScope>> scopes);
  // False: no unrevoked device with that id. A failed write still cuts the
  // device off for this run and is carried by every later write.
  RemoteResult<bool> revoke_device(std::string_view id);
  // Ends every session, closes the offer, refuses handshakes under way.
  void stop();

  rt::WatchReceiver<std::optional<PendingPairing>> watch_pairing() const { return pairing_watch_.subscribe(); }
  rt::WatchReceiver<std::vector<api::ConnectedDevice>> watch_connections() const {
    return connections_watch_.subscribe();
  }
  std::size_t live_session_count(std::string_view device_id) const;

  // Starts a tracked task for one admitted connection.
  void spawn_connection(const rt::Executor& ex, boost::asio::ip::tcp::socket socket,
                        boost::asio::ip::tcp::endpoint peer, HandshakeSlot slot);
  // Waits until every connection task has ended (after stop()).
  rt::Awaitable<void> connections_ended() { co_await connections_.wait(); }
  // Cuts the connection tasks still running short (a handshake that would
  // take up to its 10 seconds); for shutdown, after stop().
  void abort_connections() { connections_.abort_all(); }

  // One admitted connection, from its first byte to its end; `generation`
  // is the host's when it arrived.
  rt::Awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                       HandshakeSlot slot, std::uint64_t generation);

private:
  struct HostSession {
    // Used once: emptied by the kick that ends the session.
    std::optional<rt::Sender<KickReason>> kick;
    std::string device_id;
    std::shared_ptr<ScopeCell> scopes;
    void end(KickReason reason) {
      scopes->set(0);
      if (kick) kick->try_send(reason);
      kick.reset();
    }
  };
  struct Waiter {
    std::string request_id;
    rt::OneshotSender<PairingDecision> sender;
  };
  struct Registered {
    std::string request_id;
    std::string name;
    std::uint64_t expires_at = 0;
    rt::OneshotReceiver<PairingDecision> decision;
  };

  RemoteHost(std::string device_id, std::string device_name, Identity identity, PairedDeviceStore store,
             std::shared_ptr<AuditLog> audit, std::shared_ptr<rpc::RpcHandler> handler, const rt::Clock& clock,
             std::shared_ptr<const HostSpaces> spaces);

  std::uint64_t now_seconds() const { return unix_seconds(clock_); }
  void expire_offer_locked(std::uint64_t now);
  void publish_pairing_locked();
  void publish_connections_locked();
  std::size_t live_count_locked(std::string_view device_id) const;
  void deliver_decision_locked(std::string_view request_id, PairingDecision decision);
  void abandon_pairing(std::string_view request_id);
  RemoteResult<void> touch_locked(std::string_view device_id);
  // Any write of the held list carries this run's revocations.
  RemoteResult<void> written(RemoteResult<void> result);
  void record(const AuditEntry& entry) { audit_->record(entry); }

  RemoteResult<Registered> register_request(const PairingLink& link, std::uint64_t& now);
  rt::Awaitable<void> serve_pairing(PairingLink link, const boost::asio::ip::tcp::endpoint& peer);
  rt::Awaitable<void> serve_session(ResumedLink link, const boost::asio::ip::tcp::endpoint& peer,
                                    std::uint64_t generation, HandshakeSlot& slot);
  void handshake_failed(const RemoteError& error, bool pairing_attempt, const boost::asio::ip::tcp::endpoint& peer,
                        const AddressKey& key);

  const std::string device_id_;
  const std::string device_name_;
  const Identity identity_;
  const std::shared_ptr<AuditLog> audit_;
  const std::shared_ptr<rpc::RpcHandler> handler_;
  const rt::Clock& clock_;
  const std::shared_ptr<const HostSpaces> spaces_;
  const std::shared_ptr<ConnectionSlots> slots_ = ConnectionSlots::create();
  HandshakeFailures failures_;
  rt::WatchSender<std::optional<PendingPairing>> pairing_watch_{std::nullopt};
  rt::WatchSender<std::vector<api::ConnectedDevice>> connections_watch_{{}};
  std::atomic<std::uint64_t> next_connection_{1};
  // The connection tasks, and the calls sent with a resend key, which
  // outlive a cut link so that a resend finds their outcome.
  rt::TaskTracker connections_;
  const std::shared_ptr<ResendMemory> resends_ = std::make_shared<ResendMemory>(clock_, connections_);

  mutable std::mutex mutex_;
  PairedDeviceStore store_;                 // under mutex_
  // Revoked in memory, not yet on disk: a later revoke of the id retries.
  std::vector<std::string> unsaved_revocations_;  // under mutex_
  std::optional<OpenOffer> offer_;          // under mutex_
  std::uint64_t offer_counter_ = 0;         // under mutex_
  std::optional<Waiter> waiter_;            // under mutex_
  std::map<std::uint64_t, HostSession> sessions_;  // under mutex_
  std::uint64_t generation_ = 0;            // under mutex_
};

// The watch value of a pending request as the window shows it.
api::PendingPairingRequest pending_request_view(const PendingPairing& pending);

}  // namespace tessarin::remote
