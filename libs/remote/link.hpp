// A remote link end to end: the handshake driver over a LinkSocket, the
// envelope reads and writes, the host's accept up to the point where the
// device is known (or has asked to pair), the device's connection, and the
// run loop that carries RPC frame texts until the link ends.
//
// Each open link is driven by one task at a time: the procedure that owns
// it (accept, connect, pairing) and then exactly one run loop, the only
// reader and writer of its socket. The LinkHost calls are made from that
// task and take the host's state lock only for their look-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "remote/frame.hpp"
#include "remote/identity.hpp"
#include "remote/link_socket.hpp"
#include "remote/noise.hpp"
#include "remote/pairing_messages.hpp"
#include "remote/paired_devices.hpp"
#include "rpc/handler.hpp"

namespace tessarin::remote {

inline constexpr std::chrono::seconds link_setup_deadline{10};
inline constexpr std::chrono::seconds echo_interval{10};
inline constexpr std::chrono::seconds silence_timeout{25};
inline constexpr std::size_t link_queue_texts = 256;

// What the host's accept needs of the host: its key, the paired-device
// look-up and the open offer's PSK.
class LinkHost {
public:
  virtual ~LinkHost() = default;
  virtual Identity identity() const = 0;
  // The unrevoked paired device with that key.
  virtual std::optional<PairedDevice> find_device(const Key32& device_key) = 0;
  struct OfferKey {
    Key32 psk{};
    std::uint64_t generation = 0;
  };
  // Under the host state lock: the open offer's PSK for `via`, or why not.
  virtual RemoteResult<OfferKey> pairing_psk(PairVia via) = 0;
};

struct ResumedLink {
  std::unique_ptr<LinkSocket> socket;
  LinkCrypto crypto;
  PairedDevice device;
  Bytes first_envelope;
};

struct PairingLink {
  std::unique_ptr<LinkSocket> socket;
  LinkCrypto crypto;
  std::uint64_t generation = 0;
  PairVia via = PairVia::Qr;
  PairRequest request;
  Key32 device_key{};
};

using AcceptedLink = std::variant<ResumedLink, PairingLink>;

// Runs after each received handshake message; an error ends the handshake.
using HandshakeCheck = std::function<RemoteResult<void>(const HandshakeState&)>;

rt::Awaitable<RemoteResult<LinkMessage>> recv_binary(LinkSocket& socket);
rt::Awaitable<RemoteResult<LinkCrypto>> run_handshake(LinkSocket& socket, HandshakeState& state,
                                                      const HandshakeCheck& check = {});
rt::Awaitable<RemoteResult<void>> send_envelope(LinkSocket& socket, LinkCrypto& crypto, std::string_view envelope);
rt::Awaitable<RemoteResult<Bytes>> recv_envelope(LinkSocket& socket, LinkCrypto& crypto);

// The host's accept of one TCP connection, within the setup deadline.
// `pairing_attempt` is set while a pairing handshake runs (the session
// counts failed attempts against the offer). `proven` runs once the peer
// has proved a key the host knows: a paired device's first handshake
// message, or a pairing handshake made with the offer's key.
rt::Awaitable<RemoteResult<AcceptedLink>> accept_link(boost::asio::ip::tcp::socket tcp, LinkHost& host,
                                                      const rt::Clock& clock, bool* pairing_attempt = nullptr,
                                                      std::function<void()> proven = {});

struct ConnectedLink {
  std::unique_ptr<LinkSocket> socket;
  LinkCrypto crypto;
};

// How the device reaches the host.
struct ResumeWith {
  Key32 host_key{};
};
struct PairWith {
  PairVia via = PairVia::Qr;
  Key32 psk{};
  std::optional<Key32> expected_host_key;  // from the link's `k`
};
using DialMode = std::variant<ResumeWith, PairWith>;

// The device's side up to the end of the handshake, within the setup
// deadline. A pairing by link checks the proven key against the link's.
rt::Awaitable<RemoteResult<ConnectedLink>> connect_link(std::string address, const Identity& identity, DialMode mode,
                                                        const rt::Clock& clock);

enum class KickReason : std::uint8_t { Revoke = 0, Close = 1 };

struct EchoKeepalive {
  rt::Duration interval = echo_interval;
};
struct KickKeepalive {
  // A dropped sender counts as Close.
  rt::Receiver<KickReason> kicks;
};
using LinkKeepalive = std::variant<EchoKeepalive, KickKeepalive>;

struct LinkClosed {};
struct LinkSilent {};
struct LinkKicked {};
struct LinkRevoked {};
struct LinkFailed {
  RemoteError error;
};
using LinkEnd = std::variant<LinkClosed, LinkFailed, LinkSilent, LinkKicked, LinkRevoked>;
std::string link_end_text(const LinkEnd& end);

struct LinkRun {
  std::unique_ptr<LinkSocket> socket;
  LinkCrypto crypto;
  std::optional<Bytes> first_envelope;
  rt::Receiver<std::string> outgoing;  // texts to send, one envelope each
  rt::Sender<std::string> inbound;     // received frame texts
  LinkKeepalive keepalive;
  rt::Duration silence = silence_timeout;
  // When set, the received frame texts are served by this handler on the
  // link's own task instead of being queued on `inbound`: each call starts
  // from the read of its envelope and its replies are sealed and written
  // as they come, with no task in between.
  std::shared_ptr<rpc::RpcHandler> serve = nullptr;
};

// Carries envelopes until the link ends; sends a close message at the end.
rt::Awaitable<LinkEnd> run_link(LinkRun run, const rt::Clock& clock);

}  // namespace tessarin::remote
