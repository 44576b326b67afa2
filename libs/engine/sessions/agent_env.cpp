/*
 * Prepares what an agent session is told about the engine and takes it back afterwards.
 * `clear_credential_files` empties the folder, `issue` mints a credential into a file there, and
 * `mcp_server_for` passes on the file's path, not the token itself. A `SessionCredential` owns
 * both the grant and the file, so its moves and its destructor decide when they end. `BridgeEnv`
 * keeps extra variables per chat under its own lock.
 */
#include "engine/sessions/agent_env.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/bytes/sha256.hpp"
#include "base/fs/private_file.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/write_all.hpp"
#include "harness/process/command.hpp"

namespace tessarin::engine::sessions {

doc::McpServer mcp_server_for(const McpEndpoint& endpoint, const std::filesystem::path& credential_file,
                              std::string_view chat_id, std::string_view device_id) {
  doc::McpServer server;
  server.name = std::string(mcp_server_name);
  server.command = endpoint.program;
  server.args = {"mcp"};
  server.env["TESSARIN_IPC_PORT"] = std::to_string(endpoint.port);
  server.env["TESSARIN_IPC_TOKEN_FILE"] = credential_file.string();
  server.env["TESSARIN_CHAT_ID"] = std::string(chat_id);
  server.env["TESSARIN_DEVICE_ID"] = std::string(device_id);
  return server;
}

Result<SessionCredential> SessionCredential::issue(dispatch::AgentCredentials& credentials,
                                                   const std::filesystem::path& dir, dispatch::AgentCaller caller) {
  auto grant = credentials.mint(std::move(caller));
  if (!grant) return std::unexpected(std::move(grant.error()));
  // Named by the credential's digest: the name gives nothing of it away.
  auto file = dir / bytes::lower_hex(std::span(grant->key()).first(8));
  // Made whole before the agent starts and gone when the engine next opens,
  // so it wants no flush to disk: a new 0600 file that follows no link.
  if (auto made = fs::create_private_folders(dir); !made)
    return fail(Error("the agent's credential could not be written").caused_by(made.error()));
  auto opened = fs::open_private_file(file, fs::PrivateOpen::create_new);
  if (!opened) return fail(Error("the agent's credential could not be written").caused_by(opened.error()));
  // No `SessionCredential` exists yet whose destructor would remove the file, so a failed write
  // has to remove it here. The removal's own error is dropped in favour of the write's.
  if (auto written = fs::write_all(opened->get(), std::string(grant->token()) + "\n"); !written) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return fail(Error("the agent's credential could not be written").caused_by(written.error()));
  }
  return SessionCredential(std::move(*grant), std::move(file));
}

SessionCredential::SessionCredential(SessionCredential&& other) noexcept
    : grant_(std::move(other.grant_)), file_(std::move(other.file_)) {
  // A moved-from path need not be empty; left as it was, the other object's destructor could
  // delete the file this one now owns.
  other.file_.clear();
}

SessionCredential& SessionCredential::operator=(SessionCredential&& other) noexcept {
  // Without this test a self-assignment would revoke the grant and delete the file it means to
  // keep.
  if (this != &other) {
    grant_.revoke();
    remove_file();
    grant_ = std::move(other.grant_);
    file_ = std::move(other.file_);
    other.file_.clear();
  }
  return *this;
}

SessionCredential::~SessionCredential() {
  grant_.revoke();
  remove_file();
}

// Does nothing for a moved-from object, whose path is empty. A failed removal is ignored, as a
// destructor has no one to tell; `clear_credential_files` removes what stays behind.
void SessionCredential::remove_file() noexcept {
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  file_.clear();
}

Result<void> clear_credential_files(const std::filesystem::path& dir) {
  if (auto made = fs::create_private_folders(dir); !made)
    return fail(Error("the agents' credential folder could not be made").caused_by(made.error()));
  if (auto narrowed = fs::narrow_private_folder(dir); !narrowed)
    return fail(std::move(narrowed.error()).context("the agents' credential folder"));
  std::error_code ec;
  std::error_code removing;
  // If the folder cannot be opened, the iterator equals the end and the loop is skipped, so `ec`
  // is looked at after it. Removals report to `removing` instead, and the first one that fails
  // ends the call with the remaining entries still there.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::filesystem::remove_all(entry.path(), removing);
    if (removing) return fail(Error("the agents' old credentials could not be removed", removing));
  }
  if (ec) return fail(Error("the agents' old credentials could not be listed", ec));
  return {};
}

void BridgeEnv::set(std::string_view chat_id, std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  // Creates the chat's map at its first variable; a name set twice keeps the later value.
  by_chat_[std::string(chat_id)][std::move(name)] = std::move(value);
}

void BridgeEnv::clear(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  if (auto it = by_chat_.find(chat_id); it != by_chat_.end()) by_chat_.erase(it);
}

// Returns a copy, so the caller reads it without the lock and later changes do not reach it; an
// unknown chat gives an empty map.
std::map<std::string, std::string> BridgeEnv::of(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = by_chat_.find(chat_id);
  return it == by_chat_.end() ? std::map<std::string, std::string>{} : it->second;
}

std::map<std::string, std::string> without_engine_secrets(std::map<std::string, std::string> env) {
  std::erase_if(env, [](const auto& item) { return harness::process::is_engine_secret(item.first); });
  return env;
}

Result<void> check_token_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os().context("the engine's token file is unreadable"));
  if (!S_ISREG(st.st_mode)) return fail("the engine's token file is not a file");
  // The mask picks the group and other bits: 0644 gives 0044 and is narrowed to 0600, while 0600
  // or 0400 gives 0 and is left alone.
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0600) != 0)
    return fail(Error::last_os().context("the engine's token file could not be made private"));
  return {};
}

}  // namespace tessarin::engine::sessions
