// The workspace file tests' fixture: a registry host over a temporary
// folder, a repository context on this device, the target context over
// both, and a runtime the test thread drives while git and the blocking
// pool run for real.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "doc/registry/tables.hpp"
#include "engine/files/workspace_target.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::files::testing {

using ::tessarin::test::GitRepo;
using ::tessarin::test::TempDir;
using ::tessarin::test::write_file;

// Used both as the host's own device id and as the default owner of added rows. A test passes
// another id, such as "dev-b", to get a row that belongs to a different device.
inline constexpr std::string_view test_device = "dev-a";

struct FilesTest : ::testing::Test {
  // With no worker threads, tasks on the executor advance only while the test thread drives the
  // runtime, through block_on or run_ready. Declared first, so it is destroyed last, after the
  // host and context that were set up later.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  TempDir dir;
  std::shared_ptr<workspace::WorkspaceHost> host;
  TargetContext context;

  FilesTest() {
    workspace::WorkspaceHostOptions o{.clock = rt::system_clock()};
    o.device_id = std::string(test_device);
    o.device_name = "Test machine";
    o.platform = "linux";
    o.registry_scope = "local";
    o.local_only = true;
    auto loaded = workspace::load_workspace_host(std::make_shared<workspace::FileSnapshotStore>(dir / "profile"),
                                                 std::move(o));
    EXPECT_TRUE(loaded) << loaded.error().message();
    host = *loaded;
    // The context shares the fixture's host, so rows written by add_space and add_chat land in the
    // same registry that resolve() works from.
    context.registry = host;
    context.repos = std::make_shared<repos::RepoContext>(
        dir / "data", std::string(test_device), repos::WorktreeSettingsStore::open(dir / "data", dir / "home", std::nullopt),
            env::Environment::from_process(), rt::system_clock());
  }

  // Drives `work` to its end on the test thread. Only a failure of block_on itself is reported
  // here. When T is a FileResult, its error is part of the returned value, so a test can expect a
  // refusal without this helper failing.
  template <class T>
  T run(rt::Awaitable<T> work) {
    auto out = rt::block_on(runtime, std::move(work));
    EXPECT_TRUE(out) << out.error().message();
    return std::move(*out);
  }

  // Writes the row as given and does not check that the path exists, so tests can use made-up
  // folders such as "/elsewhere". Views are not refreshed here; a test that depends on them calls
  // workspace::refresh_views after adding its rows.
  void add_space(const std::string& id, const std::filesystem::path& path, std::string device = std::string(test_device)) {
    registry::Space space;
    space.id = id;
    space.device_id = std::move(device);
    space.path = path.string();
    host->write([&](registry::RegistryDoc& doc) { registry::write_space_row(doc, space); });
  }

  // Both `cwd` and `space_id` may be left empty, which allows a chat with a folder of its own, one
  // tied to a space, or one with neither.
  void add_chat(const std::string& id, std::optional<std::string> cwd, std::optional<std::string> space_id = {},
                std::string device = std::string(test_device)) {
    registry::Chat chat;
    chat.id = id;
    chat.device_id = std::move(device);
    chat.cwd = std::move(cwd);
    chat.space_id = std::move(space_id);
    host->write([&](registry::RegistryDoc& doc) { registry::write_chat_row(doc, chat); });
  }

  // `target` is a parameter of this function and run() blocks until the work is done, so it
  // outlives the coroutine even if that keeps a reference to it.
  FileResult<ResolvedWorkspace> resolve(api::WorkspaceTarget target) {
    return run(resolve_target(context, target));
  }
  // Names the target by space alone and leaves the chat id empty; `checkout` optionally selects a
  // checkout path within that request.
  FileResult<ResolvedWorkspace> resolve_space(const std::string& id, std::optional<std::string> checkout = {}) {
    return resolve({.chat_id = {}, .space_id = id, .checkout_path = std::move(checkout)});
  }
  FileResult<ResolvedWorkspace> resolve_chat(const std::string& id) {
    return resolve({.chat_id = id, .space_id = {}, .checkout_path = {}});
  }
};

// The names are looked up by the numeric value of `kind`, so their order must match the
// enumerators, and a new kind needs its name at the same position. A cancelled listing, for
// example, reads "Io: directory listing cancelled".
inline std::string error_text(const WorkspaceFileError& e) {
  static constexpr const char* kinds[] = {"Invalid", "Outside", "NotFound", "Unsupported", "Io"};
  return std::string(kinds[static_cast<int>(e.kind)]) + ": " + e.message;
}

// Reduces a result to one string, so a test can compare success and the exact failure in a single
// expectation. The value itself is dropped.
template <class T>
std::string outcome_text(const FileResult<T>& r) {
  return r ? "ok" : error_text(r.error());
}

}  // namespace tessarin::engine::files::testing
