#include "harness/adapter/harness_error.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace tessarin::harness {

std::string_view discovery_kind_name(ModelDiscoveryKind kind) {
  switch (kind) {
    case ModelDiscoveryKind::Timeout: return "timeout";
    case ModelDiscoveryKind::Failed: return "failed";
    case ModelDiscoveryKind::MissingExecutable: return "missing_executable";
    case ModelDiscoveryKind::AuthRequired: return "auth_required";
  }
  return "failed";
}

HarnessError HarnessError::from(const Error& error) {
  const auto& category = error.code().category();
  const bool from_system = category == std::generic_category() || category == std::system_category();
  if (error.code() && from_system && error.causes().empty()) return io(error);
  return message(error.chain_text());
}

std::string HarnessError::text() const {
  struct Visitor {
    std::string operator()(const BinaryNotFound& e) const { return "harness binary not found: " + e.text; }
    std::string operator()(const Protocol& e) const { return "harness protocol error: " + e.text; }
    std::string operator()(const AdapterInstall& e) const { return "adapter install failed: " + e.text; }
    std::string operator()(const ModelDiscovery& e) const {
      return fmt::format("model discovery {}: {}", discovery_kind_name(e.kind), e.message);
    }
    std::string operator()(const Io& e) const { return Error::io(e.error.chain_text(), e.error.code()).message(); }
    std::string operator()(const Message& e) const { return e.text; }
  };
  return std::visit(Visitor{}, value_);
}

Error HarnessError::to_error() const {
  if (const auto* io_error = std::get_if<Io>(&value_))
    return Error::io(io_error->error.chain_text(), io_error->error.code());
  return Error(text());
}

namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

bool has_word(const std::string& text, std::initializer_list<std::string_view> words) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view word(text.data() + start, i - start);
    if (!word.empty() && std::find(words.begin(), words.end(), word) != words.end()) return true;
  }
  return false;
}

}  // namespace

ModelDiscoveryKind HarnessError::discovery_kind() const {
  if (std::holds_alternative<BinaryNotFound>(value_)) return ModelDiscoveryKind::MissingExecutable;
  if (const auto* md = std::get_if<ModelDiscovery>(&value_)) return md->kind;
  if (const auto* io_error = std::get_if<Io>(&value_)) {
    auto code = io_error->error.code();
    if (code == std::errc::no_such_file_or_directory) return ModelDiscoveryKind::MissingExecutable;
    if (code == std::errc::timed_out) return ModelDiscoveryKind::Timeout;
  }
  const std::string lower = text::ascii_lower(text());
  if (contains_any(lower, {"enoent", "harness binary not found", "no such file or directory"}))
    return ModelDiscoveryKind::MissingExecutable;
  if (has_word(lower, {"401", "403"})) return ModelDiscoveryKind::AuthRequired;
  if (contains_any(lower, {"not logged in", "authentication", "unauthenticated", "not authenticated", "unauthorized",
                           "auth_required", "api key"}))
    return ModelDiscoveryKind::AuthRequired;
  if (contains_any(lower, {"timeout", "timed out", "deadline has elapsed", "did not complete within"}))
    return ModelDiscoveryKind::Timeout;
  return ModelDiscoveryKind::Failed;
}

}  // namespace tessarin::harness
