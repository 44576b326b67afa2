#include "remote/frame.hpp"

#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "base/json/codec.hpp"

namespace tessarin::remote {
namespace {

struct ControlEnvelope {
  RemoteControl remote = RemoteControl::Echo;
};
TESSARIN_JSON_RECORD_WITH(ControlEnvelope, "ControlEnvelope", deny_unknown, (remote, "remote", required));

}  // namespace

std::string Prelude::write() const { return json::write(*this); }

RemoteResult<Prelude> Prelude::read(bool text, std::string_view message) {
  if (!text) return remote_fail(RemoteError::prelude("expected a text prelude"));
  if (message.size() > max_prelude_bytes) return remote_fail(RemoteError::too_large(max_prelude_bytes));
  auto prelude = json::read<Prelude>(message);
  if (!prelude) return remote_fail(RemoteError::prelude(prelude.error().message()));
  if (prelude->v != 1) return remote_fail(RemoteError::prelude(fmt::format("unsupported version {}", prelude->v)));
  if (prelude->mode == PreludeMode::Pair && !prelude->via) return remote_fail(RemoteError::prelude("pair needs via"));
  if (prelude->mode == PreludeMode::Resume && prelude->via)
    return remote_fail(RemoteError::prelude("resume takes no via"));
  return *prelude;
}

std::string control_text(RemoteControl control) { return json::write(ControlEnvelope{control}); }

std::optional<RemoteControl> parse_control(std::string_view text) {
  if (text.size() > 32) return std::nullopt;
  // A control names "echo" or "revoked": a text without either name and
  // without an escape that could spell one is none, and is not parsed (most
  // envelopes are RPC frames, and a failed read costs its error text).
  if (text.find('\\') == std::string_view::npos && text.find("echo") == std::string_view::npos &&
      text.find("revoked") == std::string_view::npos)
    return std::nullopt;
  auto control = json::read<ControlEnvelope>(text);
  if (!control) return std::nullopt;
  return control->remote;
}

RemoteResult<std::vector<Bytes>> LinkCrypto::seal(std::string_view envelope) {
  std::vector<Bytes> out;
  if (auto r = seal_into(envelope, out); !r) return remote_fail(r.error());
  return out;
}

RemoteResult<void> LinkCrypto::seal_into(std::string_view envelope, std::vector<Bytes>& out) {
  std::size_t count = envelope.empty() ? 1 : (envelope.size() + max_fragment_payload - 1) / max_fragment_payload;
  if (out.size() < count) out.resize(count);
  auto seal_all = [&](CipherState& send, std::uint64_t& sent) -> RemoteResult<void> {
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view chunk = envelope.substr(i * max_fragment_payload, max_fragment_payload);
      out[i].clear();
      out[i].reserve(chunk.size() + 17);
      if (auto r = send.encrypt_fragment(i + 1 == count ? '\1' : '\0', chunk, out[i]); !r) {
        out.clear();
        return remote_fail(r.error());
      }
      sent += out[i].size();
      if (sent >= rekey_budget_) {
        send.rekey();
        sent = 0;
      }
    }
    out.resize(count);
    return {};
  };
  // A failure leaves the state as it was. A fragment that fails changes
  // nothing, so a single one seals on the state itself; several work on
  // copies (their contexts shared, counted atomically), kept only when all
  // are sealed.
  if (count == 1) return seal_all(transport_.send, bytes_sent_);
  CipherState send = transport_.send;
  std::uint64_t sent = bytes_sent_;
  if (auto r = seal_all(send, sent); !r) return r;
  transport_.send = std::move(send);
  bytes_sent_ = sent;
  return {};
}

RemoteResult<std::optional<std::string_view>> LinkCrypto::open_fragment_view(std::string_view message) {
  if (message.size() > max_link_message) return remote_fail(RemoteError::too_large(max_link_message));
  if (message.size() <= 16) return remote_fail(RemoteError::frame("message shorter than its tag"));
  // The envelope handed out last is done with.
  if (std::exchange(assembled_, false)) reassembly_.clear();
  // The payload is opened straight onto the envelope put together so far.
  const std::size_t before = reassembly_.size();
  char header = 0;
  if (auto r = transport_.recv.decrypt_fragment(message, header, reassembly_); !r) return remote_fail(r.error());
  bytes_received_ += message.size();
  if (bytes_received_ >= rekey_budget_) {
    transport_.recv.rekey();
    bytes_received_ = 0;
  }
  if (reassembly_.size() > message_limit_) {
    reassembly_.resize(before);
    return remote_fail(RemoteError::too_large(message_limit_));
  }
  if (header != '\0' && header != '\1') {
    reassembly_.resize(before);
    return remote_fail(RemoteError::frame("unknown fragment header"));
  }
  if (header == '\0') return std::optional<std::string_view>();
  assembled_ = true;
  return std::optional<std::string_view>(reassembly_);
}

RemoteResult<std::optional<Bytes>> LinkCrypto::open_fragment(std::string_view message) {
  auto opened = open_fragment_view(message);
  if (!opened) return remote_fail(opened.error());
  if (!*opened) return std::optional<Bytes>();
  // Taken whole: the next envelope starts from an empty buffer.
  Bytes whole;
  whole.swap(reassembly_);
  assembled_ = false;
  return std::optional<Bytes>(std::move(whole));
}

RemoteResult<LinkCrypto> finish_handshake(HandshakeState& state) {
  if (!state.remote_static()) return remote_fail(RemoteError::frame("no remote static key"));
  auto transport = state.split();
  if (!transport) return remote_fail(transport.error());
  return LinkCrypto(std::move(*transport), state.initiator(), *state.remote_static());
}

}  // namespace tessarin::remote
