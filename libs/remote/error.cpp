/*
 * Turns the link's error values into display text and into base errors. The kind decides which
 * other field is read: `limit`, `pairing` and `code` serve one kind each, `detail` those whose
 * text ends in free words. to_error takes its message from text(), so both show the same wording.
 */
#include "remote/error.hpp"

#include <fmt/format.h>

namespace tessarin::remote {

std::string PairingError::text() const {
  switch (kind) {
    case PairingErrorKind::NoOffer: return "no pairing offer is open";
    case PairingErrorKind::Expired: return "the pairing offer expired";
    case PairingErrorKind::Claimed: return "the pairing offer was already used";
    case PairingErrorKind::UnknownRequest: return "no such pairing request";
    case PairingErrorKind::InvalidRequest: return "invalid pairing request: " + field;
    case PairingErrorKind::FingerprintNotConfirmed:
      return "confirm that the other device shows this computer's key before approving";
  }
  // Reached only by a value outside the enum, as the switch returns for each named kind.
  return "pairing refused";
}

RemoteError RemoteError::io(const Error& error) {
  std::string text = error.chain_text();
  // Base io errors already carry the area's prefix.
  if (text.starts_with("io: ")) text.erase(0, 4);
  // text() puts its own "io: " in front, so a kept base prefix would show twice, as in "io: io:
  // not found".
  return io(std::move(text), error.code());
}

std::string RemoteError::text() const {
  switch (kind) {
    case RemoteErrorKind::Noise: return "noise: " + detail;
    case RemoteErrorKind::Prelude: return "invalid prelude: " + detail;
    case RemoteErrorKind::Frame: return "invalid frame: " + detail;
    case RemoteErrorKind::TooLarge: return fmt::format("message exceeds {} bytes", limit);
    case RemoteErrorKind::HostKeyMismatch: return "host key does not match the pairing offer";
    case RemoteErrorKind::Offer: return "invalid pairing offer: " + detail;
    case RemoteErrorKind::Pairing: return pairing.text();
    case RemoteErrorKind::Io: return "io: " + detail;
    case RemoteErrorKind::Json: return "invalid json: " + detail;
    case RemoteErrorKind::WebSocket: return "websocket: " + detail;
    case RemoteErrorKind::Closed: return "connection closed";
    case RemoteErrorKind::Timeout: return "timed out";
    case RemoteErrorKind::UnknownDevice: return "unknown device";
  }
  return "remote link error";
}

// Io alone hands on the system's code. The default takes the kinds not listed, such as Noise,
// TooLarge and HostKeyMismatch, so a newly added kind becomes a Protocol error unless it gets a
// case here.
Error RemoteError::to_error() const {
  switch (kind) {
    case RemoteErrorKind::Io: return Error(ErrorKind::Io, text(), code);
    case RemoteErrorKind::Json: return Error(ErrorKind::Json, text());
    case RemoteErrorKind::Closed:
    case RemoteErrorKind::Timeout:
    case RemoteErrorKind::WebSocket: return Error(ErrorKind::Transport, text());
    case RemoteErrorKind::Pairing:
    case RemoteErrorKind::UnknownDevice: return Error(ErrorKind::Refused, text());
    default: return Error(ErrorKind::Protocol, text());
  }
}

}  // namespace tessarin::remote
