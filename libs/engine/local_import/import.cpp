/*
 * Compares the local profile's registry with the account's by row id and copies over what the
 * account lacks. status only counts the missing rows, while run_import copies them in a fixed
 * order: space rows, chats, a registry save, the command ledger, the uploads root and last the
 * marker. Both start from open_local, where an empty optional means there is nothing to import and
 * is not an error. Because a chat counts as present once its row exists, import_chat does all its
 * other work before writing that row.
 */
#include "engine/local_import/import.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "doc/registry/tables.hpp"
#include "engine/local_import/journal_copy.hpp"
#include "engine/local_import/marker.hpp"
#include "engine/local_import/profile_store.hpp"

namespace tessarin::engine::local_import {

namespace {

using api::LocalImportProgress;
namespace item = api::local_import;

Result<std::optional<LocalProfileStore>> open_local(const LocalImportContext& context) {
  return open_profile_store(local_profile_dir(context.data_dir), context.store->path(), context.device_id,
                            context.store->clock());
}

bool account_has_chat(const workspace::WorkspaceHost& host, std::string_view id) {
  return host.read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, id).has_value(); });
}

bool account_has_space(const workspace::WorkspaceHost& host, std::string_view id) {
  return host.read([&](const registry::RegistryDoc& doc) { return registry::space_row(doc, id).has_value(); });
}

// Stores the chat's document unless the account has one already.
Result<void> import_snapshot(const LocalImportContext& context, sync::DocsStore& local, std::string_view chat_id) {
  auto bytes = local.load_snapshot(chat_id);
  if (!bytes) return fail(Error::store(bytes.error().text()));
  // A chat without a stored document is not a failure: its journals and its row are still
  // imported.
  if (!*bytes) return {};
  auto present = context.store->has_snapshot(chat_id);
  if (!present) return fail(Error::store(present.error().text()));
  // An earlier run may have stored this document and stopped before the row was written; the
  // account's copy is kept.
  if (*present) return {};
  // Cursor 0 and not verified: the chat's room starts its sync afresh.
  if (auto saved = context.store->save_snapshot_at(chat_id, **bytes, 0, 2); !saved)
    return fail(Error::store(saved.error().text()));
  return {};
}

// One chat: its document, its journals, then its row, so that a chat whose
// row is there has everything else too. Whether its journal was copied.
Result<bool> import_chat(const LocalImportContext& context, LocalProfileStore& local, registry::Chat chat) {
  if (auto r = import_snapshot(context, *local.docs, chat.id); !r) return fail(r.error());
  auto journals = copy_journal_files(local_profile_dir(context.data_dir) / "journals", context.journal_dir, chat.id);
  if (!journals) return fail(journals.error());
  // Changes this function's own copy, so the imported row gets 2 whatever the local row held, and
  // the caller's list stays as it was.
  chat.room_gen = 2;
  context.host->write([&](registry::RegistryDoc& doc) { registry::write_chat_row(doc, chat); });
  // False also when the account already had the journal file, so the summary counts the copies
  // made by this run. The ".resume" file does not count.
  return journals->journal;
}

// The processed chat commands, all in or none.
Result<std::uint64_t> merge_ledger(const LocalImportContext& context, sync::DocsStore& local) {
  auto rows = local.processed_commands();
  if (!rows) return fail(Error(rows.error().text()));
  auto merged = context.store->merge_processed_commands(*rows);
  if (!merged) return fail(Error(merged.error().text()));
  return static_cast<std::uint64_t>(*merged);
}

// One lock for the whole process, created on first use, so imports for different accounts wait for
// each other too. It is not recursive: a progress sink that called run_import on the same thread
// would block itself.
std::mutex& import_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::filesystem::path local_profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / "profiles" / "local";
}

