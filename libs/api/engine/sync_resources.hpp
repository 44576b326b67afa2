// `SyncStatus.resources`: what holds the chat documents open and what the
// sync machinery uses, from the chat document host.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::api {

// The open documents held open for each reason (one may count for several).
struct SyncRetainedBy {
  std::uint64_t views = 0;
  std::uint64_t writers = 0;
  std::uint64_t storage_failures = 0;
  std::uint64_t connections = 0;
};
TESSARIN_JSON_RECORD(SyncRetainedBy, "SyncRetainedBy",
  (views, "views", required),
  (writers, "writers", required),
  (storage_failures, "storageFailures", required),
  (connections, "connections", required));

// Rows of the docs store's outbox and sync jobs.
struct SyncDurableCounts {
  std::uint64_t pending_batches = 0;
  std::uint64_t pending_jobs = 0;
};
TESSARIN_JSON_RECORD(SyncDurableCounts, "SyncDurableCounts",
  (pending_batches, "pendingBatches", required),
  (pending_jobs, "pendingJobs", required));

struct SyncResources {
  json::Value budget;  // the admission budget's figures
  std::uint64_t active_client_limit = 0;
  std::uint64_t open_documents = 0;
  std::uint64_t waiting_documents = 0;
  std::uint64_t document_loads = 0;
  std::uint64_t oldest_waiting_access_age_ms = 0;
  SyncRetainedBy retained_by;
  std::optional<std::uint64_t> open_file_descriptors;  // null: /proc/self/fd unreadable
  std::optional<std::uint64_t> file_descriptor_limit;  // null: no soft limit read
  std::optional<SyncDurableCounts> durable;            // null: the store's count failed
};
TESSARIN_JSON_RECORD(SyncResources, "SyncResources",
  (budget, "budget", required),
  (active_client_limit, "activeClientLimit", required),
  (open_documents, "openDocuments", required),
  (waiting_documents, "waitingDocuments", required),
  (document_loads, "documentLoads", required),
  (oldest_waiting_access_age_ms, "oldestWaitingAccessAgeMs", required),
  (retained_by, "retainedBy", required),
  (open_file_descriptors, "openFileDescriptors", optional, write_null),
  (file_descriptor_limit, "fileDescriptorLimit", optional, write_null),
  (durable, "durable", optional, write_null));

}  // namespace tessarin::api
