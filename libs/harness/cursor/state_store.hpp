// The engine's side of the Cursor state folder: where it is, which store
// folder a run continues or starts (found through the shim's by-agent
// markers), and the lease: an exclusive advisory lock on the store's lease
// file, which keeps a conversation to one session at a time, across engine
// processes too.
//
// `choose_store` and `try_lock` are short blocking file operations, safe
// from any thread; `take_lease` polls on the given clock. A lease belongs
// to one owner and is released when it is dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::cursor {

inline constexpr std::string_view state_dir_env = "TESSARIN_CURSOR_STATE_DIR";
inline constexpr std::string_view lease_file_name = ".tessarin-owner.lock";
inline constexpr auto lease_wait = std::chrono::seconds(5);
inline constexpr auto lease_retry = std::chrono::milliseconds(25);
inline constexpr std::string_view lease_busy_text =
    "This Cursor conversation is still running. Stop the current run before retrying.";

// TESSARIN_CURSOR_STATE_DIR when set and not empty, else
// ~/.tessarin/cursor-state; a relative path is taken from the current folder.
std::filesystem::path state_dir(const env::Environment& env);

struct CursorStore {
  // Sent as `storeDir`; absent for a conversation in the SDK's own store.
  std::optional<std::filesystem::path> store_dir;
  std::filesystem::path lease_dir;
  std::string lease_file;
  bool is_new = false;
};

// A new folder under agents/ without `resume`; else the folder the by-agent
// marker names, or the legacy lease of a conversation that has no marker.
HarnessResult<CursorStore> choose_store(const std::filesystem::path& state, const std::optional<std::string>& resume);

class CursorStoreLease {
public:
  CursorStoreLease(std::optional<std::filesystem::path> store_dir, fs::UniqueFd file)
      : store_dir_(std::move(store_dir)), file_(std::move(file)) {}
  CursorStoreLease(CursorStoreLease&&) noexcept = default;
  CursorStoreLease& operator=(CursorStoreLease&&) noexcept = default;
  CursorStoreLease(const CursorStoreLease&) = delete;
  CursorStoreLease& operator=(const CursorStoreLease&) = delete;

  const std::optional<std::filesystem::path>& store_dir() const { return store_dir_; }

private:
  std::optional<std::filesystem::path> store_dir_;
  fs::UniqueFd file_;  // the lock lives as long as the open file
};

// Creates the lease folder (0700) and takes the lease within 5 seconds, or
// fails with `lease_busy_text`.
rt::Awaitable<HarnessResult<CursorStoreLease>> take_lease(CursorStore store, const rt::Clock& clock);

}  // namespace tessarin::harness::cursor