Result<api::LocalImportState> status(const LocalImportContext& context) {
  api::LocalImportState state;
  state.imported_before = imported_before(context.data_dir, context.org_id, context.user_id);
  auto local = open_local(context);
  if (!local) return fail(local.error());
  // With no local profile the counts stay 0, but imported_before is already filled in.
  if (!*local) return state;
  for (const auto& chat : registry::chat_rows((*local)->registry))
    if (!account_has_chat(*context.host, chat.id)) ++state.available_chats;
  for (const auto& space : registry::space_rows((*local)->registry))
    if (!account_has_space(*context.host, space.id)) ++state.available_spaces;
  return state;
}

api::LocalImportProgress failure_summary(std::string error) {
  item::Summary summary;
  summary.errors.push_back(std::move(error));
  return summary;
}

Result<void> run_import(const LocalImportContext& context, const ProgressSink& progress) {
  std::lock_guard serial(import_lock());
  auto opened = open_local(context);
  if (!opened) return fail(opened.error());
  if (!*opened) {
    progress(item::Start{});
    progress(item::Summary{});
    return {};
  }
  auto& local = **opened;

  std::vector<registry::Space> spaces;
  std::vector<registry::Chat> chats;
  const auto local_spaces = registry::space_rows(local.registry);
  const auto local_chats = registry::chat_rows(local.registry);
  // The missing rows are gathered before the first write, so the start item can give totals that
  // hold for the whole run.
  for (const auto& space : local_spaces)
    if (!account_has_space(*context.host, space.id)) spaces.push_back(space);
  for (const auto& chat : local_chats)
    if (!account_has_chat(*context.host, chat.id)) chats.push_back(chat);

  item::Summary summary;
  // The new lists are subsets of the local ones, so these subtractions cannot wrap: 5 local chats
  // of which 2 are missing give 3 skipped and a start item with 2 chats.
  summary.skipped_spaces = local_spaces.size() - spaces.size();
  summary.skipped_chats = local_chats.size() - chats.size();
  progress(item::Start{.chats = chats.size(), .spaces = spaces.size()});

  for (const auto& space : spaces) {
    context.host->write([&](registry::RegistryDoc& doc) { registry::write_space_row(doc, space); });
    ++summary.imported_spaces;
  }

  for (std::size_t i = 0; i < chats.size(); ++i) {
    auto& chat = chats[i];
    // Sent before the work, so a chat that then fails has still been announced and the index runs
    // on without gaps.
    progress(item::Chat{.index = i, .total = chats.size(), .chat_id = chat.id, .title = chat.title});
    auto done = import_chat(context, local, chat);
    if (!done) {
      // import_chat fails only before its row is written, so this chat still counts as missing and
      // a later run tries it again, keeping any document or journal already copied.
      summary.errors.push_back("chat " + chat.id + ": " + done.error().message());
      continue;
    }
    ++summary.imported_chats;
    if (*done) ++summary.journals_copied;
  }

  // The rows must be on disk before the marker says the import happened.
  if (auto saved = context.host->save_registry_snapshot(); !saved)
    summary.errors.push_back("registry snapshot: " + saved.error().message());

  auto merged = merge_ledger(context, *local.docs);
  if (merged)
    summary.ledger_rows_merged = *merged;
  else
    summary.errors.push_back("command ledger: " + merged.error().message());

  const auto uploads = local_profile_dir(context.data_dir) / "uploads";
  std::error_code ec;
  // Only the folder itself: a link there could point attachments anywhere.
  if (context.add_upload_root && std::filesystem::is_directory(std::filesystem::symlink_status(uploads, ec)))
    context.add_upload_root(uploads);

  {
    // Taken while the import lock is held, and just for the rewrite, so a status request waits for
    // this short step and not for a whole import. record_import does not lock by itself.
    std::lock_guard lock(marker_lock());
    if (auto recorded =
            record_import(context.data_dir, context.org_id, context.user_id, summary.imported_chats,
                          summary.imported_spaces);
        !recorded)
      summary.errors.push_back("import marker: " + recorded.error().message());
  }

  // The summary is the last item. Success is returned even when it lists errors, so a caller must
  // read the summary to learn of them.
  progress(std::move(summary));
  return {};
}

}  // namespace tessarin::engine::local_import
