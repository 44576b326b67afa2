#include "engine/agent_accounts/slot_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <system_error>

#include "base/bytes/sha256.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::agent_accounts {

std::string slot_id(HarnessKind harness, std::string_view account_key) {
  std::string text(proto::harness_id(harness));
  text += ':';
  text += account_key;
  return bytes::sha256_hex(text).substr(0, 16);
}

std::string short_hash(std::string_view bytes) { return bytes::sha256_hex(bytes).substr(0, 12); }

bool well_formed_slot_id(std::string_view id) {
  return id.size() == 16 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto made = fs::create_private_folders(dir.parent_path()); !made) return fail(Error::io(made.error().code()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) return fail(Error::io(err == EEXIST ? ENOTDIR : err));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::io(errno));
  return {};
}

Result<std::filesystem::path> agent_accounts_dir(const std::filesystem::path& data_dir) {
  auto dir = data_dir / "agent-accounts";
  if (auto made = ensure_private_dir(dir); !made) return fail(std::move(made.error()));
  return dir;
}

Result<std::filesystem::path> slot_dir(const std::filesystem::path& data_dir, HarnessKind harness) {
  auto root = agent_accounts_dir(data_dir);
  if (!root) return fail(std::move(root.error()));
  auto dir = *root / std::string(proto::harness_id(harness));
  if (auto made = ensure_private_dir(dir); !made) return fail(std::move(made.error()));
  return dir;
}

namespace {

std::int64_t sort_time(const Slot& slot) { return slot.created_at.value_or(slot.saved_at); }

std::optional<Slot> read_slot_file(const std::filesystem::path& path) {
  auto text = tessarin::fs::read_file(path);
  if (!text) return std::nullopt;
  auto slot = json::read<Slot>(*text);
  if (!slot) return std::nullopt;
  return std::move(*slot);
}

// The extension as the store means it: the text after the last dot, where a
// name that only begins with a dot has none.
bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

std::vector<Slot> list_slots(const std::filesystem::path& data_dir, HarnessKind harness) {
  std::vector<Slot> slots;
  auto dir = slot_dir(data_dir, harness);
  if (!dir) return slots;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec), end;
  if (ec) return slots;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !has_json_extension(name)) continue;
    if (auto slot = read_slot_file(it->path())) slots.push_back(std::move(*slot));
  }
  std::ranges::stable_sort(slots, [](const Slot& a, const Slot& b) {
    return std::pair(sort_time(a), std::string_view(a.id)) < std::pair(sort_time(b), std::string_view(b.id));
  });
  return slots;
}

std::optional<Slot> read_slot(const std::filesystem::path& data_dir, HarnessKind harness, std::string_view id) {
  auto dir = slot_dir(data_dir, harness);
  if (!dir) return std::nullopt;
  return read_slot_file(*dir / (std::string(id) + ".json"));
}

namespace {

// The slot's file and its text, createdAt settled.
struct SlotFile {
  std::filesystem::path path;
  std::string text;
};

Result<SlotFile> slot_file(const std::filesystem::path& data_dir, Slot slot) {
  auto dir = slot_dir(data_dir, slot.harness);
  if (!dir) return fail(std::move(dir.error()));
  auto path = *dir / (slot.id + ".json");
  if (auto existing = read_slot_file(path)) {
    slot.created_at = sort_time(*existing);
  } else if (!slot.created_at) {
    auto others = list_slots(data_dir, slot.harness);
    std::int64_t created = slot.saved_at;
    for (const auto& other : others) {
      const auto after = sort_time(other) == std::numeric_limits<std::int64_t>::max() ? sort_time(other)
                                                                                      : sort_time(other) + 1;
      created = std::max(created, after);
    }
    slot.created_at = created;
  }
  auto value = json::to_value_checked(slot);
  if (!value) return fail("serialize slot: " + value.error().message());
  return SlotFile{std::move(path), json::write(*value, json::Format::Pretty)};
}

}  // namespace

Result<void> save_slot(const std::filesystem::path& data_dir, Slot slot) {
  auto file = slot_file(data_dir, std::move(slot));
  if (!file) return fail(std::move(file.error()));
  return write_atomic(file->path, file->text, true);
}

Result<tessarin::fs::PlacedFile> place_slot(const std::filesystem::path& data_dir, Slot slot) {
  auto file = slot_file(data_dir, std::move(slot));
  if (!file) return fail(std::move(file.error()));
  return tessarin::fs::write_file_placed(file->path, file->text);
}

Slot slot_from_capture(HarnessKind harness, const CapturedLogin& login, std::int64_t now_ms) {
  return Slot{.id = slot_id(harness, login.account_key),
              .harness = harness,
              .account_key = login.account_key,
              .profile = login.profile,
              .credentials = login.credentials.value_or(json::Value{}),
              .claude_config = login.claude_config,
              .saved_at = now_ms,
              .created_at = std::nullopt,
              .store_key = login.store_key};
}

namespace {

std::string random_letters(std::size_t n) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[pick(gen)];
  return out;
}

}  // namespace

std::string write_atomic_temp_name(std::string_view file_name) {
  return "." + std::string(file_name) + "." + random_letters(6) + ".tmp";
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file) {
  mode_t mode = 0600;
  if (!private_file) {
    struct stat st {};
    mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  }
  const auto name = path.filename().string();
  for (int attempt = 0;; ++attempt) {
    tessarin::fs::ReplaceOptions how{.mode = mode, .umask_applies = false, .temp_name = write_atomic_temp_name(name)};
    auto done = tessarin::fs::replace_file(path, bytes, how);
    if (done) return {};
    const bool clash = done.error().step == tessarin::fs::ReplaceStep::create && done.error().error.code() == std::errc::file_exists;
    if (!clash || attempt >= 16) return fail(std::move(done.error().error));
  }
}

std::optional<std::pair<std::string, std::int64_t>> claude_refresh_identity(const json::Value& credentials) {
  const auto* oauth = credentials.find("claudeAiOauth");
  if (!oauth || !oauth->is_object()) return std::nullopt;
  const auto* token = oauth->find("refreshToken");
  if (!token || !token->is_string() || token->as_string().empty()) return std::nullopt;
  const auto* expires = oauth->find("expiresAt");
  if (!expires || expires->kind() != json::Kind::UInt) return std::nullopt;
  const auto at = expires->as_uint();
  if (at < 1 || at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return std::pair(token->as_string(), static_cast<std::int64_t>(at));
}

}  // namespace tessarin::engine::agent_accounts
