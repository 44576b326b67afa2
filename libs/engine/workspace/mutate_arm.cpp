/*
 * Answers the Mutate method: a request becomes registry writes, and the reply goes out after those
 * writes are kept. register_mutate_method binds apply_mutation_kept, which records what
 * apply_mutation writes, waits for keep, and then runs the calls that cannot be undone.
 * apply_mutation picks the operation by the request's type through Apply. A createChat for the
 * Cloud takes its own path when the services have start_cloud_chat: the Cloud is asked first, and
 * a row is written afterwards if its answer wants one. A refusal from keep replaces whatever reply
 * was prepared.
 */
#include "engine/workspace/mutate_arm.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/workspace/chat_mutations.hpp"
#include "engine/workspace/registry_mutations.hpp"

namespace tessarin::engine::workspace {

namespace {

json::Value ok_reply() {
  json::Object o;
  o.set("ok", json::Value(true));
  return json::Value(std::move(o));
}

// std::visit picks the overload by request type. The services are held by reference, so this must
// not outlive them; apply_mutation builds it for a single visit.
struct Apply {
  const MutateServices& s;

  // apply_mutation_kept takes Cloud requests away earlier when start_cloud_chat is set, so from
  // there a request with cloud set arrives here only without that hook.
  MutateResult operator()(const api::CreateChat& p) const {
    // Cloud chats start through the Cloud client, which this engine lacks.
    if (p.cloud) return refuse(std::string(dispatch::cloud_needs_sign_in));
    return create_chat_op(s, p);
  }
  MutateResult operator()(const api::CreateSpace& p) const {
    return create_space(s, CreateSpaceArgs{.space_id = p.space_id,
                                           .device_id = p.device_id,
                                           .path = p.path,
                                           .name = p.name,
                                           .git_detected = p.git_detected,
                                           .github_repo = p.github_repo});
  }
  MutateResult operator()(const api::RenameSpace& p) const { return rename_space(s, p.space_id, p.name); }
  MutateResult operator()(const api::DeleteSpace& p) const { return delete_space(s, p.space_id); }
  MutateResult operator()(const api::RenameChat& p) const { return rename_chat(s, p.chat_id, p.title); }
  MutateResult operator()(const api::SetChatBranch& p) const { return set_chat_branch_op(s, p.chat_id, p.branch); }
  MutateResult operator()(const api::SetChatCwd& p) const { return set_chat_cwd_op(s, p.chat_id, p.cwd); }
  MutateResult operator()(const api::SetChatActivity& p) const {
    return set_chat_activity(s, p.chat_id, p.last_message_at, p.created_at);
  }
  MutateResult operator()(const api::SetChatHost& p) const { return set_chat_host(s, p.chat_id, p.device_id); }
  MutateResult operator()(const api::SetChatArchived& p) const {
    return set_chat_archived_op(s, p.chat_id, p.archived);
  }
  // std::visit must have an overload for every alternative; without this one the build fails.
  MutateResult operator()(const api::ChangeSidebarPin&) const { return {}; }  // answered by apply_mutation
  MutateResult operator()(const api::SetChatConfig& p) const { return set_chat_config_op(s, p.chat_id, p.config); }
  MutateResult operator()(const api::DeleteChat& p) const { return delete_chat_op(s, p.chat_id); }
  MutateResult operator()(const api::RenameDevice& p) const { return rename_device(s, p.device_id, p.name); }
  MutateResult operator()(const api::RemoveDevice& p) const { return remove_device(s, p.device_id); }
  MutateResult operator()(const api::SetMesh& p) const { return set_mesh(s, p.agents, p.device_id, p.takes_work); }
  MutateResult operator()(const api::SetChatSnooze& p) const { return set_chat_snooze(s, p.chat_id, p.until); }
  MutateResult operator()(const api::SetSettleOnMerge& p) const { return set_settle_on_merge(s, p.on); }
  MutateResult operator()(const api::SetChatSettleOnMerge& p) const {
    return set_chat_settle_on_merge(s, p.chat_id, p.on);
  }
  MutateResult operator()(const api::SetSettleIdleDays& p) const { return set_settle_idle_days(s, p.days); }
  MutateResult operator()(const api::SetLimitResume& p) const { return set_limit_resume(s, p.on); }
  MutateResult operator()(const api::SetChatLimitResume& p) const {
    return set_chat_limit_resume(s, p.chat_id, p.on);
  }
  MutateResult operator()(const api::LinkChatPullRequest& p) const {
    return link_chat_pull_request(s, p.chat_id, p.url, p.by_agent);
  }
  MutateResult operator()(const api::UnlinkChatPullRequest& p) const {
    return unlink_chat_pull_request(s, p.chat_id, p.url);
  }
  MutateResult operator()(const api::MarkChatSeen& p) const { return mark_chat_seen_op(s, p.chat_id, p.at); }
};

}  // namespace

Result<json::Value> apply_mutation(const MutateServices& services, const api::MutateParams& params) {
  // Pins are answered apart because their reply carries the changed preferences next to ok; the
  // visit below passes on only success or an error.
  if (const auto* pin = std::get_if<api::ChangeSidebarPin>(&params)) {
    auto prefs = change_sidebar_pin(services, pin->change);
    if (!prefs) return std::unexpected(std::move(prefs.error()));
    auto reply = ok_reply();
    reply.as_object().set("sidebarPreferences", json::to_value(*prefs));
    return reply;
  }
  if (auto done = std::visit(Apply{services}, static_cast<const api::MutateParams::variant&>(params)); !done)
    return std::unexpected(std::move(done.error()));
  return ok_reply();
}

namespace {

using Later = std::vector<std::function<void()>>;

// The services with what cannot be taken back (ending a chat's session,
// dropping its document or design state, Cloud and space teardowns) put
// off into `later`, to run once the registry writes that go with it are
// saved, before the answer.
MutateServices putting_off(const MutateServices& s, const std::shared_ptr<Later>& later) {
  // A full copy, so hooks not replaced below still run at once, while the writes are being
  // recorded.
  MutateServices out = s;
  auto by_chat = [&later](const std::function<void(std::string_view)>& hook) -> std::function<void(std::string_view)> {
    // An unset hook stays unset, so code that tests for it sees the same as with the services
    // passed in.
    if (!hook) return hook;
    // The id is copied into a string because the view may no longer be valid when the call runs.
    // The closure holds its own shared pointer to the list, not the outer lambda's reference.
    return [later, hook](std::string_view chat_id) { later->push_back([hook, id = std::string(chat_id)] { hook(id); }); };
  };
  auto by_chats = [&later](const std::function<void(std::vector<std::string>)>& hook)
      -> std::function<void(std::vector<std::string>)> {
    if (!hook) return hook;
    return [later, hook](std::vector<std::string> ids) {
      later->push_back([hook, ids = std::move(ids)] { hook(ids); });
    };
  };
  out.end_chat_session = by_chat(s.end_chat_session);
  out.forget_chat_doc = by_chat(s.forget_chat_doc);
  out.drop_design_state = by_chat(s.drop_design_state);
  out.start_cloud_teardown = by_chats(s.start_cloud_teardown);
  out.start_space_teardown = by_chats(s.start_space_teardown);
  return out;
}

}  // namespace

namespace {

// A createChat for the Cloud: the Cloud starts the session, then the chat's
// row names the machine and folder it runs in.
rt::Awaitable<Result<json::Value>> start_cloud_chat(std::shared_ptr<const MutateServices> services,
                                                    api::CreateChat request) {
  // Nothing is recorded until the Cloud has answered, so its refusal leaves no row behind.
  auto started = co_await services->start_cloud_chat(request);
  // The Cloud's refusal, in the words the caller reads.
  if (!started) co_return fail(started.error().text());
  // Without create_row no row is written here, yet the reply still names the device and folder.
  if (started->create_row) {
    registry::WriteRecord record;
    MutateResult made;
    {
      Registry::RecordedChanges recording(record);
      api::CreateChat placed = request;
      placed.device_id = started->device_id;
      placed.cwd = started->cwd;
      // placed still has cloud set, so create_chat_op is called directly; Apply would refuse it.
      made = create_chat_op(*services, placed);
    }
    auto kept = co_await services->registry->keep(std::move(record));
    if (!kept) co_return refuse(kept.error());
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  auto reply = ok_reply();
  reply.as_object().set("deviceId", json::Value(started->device_id));
  reply.as_object().set("cwd", json::Value(started->cwd));
  co_return reply;
}

}  // namespace

rt::Awaitable<Result<json::Value>> apply_mutation_kept(std::shared_ptr<const MutateServices> services,
                                                       api::MutateParams params) {
  // The Cloud path makes its own recording, so it branches off before one is opened here.
  if (auto* create = std::get_if<api::CreateChat>(&params); create && create->cloud && services->start_cloud_chat)
    co_return co_await start_cloud_chat(services, std::move(*create));
  registry::WriteRecord record;
  auto later = std::make_shared<Later>();
  Result<json::Value> reply;
  {
    // This copy and the recording end with the block, before record is moved into keep; the calls
    // put off live on in later.
    const auto deferring = putting_off(*services, later);
    Registry::RecordedChanges recording(record);
    reply = apply_mutation(deferring, params);
  }
  auto kept = co_await services->registry->keep(std::move(record));
  // Returning here drops the queued calls unrun, so a change that was not kept ends no session and
  // drops no document.
  if (!kept) co_return refuse(kept.error());
  // The calls run in the order they were queued, also when reply is an error and something was
  // queued before it.
  for (auto& call : *later) call();
  co_return reply;
}

Result<void> register_mutate_method(dispatch::MethodTableBuilder& table, MutateServices services) {
  // One const set of services serves every request; each coroutine holds its own pointer to it
  // while it waits.
  auto shared = std::make_shared<const MutateServices>(std::move(services));
  return table.add(api::Method::Mutate, dispatch::make_arm<api::MutateParams>(
                                            [shared](api::MutateParams params) { return apply_mutation_kept(shared, std::move(params)); }));
}

}  // namespace tessarin::engine::workspace
