#include "engine/core/domains.hpp"

#include "engine/dispatch/agent_credentials.hpp"
#include "engine/dispatch/early_calls.hpp"
#include "engine/dispatch/voice_stop.hpp"
#include "engine/graph/cloud_link.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/graph/restartable.hpp"

#include "engine/agent_updates/agent_updates_service.hpp"
#include "engine/agent_updates/harnesses_service.hpp"
#include "engine/auth/auth_service.hpp"
#include "engine/chat_rooms/chat_rooms_service.hpp"
#include "engine/registry_room/registry_room_service.hpp"
#include "engine/device_room/device_room_service.hpp"
#include "engine/commands/commands_service.hpp"
#include "engine/core/profile_services.hpp"
#include "engine/credit/credit_service.hpp"
#include "engine/diffs/diffs_service.hpp"
#include "engine/dochost/dochost_service.hpp"
#include "engine/files/files_service.hpp"
#include "engine/files/watch/folder_watch.hpp"
#include "engine/journal/journal_service.hpp"
#include "engine/local_import/local_import_service.hpp"
#include "engine/notifications/notifications_service.hpp"
#include "engine/repos/repos_service.hpp"
#include "engine/search/search_service.hpp"
#include "engine/sessions/sessions_service.hpp"
#include "engine/terminals/terminals_service.hpp"
#include "engine/source_control/source_control_service.hpp"
#include "engine/updater/updater_service.hpp"
#include "engine/uploads/uploads_service.hpp"
#include "engine/workspace/workspace_service.hpp"
// Automations: definitions, their store and schedules.
#include "engine/automations/automations_service.hpp"
// Agent accounts: saved logins, switching, forgetting.
#include "engine/agent_accounts/agent_accounts_service.hpp"
#include "engine/remote_access/remote_access_service.hpp"
#include "engine/remote_peers/remote_peers_service.hpp"
// The Cloud: its client, Cloud chats, a runner's checkout and heartbeat.
#include "engine/cloud/cloud_service.hpp"
#include "engine/core/cloud_services.hpp"
// Credentials from the vault: git's GitHub access, the agents' logins.
#include "engine/credentials/credentials_service.hpp"
// Dev-server previews: discovery, the catalog, the local proxy.
#include "engine/previews/previews_service.hpp"
// Design pages and HTML pages.
#include "engine/design/design_service.hpp"
#include "engine/visuals/visuals_service.hpp"
// Computer use: the switches, the gate, the desktop tool.
#include "engine/computer_use/computer_use_service.hpp"
// Voice: the voice session over a chat's agent session.
#include "engine/voice/voice_service.hpp"
// Simulators and the device hub.
#include "engine/simulators/simulators_service.hpp"

namespace tessarin::engine {

std::vector<graph::ServiceDecl> engine_domains() {
  std::vector<graph::ServiceDecl> list;
  list.push_back(folders_service());
  list.push_back(uploads::uploads_service());
  list.push_back(http_client_service());
  list.push_back(repos::repos_service());
  list.push_back(terminals::terminals_service());
  list.push_back(harness_prefs_service());
  list.push_back(agent_updates::harnesses_service());
  list.push_back(agent_updates::agent_updates_service());
  list.push_back(journal::journal_service());
  list.push_back(credit::credit_service());
  list.push_back(docs_store_service());
  // Right after the store: a chat's transcript read while the rest opens.
  list.push_back(dochost::early_transcripts_service());
  list.push_back(workspace::workspace_service());
  list.push_back(dochost::dochost_service());
  list.push_back(uploads::attachment_bounds_service());
  list.push_back(workspace::spaces_service(files::folder_watch()));
  list.push_back(files::files_service());
  list.push_back(search::search_service());
  // The sign-in before the sessions, whose stop asks it whether the user
  // signed out.
  list.push_back(auth::auth_service());
  // A Cloud runner's credentials: the session runtime asks them before an
  // agent starts, the checkout clones with them.
  list.push_back(credentials::credentials_service());
  list.push_back(sessions::sessions_service());
  list.push_back(terminals::terminal_activity_service());
  list.push_back(commands::commands_service());
  list.push_back(diffs::diffs_service());
  list.push_back(updater::updater_service());
  // Chat rooms: after the sign-in, whose token they use; they stop first.
  list.push_back(chat_rooms::chat_rooms_service());
  // The registry room: after the sign-in, whose token it uses.
  list.push_back(registry_room::registry_room_service());
  // The desktop banners: after the connectivity view they follow.
  list.push_back(notifications::notifications_service());
  // The device room: after the sign-in, whose token it uses.
  list.push_back(device_room::device_room_service());
  list.push_back(local_import::local_import_service());
  // Agent accounts: saved logins, switching, forgetting.
  list.push_back(agent_accounts::agent_accounts_service());
  // Dev-server previews: discovery, the catalog, the local proxy; they stop
  // after the automation host and before the agent program updates.
  list.push_back(previews::previews_service());
  // Design pages and HTML pages: the render broker, page reports.
  list.push_back(design::design_service());
  // Published visuals: the test run and the store of visual scripts.
  list.push_back(visuals::visuals_service());
  // Simulators: the device hub stops with the engine.
  list.push_back(simulators::simulators_service());
  // Automations: definitions, their store and schedules.
  list.push_back(automations::automations_service());
  list.push_back(source_control::source_control_service());
  list.push_back(cloud::cloud_account_service());
  list.push_back(cloud::cloud_service());
  list.push_back(cloud_runner_service());
  // Computer use: the switches, the gate, the desktop tool and its preview.
  list.push_back(computer_use::computer_use_service());
  // Voice: the one voice session over a chat's agent session; it stops
  // before the sessions and chat documents it writes into.
  list.push_back(voice::voice_service());
  // Paired computers: connections to paired hosts, pairing with one. Their
  // links end after the Direct Link has stopped.
  list.push_back(remote_peers::remote_peers_service());
  // Last to open, so first to stop: no paired device's call outlives the rest.
  list.push_back(remote_access::remote_access_service());
  return list;
}

std::vector<graph::Handle> startup_handles() {
  return {graph::handle<auth::Auth>(), graph::handle<graph::CloudLink>(), graph::handle<graph::Restartable>(),
          graph::handle<graph::LateLink<dispatch::VoiceStop>>(), graph::handle<dispatch::AgentCredentials>(),
          graph::handle<dispatch::EarlyCallsSlot>()};
}

}  // namespace tessarin::engine
