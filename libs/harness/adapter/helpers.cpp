#include "harness/adapter/helpers.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/env/environment.hpp"

namespace tessarin::harness {

std::string new_uuid_string() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's entropy is unreadable only in a broken environment; ids
    // still have to differ, so fall back to the standard device.
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::pair<std::string, std::string> rotate_uuid(std::string& slot) {
  auto fresh = new_uuid_string();
  auto old = std::exchange(slot, fresh);
  return {std::move(old), std::move(fresh)};
}

doc::TodoItem new_todo_item(std::string text, std::uint8_t status_code) {
  std::optional<doc::TodoStatus> status;
  if (status_code == 1) status = doc::TodoStatus::InProgress;
  return doc::TodoItem::make(std::move(text), status_code == 2, status);
}

doc::AgentEvent subagent_event(std::string parent_tool_use_id, const doc::AgentEvent& event) {
  return doc::make_subagent(std::move(parent_tool_use_id), event);
}

std::optional<std::filesystem::path> home_dir_from_env(const env::Environment& env) {
  if (auto home = env.non_empty("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

std::filesystem::path home_dir_or_dot(const env::Environment& env) {
  if (auto home = home_dir_from_env(env)) return *home;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) return cwd;
  return ".";
}

}  // namespace tessarin::harness
