/*
 * Admits connections in two steps and separately tallies failed handshakes.
 * ConnectionSlots::try_handshake counts the address and enters the connection under an id;
 * try_session later turns that entry into a session and leaves the address count as it is. Slots
 * hold a shared pointer to the table and report back from their destructors, so a connection is
 * uncounted once: by its handshake slot, by its session slot or by being shed. HandshakeFailures
 * shares no state with these counts and takes the time from its caller.
 */
#include "remote/slots.hpp"

namespace tessarin::remote {

AddressKey address_key(const boost::asio::ip::address& address) {
  AddressKey key;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), key.bytes.begin());
    return key;
  }
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return address_key(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  // An IPv4 key fills 4 bytes and leaves the rest zero, so without this flag a /64 prefix whose
  // last four bytes are zero could equal an IPv4 key.
  key.v6 = true;
  std::copy(b.begin(), b.begin() + 8, key.bytes.begin());
  return key;
}

std::string_view refusal_text(SlotRefusal refusal) {
  switch (refusal) {
    case SlotRefusal::Address: return "too many connections from this address";
    case SlotRefusal::Handshakes: return "too many handshakes in progress";
    case SlotRefusal::Sessions: return "too many sessions";
  }
  return "refused";
}

std::variant<HandshakeSlot, SlotRefusal> ConnectionSlots::try_handshake(const AddressKey& key) {
  std::optional<rt::CancellationToken> shed;
  std::uint64_t id = 0;
  rt::CancellationToken token;
  {
    std::lock_guard lock(mutex_);
    auto it = per_address_.find(key);
    // Checked before any shedding, so an address already at its limit cannot push out another
    // peer's handshake.
    if (it != per_address_.end() && it->second >= max_connections_per_address) return SlotRefusal::Address;
    if (handshakes_.size() >= max_handshakes) {
      // Ids only grow and the map is sorted by them, so the first unproven entry is the oldest.
      auto oldest = std::ranges::find_if(handshakes_, [](const auto& entry) { return !entry.second.proven; });
      if (oldest == handshakes_.end()) return SlotRefusal::Handshakes;
      // Copied out first, because the erase below destroys the entry and its token.
      shed = oldest->second.shed;
      forget_address_locked(oldest->second.key);
      handshakes_.erase(oldest);
    }
    id = next_handshake_++;
    handshakes_.emplace(id, Handshake{key, false, token});
    ++per_address_[key];
  }
  // Outside the lock: the shed connection may give its slot back at once.
  if (shed) shed->cancel();
  return std::variant<HandshakeSlot, SlotRefusal>(std::in_place_index<0>, shared_from_this(), key, id,
                                                  std::move(token));
}

std::variant<SessionSlot, SlotRefusal> ConnectionSlots::try_session(HandshakeSlot& slot) {
  std::lock_guard lock(mutex_);
  // A slot promotes once: a second try gets `Sessions` even when there is room.
  if (slot.promoted_ || sessions_ >= max_sessions) return SlotRefusal::Sessions;
  auto it = handshakes_.find(slot.id_);
  if (it == handshakes_.end()) return SlotRefusal::Handshakes;
  handshakes_.erase(it);
  ++sessions_;
  slot.promoted_ = true;
  return std::variant<SessionSlot, SlotRefusal>(std::in_place_index<0>, shared_from_this(), slot.key_);
}

ConnectionSlots::Counts ConnectionSlots::counts(const AddressKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(key);
  return {handshakes_.size(), sessions_, it == per_address_.end() ? 0 : it->second};
}

// The caller holds mutex_. A count that reaches zero is erased, so the map keeps only addresses
// with a live connection.
void ConnectionSlots::forget_address_locked(const AddressKey& key) {
  auto it = per_address_.find(key);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

void ConnectionSlots::release_handshake(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // A shed handshake gave its slot back already.
  auto it = handshakes_.find(id);
  if (it == handshakes_.end()) return;
  forget_address_locked(it->second.key);
  handshakes_.erase(it);
}

void ConnectionSlots::release_session(const AddressKey& key) {
  std::lock_guard lock(mutex_);
  --sessions_;
  forget_address_locked(key);
}

void ConnectionSlots::prove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = handshakes_.find(id); it != handshakes_.end()) it->second.proven = true;
}

HandshakeSlot::~HandshakeSlot() {
  // A moved-from slot has a null slots_ and gives nothing back.
  if (slots_ && !promoted_) slots_->release_handshake(id_);
}

void HandshakeSlot::mark_proven() {
  if (slots_ && !promoted_) slots_->prove(id_);
}

SessionSlot::~SessionSlot() {
  if (slots_) slots_->release_session(key_);
}

bool HandshakeFailures::is_blocked(const AddressKey& key, rt::Instant now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The end is exclusive: a block set at second 40 holds until just before second 940.
  return it != entries_.end() && it->second.blocked_until && now < *it->second.blocked_until;
}

bool HandshakeFailures::record_failure(const AddressKey& key, rt::Instant now) {
  std::lock_guard lock(mutex_);
  // Entries go only when they no longer matter, so live blocks can keep the table above this size.
  if (entries_.size() >= failure_table_prune_at) {
    std::erase_if(entries_, [&](const auto& item) {
      const Entry& e = item.second;
      if (e.blocked_until && now < *e.blocked_until) return false;
      if (e.failures.empty()) return true;
      // The newest failure is last; once it has left the window, so have the others.
      return e.failures.back() <= now - failure_window;
    });
  }
  Entry& entry = entries_[key];
  while (!entry.failures.empty() && entry.failures.front() <= now - failure_window) entry.failures.pop_front();
  entry.failures.push_back(now);
  // Failures at seconds 0, 10, 20, 30 and 40 block at the fifth. With the fifth at 60, the one at
  // 0 has just been dropped, and four remain.
  if (entry.failures.size() < failure_threshold) return false;
  entry.failures.clear();
  entry.blocked_until = now + block_length;
  return true;
}

std::size_t HandshakeFailures::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tessarin::remote
