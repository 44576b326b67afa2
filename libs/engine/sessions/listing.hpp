// `ListSkills` and `ListCommands`: the folder a listing looks in, and the
// listing's error as the caller reads it.
//
// The folder is this device's: a chat named by the call must live here (its
// row is read under the registry's lock, released before any folder is
// made). The listing itself is the harness registry's (a task of its own).
// Nothing is kept between calls; safe to run any number at once. The arms
// are registered once by the engine's open.
#pragma once

#include <filesystem>
#include <memory>

#include "api/harness/harness_params.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/files/workspace_target.hpp"
#include "engine/repos/chat_folder.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/registry/harness_registry.hpp"
#include "base/error.hpp"

namespace tessarin::engine::sessions {

struct ListingFolders {
  // The registry, this device's id and the data folder's "scratch" area.
  std::shared_ptr<const files::TargetContext> targets;
  // None: the home folder of the targets' environment.
  repos::HomeLookup home;
};

// With `spaceId` or `path`: the workspace target's folder (its errors as
// that resolution gives them). With neither and no `chatId`: the home
// folder. With a chat: "chat not found" or "chat belongs to another device"
// (bad params), the chat's folder in its space, or for a chat outside any
// space its own folder (its cwd, else "~"), created when it is a scratch
// folder.
rt::Awaitable<Result<std::filesystem::path>> resolve_listing_folder(const ListingFolders& folders,
                                                                   const api::ListSkillsParams& params);

// A listing's agent error as its display text.
template <class T>
Result<T> listing_error_text(harness::HarnessResult<T> listed) {
  if (!listed) return fail(listed.error().text());
  return std::move(*listed);
}

// Without targets a listing names no folder of this device and fails
// ("workspace host not wired").
Result<void> register_listing_methods(dispatch::MethodTableBuilder& table,
                                      std::shared_ptr<harness::HarnessRegistry> harnesses, ListingFolders folders);

}  // namespace tessarin::engine::sessions
