// The host's connection limits and blocked addresses: at most 4
// connections per address key, 8 handshakes in progress and 16 sessions;
// five failed handshakes of one key within 60 seconds block it for 15
// minutes.
//
// Strangers that connect and say nothing must not keep a paired device
// out: when all 8 handshakes are taken, a new connection takes the place of
// the oldest one whose peer has not yet proved a key the host knows, and
// that one is told to end through its slot's `shed` token (which is no
// failure of its address). Only 8 proven handshakes (pairing requests
// waiting for the user, say) refuse it.
//
// Thread-safe: each table has one mutex of its own, held only for a few
// steps and never while the other is taken. Slots give themselves back on
// destruction, from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::remote {

// The peer's IPv4 address, an IPv4-mapped IPv6 address as its IPv4 form,
// or the /64 prefix of any other IPv6 address.
struct AddressKey {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const AddressKey&, const AddressKey&) = default;
};
AddressKey address_key(const boost::asio::ip::address& address);

inline constexpr std::uint64_t max_connections_per_address = 4;
inline constexpr std::uint64_t max_handshakes = 8;
inline constexpr std::uint64_t max_sessions = 16;

enum class SlotRefusal : std::uint8_t { Address, Handshakes, Sessions };
std::string_view refusal_text(SlotRefusal refusal);

class ConnectionSlots;

class SessionSlot {
public:
  SessionSlot(std::shared_ptr<ConnectionSlots> slots, AddressKey key) : slots_(std::move(slots)), key_(key) {}
  ~SessionSlot();
  SessionSlot(SessionSlot&&) noexcept = default;
  SessionSlot& operator=(SessionSlot&&) = delete;
  SessionSlot(const SessionSlot&) = delete;

private:
  std::shared_ptr<ConnectionSlots> slots_;
  AddressKey key_;
};

class HandshakeSlot {
public:
  HandshakeSlot(std::shared_ptr<ConnectionSlots> slots, AddressKey key, std::uint64_t id, rt::CancellationToken shed)
      : slots_(std::move(slots)), key_(key), id_(id), shed_(std::move(shed)) {}
  ~HandshakeSlot();
  HandshakeSlot(HandshakeSlot&& other) noexcept
      : slots_(std::move(other.slots_)), key_(other.key_), id_(other.id_), shed_(other.shed_),
        promoted_(other.promoted_) {}
  HandshakeSlot& operator=(HandshakeSlot&&) = delete;
  HandshakeSlot(const HandshakeSlot&) = delete;
  const AddressKey& key() const { return key_; }
  // Cancelled when a newer connection took this slot: the handshake ends.
  const rt::CancellationToken& shed() const { return shed_; }
  // The peer proved a key the host knows; the slot is kept from now on.
  void mark_proven();

private:
  friend class ConnectionSlots;
  std::shared_ptr<ConnectionSlots> slots_;
  AddressKey key_;
  std::uint64_t id_ = 0;
  rt::CancellationToken shed_;
  bool promoted_ = false;
};

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
  static std::shared_ptr<ConnectionSlots> create() { return std::shared_ptr<ConnectionSlots>(new ConnectionSlots); }
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  std::variant<HandshakeSlot, SlotRefusal> try_handshake(const AddressKey& key);
  // The address count carries over; the handshake slot gives nothing back.
  // A slot that was shed is refused with `Handshakes`.
  std::variant<SessionSlot, SlotRefusal> try_session(HandshakeSlot& slot);

  struct Counts {
    std::uint64_t handshakes = 0;
    std::uint64_t sessions = 0;
    std::uint64_t of_address = 0;
  };
  Counts counts(const AddressKey& key) const;

private:
  ConnectionSlots() = default;
  friend class HandshakeSlot;
  friend class SessionSlot;
  void release_handshake(std::uint64_t id);
  void release_session(const AddressKey& key);
  void prove(std::uint64_t id);
  void forget_address_locked(const AddressKey& key);

  struct Handshake {
    AddressKey key;
    bool proven = false;
    rt::CancellationToken shed;
  };
  mutable std::mutex mutex_;
  std::map<AddressKey, std::uint64_t> per_address_;
  // Handshakes in progress by id, which is their order of arrival.
  std::map<std::uint64_t, Handshake> handshakes_;
  std::uint64_t next_handshake_ = 0;
  std::uint64_t sessions_ = 0;
};

inline constexpr std::size_t failure_threshold = 5;
inline constexpr std::chrono::seconds failure_window{60};
inline constexpr std::chrono::seconds block_length{900};
inline constexpr std::size_t failure_table_prune_at = 4096;

class HandshakeFailures {
public:
  HandshakeFailures() = default;
  HandshakeFailures(const HandshakeFailures&) = delete;
  HandshakeFailures& operator=(const HandshakeFailures&) = delete;

  bool is_blocked(const AddressKey& key, rt::Instant now) const;
  // True when this failure blocked the key.
  bool record_failure(const AddressKey& key, rt::Instant now);
  std::size_t entries() const;

private:
  struct Entry {
    std::deque<rt::Instant> failures;
    std::optional<rt::Instant> blocked_until;
  };
  mutable std::mutex mutex_;
  std::map<AddressKey, Entry> entries_;
};

}  // namespace tessarin::remote
