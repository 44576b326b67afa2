// A remote-link host for tests and their peer programs: a fixed identity, a
// list of paired devices and an optional open offer, behind the LinkHost
// interface that the link's accept uses.
//
// Header-only. The look-ups may run on any thread; set the fields before
// connections arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/link.hpp"

namespace tessarin::test {

// A key of 32 equal bytes.
inline remote::Key32 filled_key(std::uint8_t byte) {
  remote::Key32 k{};
  k.fill(byte);
  return k;
}

inline api::PairedDevice paired_device(std::string id, const remote::Key32& public_key, bool revoked = false) {
  api::PairedDevice d;
  d.id = std::move(id);
  d.name = "Phone";
  d.platform = "ios";
  d.public_key.bytes = public_key;
  d.revoked = revoked;
  return d;
}

class FakeLinkHost final : public remote::LinkHost {
public:
  remote::Identity me = remote::Identity::from_private_key(filled_key(0x11));
  std::vector<api::PairedDevice> devices;
  std::optional<OfferKey> offer;
  std::optional<remote::PairingError> refusal;
  std::atomic<int> lookups{0};

  remote::Identity identity() const override { return me; }
  std::optional<api::PairedDevice> find_device(const remote::Key32& key) override {
    ++lookups;
    for (const auto& d : devices)
      if (!d.revoked && d.public_key.bytes == key) return d;
    return std::nullopt;
  }
  remote::RemoteResult<OfferKey> pairing_psk(remote::PairVia) override {
    if (refusal) return remote::remote_fail(remote::RemoteError::pairing_error(*refusal));
    if (!offer)
      return remote::remote_fail(
          remote::RemoteError::pairing_error(remote::PairingError{remote::PairingErrorKind::NoOffer, {}}));
    return *offer;
  }
};

}  // namespace tessarin::test
