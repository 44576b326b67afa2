#include "engine/agent_accounts/provider_auth_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fs/private_file.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/live_files.hpp"

namespace tessarin::engine::agent_accounts {

using namespace std::chrono_literals;

namespace {

constexpr auto lock_deadline = 5s;
constexpr auto lock_pause = 25ms;
constexpr auto attempt_pause = 50ms;
constexpr int attempts = 3;
constexpr std::int64_t stale_folder_ms = 30'000;

Error locked(const std::filesystem::path& lock) { return Error(lock.string() + " is locked by the agent — try again in a moment."); }

// The held lock: a folder removed on release, or an open file whose flock
// goes with it.
struct HeldLock {
  std::filesystem::path folder;
  int fd = -1;
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (!folder.empty()) ::rmdir(folder.c_str());
    if (fd >= 0) ::close(fd);
  }
};

Result<void> take_lock(const ProviderEntryUpdate& u, HeldLock& held) {
  const auto deadline = u.clock.get().now() + lock_deadline;
  if (u.lock_kind == AuthLockKind::file) {
    const int fd = ::open(u.lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::io(errno));
    held.fd = fd;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
      if (errno != EWOULDBLOCK) return fail(Error::io(errno));
      if (u.clock.get().now() >= deadline) return fail(locked(u.lock_path));
      u.clock.get().sleep_blocking(lock_pause);
    }
  }
  for (;;) {
    if (::mkdir(u.lock_path.c_str(), 0777) == 0) {
      held.folder = u.lock_path;
      return {};
    }
    if (errno != EEXIST) return fail(Error::io(errno));
    struct stat st {};
    if (::stat(u.lock_path.c_str(), &st) == 0) {
      const std::int64_t mtime_ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      if (u.clock.get().wall_ms() - mtime_ms > stale_folder_ms && ::rmdir(u.lock_path.c_str()) == 0) continue;
    }
    if (u.clock.get().now() >= deadline) return fail(locked(u.lock_path));
    u.clock.get().sleep_blocking(lock_pause);
  }
}

// One read-change-commit; nullopt when another writer changed the file.
Result<std::optional<bool>> attempt(const ProviderEntryUpdate& u) {
  auto before = tessarin::fs::read_file_if_exists(u.auth_file);
  if (!before) return fail(std::move(before.error()));
  if (!*before && !u.value) return std::optional(true);
  json::Value doc = json::Object{};
  if (*before) {
    auto parsed = json::parse(**before);
    if (!parsed || !parsed->is_object())
      return fail(u.auth_file.string() + " exists but could not be parsed — not switching to avoid wiping it.");
    doc = std::move(*parsed);
  }
  if (u.value) {
    doc.as_object().set(u.key, *u.value);
  } else {
    if (!remove_member(doc.as_object(), u.key)) return std::optional(true);
  }
  const auto bytes = json::write(doc, json::Format::Pretty);
  std::error_code ec;
  std::filesystem::create_directories(u.auth_file.parent_path(), ec);
  if (ec) return fail(Error::io(ec));

  // Staged beside the target as the safe write stages it, renamed only
  // after the re-read below.
  std::filesystem::path temp;
  tessarin::fs::UniqueFd staged;
  for (int tries = 0; !staged; ++tries) {
    temp = u.auth_file.parent_path() / write_atomic_temp_name(u.auth_file.filename().string());
    auto opened = tessarin::fs::open_private_file(temp, tessarin::fs::PrivateOpen::create_new);
    if (opened) staged = std::move(*opened);
    else if (opened.error().code() != std::errc::file_exists || tries >= 16) return fail(std::move(opened.error()));
  }
  auto written = fs::write_all(staged.get(), bytes);
  if (!written || ::fsync(staged.get()) != 0) {
    Error error = written ? Error::last_os() : std::move(written.error());
    std::filesystem::remove(temp, ec);
    return fail(std::move(error));
  }
  staged = {};
  if (u.before_recheck) u.before_recheck();
  auto again = tessarin::fs::read_file_if_exists(u.auth_file);
  if (!again) {
    std::filesystem::remove(temp, ec);
    return fail(std::move(again.error()));
  }
  if (*again != *before) {
    std::filesystem::remove(temp, ec);
    return std::optional<bool>();
  }
  std::filesystem::rename(temp, u.auth_file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail(Error::io(ec));
  }
  return std::optional(true);
}

}  // namespace

Result<void> update_provider_entry(const ProviderEntryUpdate& u) {
  std::error_code ec;
  std::filesystem::create_directories(u.lock_path.parent_path(), ec);
  if (ec) return fail(Error::io(ec));
  HeldLock held;
  if (auto taken = take_lock(u, held); !taken) return taken;
  for (int i = 0; i < attempts; ++i) {
    auto done = attempt(u);
    if (!done) return fail(std::move(done.error()));
    if (*done) return {};
    if (i + 1 < attempts) u.clock.get().sleep_blocking(attempt_pause);
  }
  return fail(u.auth_file.string() + " kept changing while tessarin was switching — try again in a moment.");
}

ProviderEntryUpdate provider_auth_target(const LiveLocations& at, HarnessKind harness, const rt::Clock& clock) {
  ProviderEntryUpdate u{.clock = clock};
  switch (harness) {
    case HarnessKind::Grok:
      u.auth_file = at.grok_home / "auth.json";
      u.lock_path = at.grok_home / "auth.json.lock";
      u.lock_kind = AuthLockKind::file;
      break;
    case HarnessKind::Pi:
      u.auth_file = at.pi_agent_dir / "auth.json";
      u.lock_path = at.pi_agent_dir / "auth.json.lock";
      u.lock_kind = AuthLockKind::folder;
      break;
    default:
      u.auth_file = at.opencode_auth_file;
      u.lock_path = at.opencode_auth_file.parent_path() / "auth.json.tessarin-lock";
      u.lock_kind = AuthLockKind::file;
  }
  return u;
}

Result<void> install_grok_login(const LiveLocations& at, const Slot& slot, const rt::Clock& clock) {
  if (!slot.store_key) return fail(std::string("That saved Grok login names no issuer."));
  auto u = provider_auth_target(at, HarnessKind::Grok, clock);
  u.key = *slot.store_key;
  u.value = slot.credentials;
  return update_provider_entry(u);
}

Result<void> remove_grok_login(const LiveLocations& at, const rt::Clock& clock) {
  auto auth = read_json_object(at.grok_home / "auth.json");
  auto login = auth ? grok_identity(*auth) : std::nullopt;
  if (!login) return fail(std::string("Couldn't find grok's live login to sign out."));
  auto u = provider_auth_target(at, HarnessKind::Grok, clock);
  u.key = *login->store_key;
  return update_provider_entry(u);
}

Result<void> install_provider_login(const LiveLocations& at, HarnessKind harness, const std::string& provider,
                                    const Slot& slot, const rt::Clock& clock) {
  auto u = provider_auth_target(at, harness, clock);
  u.key = provider;
  u.value = slot.credentials;
  return update_provider_entry(u);
}

Result<void> remove_provider_login(const LiveLocations& at, HarnessKind harness, const std::string& provider,
                                   const rt::Clock& clock) {
  auto u = provider_auth_target(at, harness, clock);
  u.key = provider;
  return update_provider_entry(u);
}

}  // namespace tessarin::engine::agent_accounts
