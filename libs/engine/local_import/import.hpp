// Bringing the local profile's work into the signed-in account: the spaces
// and chats that the account's registry does not have, their stored chat
// documents and run journals, the ledger of processed chat commands, and
// read access to the local profile's uploads. Nothing that exists in the
// account is replaced and nothing is removed from the local profile.
//
// The import can be run again, or after a crash part-way, and still leaves
// one copy of everything: every step first looks whether its result is
// there (registry row, stored document, journal file, ledger row) and each
// write is whole or absent. The account's registry is saved before the
// marker records the import.
//
// Blocking calls (SQLite and files); the RPC arms run them on the blocking
// pool. Imports are serialised by a process-wide lock; the registry's lock
// is taken for each row write on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/replies/engine_info.hpp"
#include "api/replies/local_import.hpp"
#include "base/error.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::local_import {

struct LocalImportContext {
  std::filesystem::path data_dir;
  // The local profile's registry is restored for this device.
  std::string device_id;
  // The signed-in account: the marker's key.
  std::string org_id;
  std::string user_id;
  // The account's run journals folder.
  std::filesystem::path journal_dir;
  // The account's document store and registry.
  std::shared_ptr<sync::DocsStore> store;
  std::shared_ptr<workspace::WorkspaceHost> host;
  // Makes a folder's files acceptable as attachments (an extra root of the
  // uploads store); none: nothing is added.
  std::function<void(const std::filesystem::path&)> add_upload_root;
};

// The local profile's folder inside the data folder.
std::filesystem::path local_profile_dir(const std::filesystem::path& data_dir);

// What the local profile offers the account and whether the account
// imported it before. Fails when the local store cannot be opened or read.
Result<api::LocalImportState> status(const LocalImportContext& context);

using ProgressSink = std::function<void(const api::LocalImportProgress&)>;

// Runs the import, sending "start", one "chat" per chat and the "summary".
// Fails (having sent nothing) only when the local store cannot be opened or
// its rows listed; every later failure is a text in the summary's errors.
Result<void> run_import(const LocalImportContext& context, const ProgressSink& progress);

// The one item a failed import sends: every count 0 and the error's text.
api::LocalImportProgress failure_summary(std::string error);

}  // namespace tessarin::engine::local_import
