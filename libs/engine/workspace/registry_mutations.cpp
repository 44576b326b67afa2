/*
 * Turns requests about spaces, devices, chat preferences, pull request links and sidebar pins into
 * row changes on the shared registry document. Checks that depend on stored rows run inside the
 * same registry callback that queues the change, so a check and its write see one document.
 * Preferences share one table, where a row id is either a bare name such as "settle" or a prefix
 * plus a chat or device id. Rows are changed first; service hooks run after the write callback has
 * returned. Asking for a state that already holds, or renaming a row that is gone, mostly counts
 * as success with nothing written.
 */
#include "engine/workspace/registry_mutations.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "doc/registry/preferences.hpp"
#include "doc/registry/pull_requests.hpp"
#include "engine/workspace/row_writers.hpp"
#include "engine/workspace/views.hpp"
#include "proto/pull_requests.hpp"

namespace tessarin::engine::workspace {

namespace {

using registry::FieldMap;
using registry::RegistryDoc;
using registry::RowOpKind;

// Calling an empty std::function throws, so the test is what lets an engine leave a service out.
// Whatever the hook returns is dropped.
template <class Hook, class... Args>
void call(const Hook& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

// A refusal of the registry's checks, shown as the document error.
std::unexpected<Error> refuse_doc(std::string_view text) {
  return refuse(doc_failure(Error::schema(std::string(text))));
}

// The ranges are spelled out, so the answer does not depend on the locale. Spaces, control
// characters and the bytes of non-ASCII UTF-8 text fall outside them.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '@' || c == '/' || c == '-';
}


// Callers pass just the fields they change: the "settle" row gets onMerge from one operation and
// idleDays from another.
void upsert_preference(RegistryDoc& doc, std::string id, FieldMap set) {
  doc.queue_row_op("preferences", std::move(id), RowOpKind::Upsert, std::move(set));
}

// A per-chat preference: the row id must follow the rule and the chat must
// have a row; the announce runs whatever happened.
MutateResult upsert_chat_preference(Registry& registry, std::string_view prefix, const std::string& chat_id,
                                    FieldMap set) {
  // Both refusals come before the upsert, so a refused change queues nothing.
  return registry.write([&](RegistryDoc& doc) -> MutateResult {
    auto id = preference_row_id(prefix, chat_id);
    if (!id) return refuse_doc("Invalid session ID");
    if (!doc.row_exists("chats", chat_id)) return refuse_doc("Session no longer exists");
    upsert_preference(doc, std::move(*id), std::move(set));
    return {};
  });
}

// The repository identity of a Cloud project's space: the identity a local
// space of the same GitHub repository already has (one from a root commit
// first, then the oldest, then the smallest id), else the host form.
std::string cloud_repository_id(const std::vector<registry::Space>& spaces, const std::string& github_repo) {
  // Points into `spaces`, which outlives the loop; the identity is copied out on return.
  const registry::Space* best = nullptr;
  // An identity with a colon left after the optional "commit:" is passed over: "commit:ab12" and
  // "github.com/o/r" pass, "x:/src" does not.
  auto usable = [](std::string_view id) {
    if (id.starts_with("commit:")) id.remove_prefix(7);
    return id.find(':') == std::string_view::npos;
  };
  // The smallest tuple wins, and false sorts before true, hence the negation: a commit identity
  // created at 200 gives (false, 200) and beats a host form created at 100, (true, 100). It
  // dereferences repository_id, so a space may be ranked only after the loop has checked that it
  // has one.
  auto rank = [](const registry::Space& s) {
    return std::tuple(!s.repository_id->starts_with("commit:"), s.created_at, std::string_view(s.id));
  };
  for (const auto& s : spaces) {
    if (is_cloud_device(s.device_id) || !s.github_repo || !text::equals_ignoring_ascii_case(*s.github_repo, github_repo)) continue;
    if (!s.repository_id || !usable(*s.repository_id)) continue;
    if (!best || rank(s) < rank(*best)) best = &s;
  }
  if (best) return *best->repository_id;
  // GitHub names are ASCII, so lower-casing ASCII letters lowers them whole.
  return std::string(github_host) + "/" + text::ascii_lower(github_repo);
}

// args.github_repo must be set, as it is dereferenced here; create_space checks it before coming
// this way.
MutateResult create_cloud_space(Registry& registry, const CreateSpaceArgs& args) {
  const auto now = registry.now();
  const bool wrote = registry.with_doc([&](RegistryDoc& doc) {
    // Read once, before the new row is written: the same list serves the duplicate check and the
    // choice of the repository identity.
    auto spaces = registry::space_rows(doc);
    for (const auto& s : spaces) {
      if (s.id == args.space_id) return false;
      // On one device a second space of the same repository is a duplicate even under another
      // path, with "Org/Repo" and "org/repo" counting as equal.
      if (s.device_id == args.device_id &&
          (s.path == args.path || (s.github_repo && text::equals_ignoring_ascii_case(*s.github_repo, *args.github_repo))))
        return false;
    }
    registry::write_space_row(doc, registry::Space{.id = args.space_id,
                                                   .device_id = args.device_id,
                                                   .path = args.path,
                                                   .name = args.name,
                                                   .git_detected = true,
                                                   .git_checked_at = now,
                                                   .checkout_id = std::nullopt,
                                                   .repository_id = cloud_repository_id(spaces, *args.github_repo),
                                                   .github_repo = args.github_repo,
                                                   .created_at = now});
    return true;
  });
  // Watchers are told only after the callback has returned, and not at all when a duplicate was
  // found. The caller gets success either way, so a repeated request does no harm.
  if (wrote) registry.notify_watchers();
  return {};
}

}  // namespace

// The length limit covers the prefix too: with "snooze:" (7 bytes) an id may have 249 bytes, with
// "limitResume:" (12 bytes) 244. An empty id is refused, since it would leave a row named by the
// prefix alone.
std::optional<std::string> preference_row_id(std::string_view prefix, std::string_view id) {
  std::string row = std::string(prefix) + std::string(id);
  if (id.empty() || row.size() > 256 || !std::ranges::all_of(row, is_id_byte)) return std::nullopt;
  return row;
}

// A Cloud device without a repository takes the plain path below, where a duplicate is the same
// id, or the same device and path.
MutateResult create_space(const MutateServices& s, const CreateSpaceArgs& args) {
  auto& registry = *s.registry;
  if (is_cloud_device(args.device_id) && args.github_repo) return create_cloud_space(registry, args);
  const auto now = registry.now();
  const bool wrote = registry.with_doc([&](RegistryDoc& doc) {
    for (const auto& sp : registry::space_rows(doc))
      if (sp.id == args.space_id || (sp.device_id == args.device_id && sp.path == args.path)) return false;
    registry::Space space;
    space.id = args.space_id;
    space.device_id = args.device_id;
    space.path = args.path;
    space.name = args.name;
    space.git_detected = args.git_detected;
    space.created_at = now;
    registry::write_space_row(doc, space);
    return true;
  });
  if (wrote) registry.notify_watchers();
  return {};
}

// A space that no longer exists is left alone and still answers success; the row check keeps an
// update from being queued for it.
MutateResult rename_space(const MutateServices& s, const std::string& space_id, std::optional<std::string> name) {
  s.registry->write([&](RegistryDoc& doc) {
    if (doc.row_exists("spaces", space_id))
      doc.queue_row_op("spaces", space_id, RowOpKind::Update, FieldMap{{"name", registry::opt_str_value(name)}});
  });
  return {};
}

MutateResult delete_space(const MutateServices& s, const std::string& space_id) {
  auto& registry = *s.registry;
  // The Cloud chats of the space, and the Cloud children without a space of
  // those: their machines go with them.
  std::vector<std::string> cloud_chats;
  // These lists are filled inside the write and used after it, when the hooks may run without the
  // registry lock.
  std::vector<std::string> cloud_children;
  std::vector<std::string> removed;
  registry.write([&](RegistryDoc& doc) {
    const auto chats = registry::chat_rows(doc);
    for (const auto& c : chats)
      if (c.space_id == space_id && is_cloud_device(c.device_id)) cloud_chats.push_back(c.id);
    // A second pass, because a child may come before its parent in the rows: cloud_chats must be
    // complete before parents are looked up in it.
    for (const auto& c : chats)
      if (!c.space_id && is_cloud_device(c.device_id) && c.parent_chat_id &&
          std::ranges::find(cloud_chats, *c.parent_chat_id) != cloud_chats.end())
        cloud_children.push_back(c.id);
    // The chats, their sessions and the space go in one batch, so the space does not disappear in
    // a separate step from its chats.
    std::vector<std::pair<std::string, std::string>> deletes;
    for (const auto& c : chats)
      if (c.space_id == space_id) {
        deletes.emplace_back("chats", c.id);
        deletes.emplace_back("sessions", c.id);
        removed.push_back(c.id);
      }
    deletes.emplace_back("spaces", space_id);
    doc.queue_row_deletes(deletes);
  });
  // These children have no space, so the batch above did not include them; their rows and
  // documents are removed one chat at a time.
  for (const auto& child : cloud_children) {
    delete_chat_rows(registry, child);
    call(s.forget_chat_doc, child);
  }
  // A Cloud chat of the space is in both lists: with local chat A and Cloud chat B, this hook gets
  // B and the next one gets A and B.
  if (!cloud_chats.empty()) call(s.start_cloud_teardown, cloud_chats);
  if (!removed.empty()) call(s.start_space_teardown, removed);
  return {};
}

MutateResult rename_device(const MutateServices& s, const std::string& device_id, std::string name) {
  s.registry->write([&](RegistryDoc& doc) {
    if (doc.row_exists("devices", device_id))
      doc.queue_row_op("devices", device_id, RowOpKind::Update, FieldMap{{"name", json::Value(std::move(name))}});
  });
  return {};
}

MutateResult remove_device(const MutateServices& s, const std::string& device_id) {
  // Checked before the write, so this engine's own row is never queued for deletion here.
  if (device_id == s.registry->device_id()) return refuse(Error::bad_params("cannot remove this device"));
  s.registry->write([&](RegistryDoc& doc) {
    if (doc.row_exists("devices", device_id)) doc.queue_row_deletes({{"devices", device_id}});
  });
  return {};
}

// Only the form of the device id is checked, not whether the device has a row.
Result<void> set_takes_work(Registry& registry, const std::string& device_id, bool takes_work) {
  auto id = preference_row_id("mesh:", device_id);
  if (!id) return std::unexpected(doc_failure(Error::schema("Invalid device ID")));
  registry.write([&](RegistryDoc& doc) { upsert_preference(doc, *id, FieldMap{{"takesWork", json::Value(takes_work)}}); });
  return {};
}

// The agents switch is one field of the single "mesh" row, while takesWork lives in a row per
// device, "mesh:" plus its id.
MutateResult set_mesh(const MutateServices& s, std::optional<bool> agents, std::optional<std::string> device_id,
                      std::optional<bool> takes_work) {
  if (agents)
    s.registry->write([&](RegistryDoc& doc) { upsert_preference(doc, "mesh", FieldMap{{"agents", json::Value(*agents)}}); });
  if (device_id && takes_work) {
    if (auto r = set_takes_work(*s.registry, *device_id, *takes_work); !r) return refuse(r.error());
    return {};
  }
  // The case with both values has returned above, so reaching this with either one means the other
  // is absent.
  if (device_id || takes_work)
    return refuse(Error::bad_params("takesWork needs a deviceId, and a deviceId needs takesWork"));
  return {};
}

MutateResult set_chat_snooze(const MutateServices& s, const std::string& chat_id, std::optional<std::int64_t> until) {
  const auto now = s.registry->now();
  return s.registry->write([&](RegistryDoc& doc) -> MutateResult {
    auto id = preference_row_id("snooze:", chat_id);
    if (!id) return refuse_doc("Invalid session ID");
    // Only setting a time needs the chat's row; clearing works for a chat that is already gone.
    if (until && !doc.row_exists("chats", chat_id)) return refuse_doc("Session no longer exists");
    // Absent, zero and negative times are all stored as 0: 5000 stays 5000, -3 becomes 0.
    const std::int64_t at = until && *until > 0 ? *until : 0;
    upsert_preference(doc, std::move(*id), FieldMap{{"until", json::Value(static_cast<long long>(at))}});
    // Depends on `until` being absent, not on the stored 0: an explicit 0 stores the same value
    // but leaves the unread state alone.
    if (!until) registry::mark_chat_seen_if_unread(doc, chat_id, now);
    return {};
  });
}

MutateResult set_settle_on_merge(const MutateServices& s, bool on) {
  s.registry->write([&](RegistryDoc& doc) { upsert_preference(doc, "settle", FieldMap{{"onMerge", json::Value(on)}}); });
  return {};
}

MutateResult set_chat_settle_on_merge(const MutateServices& s, const std::string& chat_id, bool on) {
  return upsert_chat_preference(*s.registry, "settle:", chat_id, FieldMap{{"onMerge", json::Value(on)}});
}

MutateResult set_settle_idle_days(const MutateServices& s, std::uint32_t days) {
  // The number must match an entry of idle_periods exactly; others are refused before the registry
  // is touched, not rounded.
  if (std::ranges::find(idle_periods, days) == idle_periods.end()) return refuse_doc("Not an idle period we offer");
  s.registry->write([&](RegistryDoc& doc) {
    upsert_preference(doc, "settle", FieldMap{{"idleDays", json::Value(static_cast<unsigned long long>(days))}});
  });
  return {};
}

MutateResult set_limit_resume(const MutateServices& s, bool on) {
  s.registry->write([&](RegistryDoc& doc) { upsert_preference(doc, "limitResume", FieldMap{{"on", json::Value(on)}}); });
  return {};
}

MutateResult set_chat_limit_resume(const MutateServices& s, const std::string& chat_id, bool on) {
  return upsert_chat_preference(*s.registry, "limitResume:", chat_id, FieldMap{{"on", json::Value(on)}});
}

namespace {

// The preference row of one chat's link, with the reference parsed from the URL.
struct LinkRow {
  std::string id;
  proto::PullRequestRef ref;
};

// The row id comes from the chat, repository and number, not from the URL text, so linking,
// unlinking and saving a summary reach the same row for URLs that parse alike. The registry is not
// touched.
Result<LinkRow> link_row(const std::string& chat_id, const std::string& url) {
  auto ref = proto::parse_pull_request_url(url);
  if (!ref) return refuse_doc("Not a GitHub pull request URL");
  auto id = registry::pull_request_row_id(chat_id, ref->repo, ref->number);
  if (!id) return refuse_doc(id.error().message());
  return LinkRow{std::move(*id), std::move(*ref)};
}

}  // namespace

// True means the link was written, false that the row was left as it stood.
Result<bool> link_pull_request(Registry& registry, const std::string& chat_id, const std::string& url,
                               registry::PreferenceSource source) {
  auto row = link_row(chat_id, url);
  if (!row) return std::unexpected(row.error());
  const auto now = registry.now_ms();
  return registry.write([&](RegistryDoc& doc) -> Result<bool> {
    if (!doc.row_exists("chats", chat_id)) return refuse_doc("Session no longer exists");
    // A live link stays as it is; a dismissed one is revived by a person or
    // an agent, never by the detection of created pull requests.
    auto held = registry::preference_source(doc, row->id);
    // With no row, any source writes. A Dismissed row yields to Manual or Agent but not to
    // Created, and a row with any other source returns false whatever is asked.
    if (held && !(*held == registry::PreferenceSource::Dismissed && source != registry::PreferenceSource::Created))
      return false;
    upsert_preference(doc, row->id,
                      FieldMap{{"chatId", json::Value(chat_id)},
                               {"url", json::Value(row->ref.url)},
                               {"source", json::to_value(source)},
                               {"linkedAt", json::Value(static_cast<long long>(now))}});
    return true;
  });
}

// Success does not mean the summary was stored: a missing row is skipped silently. A dismissed
// link still has its row, so it does receive the summary.
Result<void> save_pull_request_summary(Registry& registry, const std::string& chat_id, const std::string& url,
                                       const registry::ChangeRequestSummary& summary) {
  auto row = link_row(chat_id, url);
  if (!row) return std::unexpected(row.error());
  registry.write([&](RegistryDoc& doc) {
    // A link removed meanwhile is not brought back.
    if (!doc.row_exists("preferences", row->id)) return;
    upsert_preference(doc, row->id, FieldMap{{"summary", json::to_value(summary)}});
  });
  return {};
}

MutateResult link_chat_pull_request(const MutateServices& s, const std::string& chat_id, const std::string& url,
                                    bool by_agent) {
  auto linked = link_pull_request(*s.registry, chat_id, url,
                                  by_agent ? registry::PreferenceSource::Agent : registry::PreferenceSource::Manual);
  // The true or false of the link is dropped, so linking a pull request twice answers success both
  // times.
  if (!linked) return std::unexpected(linked.error());
  return {};
}

MutateResult unlink_chat_pull_request(const MutateServices& s, const std::string& chat_id, const std::string& url) {
  auto row = link_row(chat_id, url);
  if (!row) return std::unexpected(row.error());
  return s.registry->write([&](RegistryDoc& doc) -> MutateResult {
    if (!doc.row_exists("chats", chat_id)) return refuse_doc("Session no longer exists");
    auto held = registry::preference_source(doc, row->id);
    if (!held || *held == registry::PreferenceSource::Dismissed) return {};
    // The row is kept and marked, not deleted: link_pull_request would take a missing row for a
    // link never made, and detection would add it again.
    upsert_preference(doc, row->id, FieldMap{{"source", json::to_value(registry::PreferenceSource::Dismissed)}});
    return {};
  });
}

Result<api::SidebarPreferences> change_sidebar_pin(const MutateServices& s,
                                                   const registry::SidebarPinChange& change) {
  auto& registry = *s.registry;
  // Taken once before the write, so the check below and the published view use the same answer.
  const bool ready = registry.client_synced();
  if (!registry.options().local_only && !ready) {
    // Before the first sync a change is accepted only if the document already holds a sidebar; a
    // local-only registry skips this wait.
    const bool initialized = registry.read([](const RegistryDoc& doc) { return registry::read_sidebar(doc).has_value(); });
    if (!initialized) return refuse(std::string("Pins are still syncing"));
  }
  auto applied = registry.write([&](RegistryDoc& doc) -> Result<void> {
    auto done = registry::apply_sidebar_pin_change(doc, change);
    // Published inside the write, from the document just changed, and only when the change
    // applied; the reply is read from registry.prefs() afterwards.
    if (done) publish_prefs_view(registry, doc, ready);
    return done;
  });
  if (!applied) return refuse(doc_failure(applied.error()));
  const auto* section = std::get_if<registry::SectionPinChange>(&change);
  // The null test must come first, as `change` may hold another kind of pin change. An import is
  // answered only after the snapshot is saved, and a failed save becomes the answer.
  if (section && std::holds_alternative<registry::SectionImport>(section->change)) {
    if (auto saved = registry.save_registry_snapshot(); !saved) return refuse(saved.error());
  }
  return registry.prefs();
}

}  // namespace tessarin::engine::workspace
