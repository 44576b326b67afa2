// `HarnessError`, the error of every adapter operation, and its
// classification for model discovery (`ModelDiscoveryKind`).
//
// Plain values, safe to copy and read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace tessarin::harness {

enum class ModelDiscoveryKind : std::uint8_t { Timeout, Failed, MissingExecutable, AuthRequired };

// "timeout", "failed", "missing_executable", "auth_required".
std::string_view discovery_kind_name(ModelDiscoveryKind kind);

// The failure of one model discovery, as the catalog cache keeps it.
struct ModelDiscoveryError {
  std::string message;
  ModelDiscoveryKind kind = ModelDiscoveryKind::Failed;
  friend bool operator==(const ModelDiscoveryError&, const ModelDiscoveryError&) = default;
};

class HarnessError {
public:
  struct BinaryNotFound {
    std::string text;
  };
  struct Protocol {
    std::string text;
  };
  struct AdapterInstall {
    std::string text;
  };
  struct ModelDiscovery {
    std::string message;
    ModelDiscoveryKind kind = ModelDiscoveryKind::Failed;
  };
  // An operating-system error; `error.code()` carries its kind.
  struct Io {
    Error error;
  };
  struct Message {
    std::string text;
  };
  using Variant = std::variant<BinaryNotFound, Protocol, AdapterInstall, ModelDiscovery, Io, Message>;

  HarnessError(Variant v) : value_(std::move(v)) {}  // NOLINT: implicit on purpose

  static HarnessError binary_not_found(std::string text) { return {BinaryNotFound{std::move(text)}}; }
  static HarnessError protocol(std::string text) { return {Protocol{std::move(text)}}; }
  static HarnessError adapter_install(std::string text) { return {AdapterInstall{std::move(text)}}; }
  static HarnessError model_discovery(std::string message, ModelDiscoveryKind kind) {
    return {ModelDiscovery{std::move(message), kind}};
  }
  static HarnessError io(Error error) { return {Io{std::move(error)}}; }
  static HarnessError message(std::string text) { return {Message{std::move(text)}}; }
  // A plain error of the lower layers: an operating-system error stays one
  // (its kind decides the discovery class); anything else keeps its text.
  static HarnessError from(const Error& error);

  const Variant& value() const { return value_; }
  // The display text: "harness binary not found: …", "io: …", ….
  std::string text() const;
  ModelDiscoveryKind discovery_kind() const;
  ModelDiscoveryError to_discovery_error() const { return {text(), discovery_kind()}; }
  // For callers that carry plain errors further up.
  Error to_error() const;

private:
  Variant value_;
};

template <class T = void>
using HarnessResult = std::expected<T, HarnessError>;

inline std::unexpected<HarnessError> harness_fail(HarnessError error) { return std::unexpected(std::move(error)); }

}  // namespace tessarin::harness
