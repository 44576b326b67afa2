// Pieces the workspace host's tests share: a host over a snapshot file in a
// temporary folder (no tasks unless an executor is given), a fake registry
// room client, Mutate calls from JSON text, and real git repositories.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/mutate/mutate_params.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/support.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/mutate_arm.hpp"
#include "engine/workspace/row_writers.hpp"
#include "engine/workspace/views.hpp"

namespace tessarin::engine::workspace::testing {

using engine::testing::TempDir;

inline constexpr std::string_view test_device = "dev-a";

struct FakeClient final : RegistryClientHandle {
  bool is_synced = false;
  int nudges = 0;
  std::vector<std::int64_t> beats;
  void nudge() override { ++nudges; }
  bool synced() const override { return is_synced; }
  void queue_presence_beat(std::int64_t now_ms) override { beats.push_back(now_ms); }
};

inline WorkspaceHostOptions host_options(const rt::Clock* clock = nullptr, rt::Executor ex = {}) {
  WorkspaceHostOptions o{.clock = clock ? *clock : rt::system_clock()};
  o.device_id = std::string(test_device);
  o.device_name = "Test machine";
  o.platform = "linux";
  o.registry_scope = "local";
  o.local_only = true;
  o.engine_version = "0.4.0";
  o.capabilities = {"projectless-scratch-v1", "provider-switch-v1"};
  o.executor = std::move(ex);
  return o;
}

inline std::shared_ptr<WorkspaceHost> load_host(const std::filesystem::path& folder,
                                                WorkspaceHostOptions options = host_options()) {
  auto host = load_workspace_host(std::make_shared<FileSnapshotStore>(folder), std::move(options));
  EXPECT_TRUE(host) << host.error().message();
  return host ? *host : nullptr;
}

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value(nullptr);
}

// The reply of a Mutate call as text: the value, or "err: " and the error.
inline std::string mutate(const MutateServices& services, std::string_view params) {
  auto read = api::read_mutate_params(parse(params));
  if (!read) return "err: bad params: " + read.error().message();
  auto done = apply_mutation(services, *read);
  if (!done) return "err: " + dispatch::call_failure(done.error()).text();
  return json::write(*done);
}

// The answer of a Mutate call that waits until its change is kept, as text:
// the value, or "err: " and the error.
inline rt::Awaitable<std::string> kept_answer(std::shared_ptr<const MutateServices> services,
                                              api::MutateParams params) {
  auto done = co_await apply_mutation_kept(std::move(services), std::move(params));
  if (!done) co_return "err: " + dispatch::call_failure(done.error()).text();
  co_return json::write(*done);
}

// A "chats" row's fields as JSON text, or "none".
inline std::string row_text(const Registry& host, std::string_view table, std::string_view id) {
  auto row = host.read([&](const registry::RegistryDoc& doc) { return doc.row_value(table, id); });
  if (!row) return "none";
  return json::write(registry::fields_object(*row));
}

inline std::string field(const Registry& host, std::string_view table, std::string_view id, const std::string& key) {
  auto row = host.read([&](const registry::RegistryDoc& doc) { return doc.row_value(table, id); });
  if (!row) return "none";
  auto it = row->fields.find(key);
  return it == row->fields.end() ? "absent" : json::write(it->second);
}

// Runs git in `dir`; fails the test when git does.
inline void git(const std::filesystem::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline void make_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, "init -q -b main");
  git(dir, "-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m init");
}

}  // namespace tessarin::engine::workspace::testing
