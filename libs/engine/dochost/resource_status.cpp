#include "engine/dochost/resource_status.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/open_chat.hpp"

namespace tessarin::engine::dochost {

namespace {

std::optional<std::uint64_t> open_file_descriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::uint64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

std::optional<std::uint64_t> file_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

api::SyncResources count_resources(std::span<const std::shared_ptr<OpenChat>> chats, std::int64_t now_ms) {
  api::SyncResources r;
  r.active_client_limit = active_client_limit;
  r.open_documents = chats.size();
  for (const auto& chat : chats) {
    if (chat->transcript.subscribers() > 0 || chat->queue.subscribers() > 0) ++r.retained_by.views;
    if (chat->writer_count.load() != 0) ++r.retained_by.writers;
    if (chat->storage_failed.load()) ++r.retained_by.storage_failures;
    if (chat->sync_active.load()) {
      ++r.retained_by.connections;
    } else if (chat->sync_wanted.load()) {
      ++r.waiting_documents;
      // A last use in the future (the clock went back) is no age.
      const auto age = std::max<std::int64_t>(0, now_ms - chat->last_used_ms.load());
      r.oldest_waiting_access_age_ms = std::max(r.oldest_waiting_access_age_ms, static_cast<std::uint64_t>(age));
    }
  }
  return r;
}

rt::Awaitable<api::SyncResources> resource_status(std::shared_ptr<DocHost> host) {
  const auto chats = host->open_chats();
  auto report = count_resources(chats, host->clock().wall_ms());
  report.budget = json::to_value(sync::Budget::instance().stats());
  report.document_loads = host->document_loads();
  report.open_file_descriptors = open_file_descriptors();
  report.file_descriptor_limit = file_descriptor_limit();
  auto store = host->docs();
  auto count = [store]() -> std::optional<api::SyncDurableCounts> {
    if (!store) return std::nullopt;
    auto counts = store->pending_counts();
    if (!counts) return std::nullopt;
    return api::SyncDurableCounts{static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts->outbox)),
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts->jobs))};
  };
  auto durable = co_await rt::run_blocking(std::move(count));
  if (durable) report.durable = std::move(*durable);
  co_return report;
}

}  // namespace tessarin::engine::dochost
