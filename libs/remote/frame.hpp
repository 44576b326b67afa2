// What travels on a remote link after the WebSocket upgrade: the prelude,
// the encrypted envelopes cut into fragments (with their limits and the
// rekeying of each direction), and the two control envelopes.
//
// Pure encoding and decoding. A LinkCrypto belongs to the one task that
// drives its link; not shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "remote/error.hpp"
#include "remote/noise.hpp"

namespace tessarin::remote {

inline constexpr std::size_t max_prelude_bytes = 128;
inline constexpr std::size_t max_fragment_payload = 65518;
inline constexpr std::size_t max_link_message = 65535;
inline constexpr std::uint64_t max_envelope_bytes = 16u * 1024 * 1024;
inline constexpr std::uint64_t default_rekey_budget = 1ull << 30;

enum class PreludeMode : std::uint8_t { Pair, Resume };
TESSARIN_JSON_ENUM(PreludeMode, (Pair, "pair"), (Resume, "resume"));

struct Prelude {
  std::uint32_t v = 1;
  PreludeMode mode = PreludeMode::Resume;
  std::optional<PairVia> via;

  // Compact, keys in order, `via` left out when absent.
  std::string write() const;
  // Host side: the first data message (`text` false for a binary one);
  // gives the prelude, whose exact text is the handshake's prologue.
  static RemoteResult<Prelude> read(bool text, std::string_view message);
  friend bool operator==(const Prelude&, const Prelude&) = default;
};
TESSARIN_JSON_RECORD_WITH(Prelude, "Prelude", deny_unknown,
  (v, "v", required),
  (mode, "mode", required),
  (via, "via", default_absent));

enum class RemoteControl : std::uint8_t { Echo, Revoked };
TESSARIN_JSON_ENUM(RemoteControl, (Echo, "echo"), (Revoked, "revoked"));

// {"remote":"echo"}, {"remote":"revoked"}.
std::string control_text(RemoteControl control);
// Only texts of at most 32 bytes are looked at.
std::optional<RemoteControl> parse_control(std::string_view text);

class LinkCrypto {
public:
  LinkCrypto(TransportState transport, bool initiator, const Key32& peer_static)
      : transport_(std::move(transport)), initiator_(initiator), peer_static_(peer_static) {}

  // Seals one envelope into its fragments' ciphertexts; nothing is
  // returned when a fragment fails.
  RemoteResult<std::vector<Bytes>> seal(std::string_view envelope);
  // The same into `out`, whose strings keep their room from one envelope
  // to the next; on a failure `out` is empty and the state as it was.
  RemoteResult<void> seal_into(std::string_view envelope, std::vector<Bytes>& out);
  // One received binary message: nullopt while more fragments follow,
  // else the whole envelope.
  RemoteResult<std::optional<Bytes>> open_fragment(std::string_view message);
  // The same, the whole envelope seen in place: valid until the next call,
  // and the buffer keeps its room for the envelopes after it.
  RemoteResult<std::optional<std::string_view>> open_fragment_view(std::string_view message);

  bool initiator() const { return initiator_; }
  const Key32& peer_static() const { return peer_static_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t bytes_received() const { return bytes_received_; }
  // Lowered by tests to reach a rekey quickly.
  void set_rekey_budget(std::uint64_t bytes) { rekey_budget_ = bytes; }

private:
  TransportState transport_;
  bool initiator_;
  Key32 peer_static_;
  // The envelope being put together; whole once `assembled_`, until the
  // next fragment comes.
  Bytes reassembly_;
  bool assembled_ = false;
  std::uint64_t message_limit_ = max_envelope_bytes;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t rekey_budget_ = default_rekey_budget;
};

// A finished handshake turned into the link's crypto state.
RemoteResult<LinkCrypto> finish_handshake(HandshakeState& state);

}  // namespace tessarin::remote
