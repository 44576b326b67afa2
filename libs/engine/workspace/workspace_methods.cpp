#include "engine/workspace/workspace_methods.hpp"


#include "api/watch_items/registry_rows.hpp"
#include "base/json/codec.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"
#include "engine/workspace/mutate_arm.hpp"
#include "engine/workspace/chat_items.hpp"
#include "engine/workspace/session_view.hpp"
#include "engine/workspace/views.hpp"

namespace tessarin::engine::workspace {

namespace {

// A list view as a JSON array of its records.
template <class T>
json::Value list_item(const ListView<T>& list) {
  json::Array out;
  out.reserve(list->size());
  for (const auto& record : *list) out.push_back(json::to_value(record));
  return json::Value(std::move(out));
}

proto::MeshSettings mesh_reply(const registry::MeshSettings& mesh) {
  return proto::MeshSettings{.agents = mesh.agents, .refusing = mesh.refusing};
}

}  // namespace

Result<void> register_workspace_methods(dispatch::MethodTableBuilder& table, MutateServices services) {
  auto host = services.registry;
  using dispatch::make_arm;
  using dispatch::make_watch_stream;
  const dispatch::ItemSpacing lists{.clock = &host->clock(), .least = list_item_spacing};

  if (auto r = table.add(api::Method::WatchChats, make_arm([host, lists] {
        // The first item holds every chat an answered write made: the views
        // catch up now instead of at the worker's next pass, which would
        // make a window read a whole list that is one chat short first.
        refresh_views(*host, false);
        return make_watch_stream(host->watch_chats(), ChatItems{}, lists);
      }));
      !r)
    return r;
  if (auto r = table.add(api::Method::WatchSpaces, make_arm([host, lists] {
        return make_watch_stream(host->watch_spaces(),
                                 [](const SpaceList& l) { return list_item(l); }, lists);
      }));
      !r)
    return r;
  if (auto r = table.add(api::Method::WatchDevices, make_arm([host, lists] {
        return make_watch_stream(host->watch_devices(),
                                 [](const DeviceList& l) { return list_item(l); }, lists);
      }));
      !r)
    return r;
  if (auto r = table.add(api::Method::WatchSessions, make_arm([host, lists] {
        auto view = watch_sessions(*host, host->live_sessions());
        // The stream holds the view's interest: dropping it ends the merge.
        return make_watch_stream(
            std::move(view.receiver), [interest = std::move(view.interest)](const SessionList& l) { return list_item(l); },
            lists);
      }));
      !r)
    return r;
  if (auto r = table.add(api::Method::WatchSidebarPreferences, make_arm([host] {
        return make_watch_stream(host->watch_prefs(),
                                 [](const api::SidebarPreferences& p) { return json::to_value(p); });
      }));
      !r)
    return r;
  if (auto r = table.add(api::Method::WatchMeshSettings, make_arm([host] {
        return make_watch_stream(host->watch_mesh(),
                                 [](const registry::MeshSettings& m) { return json::to_value(mesh_reply(m)); });
      }));
      !r)
    return r;
  if (auto r = table.add(api::Method::GetMeshSettings, make_arm([host] { return mesh_reply(host->mesh()); })); !r)
    return r;
  return register_mutate_method(table, std::move(services));
}

}  // namespace tessarin::engine::workspace
