// The one bound check: every row open to agents or paired devices, with
// each kind of caller and a target outside its bounds, is judged by the
// target its row names (the window's calls never are); then the rules of
// each target kind one by one, over fake judges of the registry, the
// sessions and the automations.
#include "engine/dispatch/bound_check.hpp"

#include <map>
#include <set>

#include "api/chats/agent_reach.hpp"
#include "api/methods/method_catalog.hpp"
#include "api/methods/paired_scope.hpp"
#include "engine/dispatch/agent_door.hpp"
#include "support.hpp"

namespace tessarin::engine::dispatch {
namespace {

using doc::SandboxMode;
using testing::parse;

// Chats: the agent's own ("agent", workspace-write, working in /project),
// one as wide ("peer"), a wider one ("wide"), a delegated one ("side"), an
// archived one ("old"), one of another project ("far", in /far) and one
// hosted on another device ("remote", in /remote). A folder is within a
// chat's bounds below its folder; the device's spaces are /project ("s1")
// and /far ("s2"), and /project/in-home a folder of a repository above them.
struct FakeChats final : AgentBounds {
  std::map<std::string, ChatFacts, std::less<>> chats = {
      {"agent", {SandboxMode::WorkspaceWrite, false, false}},
      {"peer", {SandboxMode::WorkspaceWrite, false, false}},
      {"wide", {SandboxMode::DangerFullAccess, false, false}},
      {"side", {SandboxMode::WorkspaceWrite, false, true}},
      {"old", {SandboxMode::WorkspaceWrite, true, false}},
      {"far", {SandboxMode::WorkspaceWrite, false, false}},
      {"remote", {SandboxMode::WorkspaceWrite, false, false, false}},
  };
  rt::Awaitable<std::optional<std::string>> child_refusal(AgentChat, api::CreateChat child) const override {
    if (child.cwd && *child.cwd == "/") co_return api::folder_outside_text("/");
    co_return std::nullopt;
  }
  std::optional<std::string> work_refusal(const AgentChat& caller, std::string_view chat_id,
                                          std::optional<SandboxMode> run) const override {
    auto target = chat(chat_id);
    if (!target) return std::string(api::missing_chat_text);
    auto widest = std::max(target->sandbox, run.value_or(SandboxMode::ReadOnly));
    const auto own = chat(caller.chat_id)->sandbox;
    if (widest > own) return api::wider_chat_text(chat_id, widest, own);
    return std::nullopt;
  }
  std::optional<ChatFacts> chat(std::string_view chat_id) const override {
    auto it = chats.find(chat_id);
    if (it == chats.end()) return std::nullopt;
    auto facts = it->second;
    facts.cwd = chat_folder(chat_id);
    facts.device_id = facts.here ? "dev-A" : "dev-B";
    return facts;
  }
  std::optional<std::string> chat_folder(std::string_view chat_id) const override {
    if (!chats.contains(chat_id)) return std::nullopt;
    if (chat_id == "far") return "/far";
    if (chat_id == "remote") return "/remote";
    return "/project";
  }
  std::optional<std::string> space_folder(std::string_view space_id) const override {
    if (space_id == "s1") return "/project";
    if (space_id == "s2") return "/far";
    return std::nullopt;
  }
  static bool below(std::string_view folder, std::string_view base) {
    return folder == base || (folder.starts_with(base) && folder.substr(base.size()).starts_with('/'));
  }
  rt::Awaitable<bool> folder_within_chat(std::string chat_id, std::string folder) const override {
    auto own = chat_folder(chat_id);
    co_return own && below(folder, *own);
  }
  // Git's top level of /project/in-home is above every space: as a
  // checkout it is outside, as a folder inside.
  rt::Awaitable<std::optional<api::DiskPlace>> path_within(std::optional<std::string> chat_id, std::string folder,
                                                           PathUse use) const override {
    const auto place = api::DiskPlace{folder, std::nullopt};
    if (use == PathUse::Checkout && below(folder, "/project/in-home")) co_return std::nullopt;
    if (chat_id) {
      auto own = chat_folder(*chat_id);
      // A file is read beneath the folder of the bounds that holds it.
      if (own && below(folder, *own)) co_return use == PathUse::File ? api::DiskPlace{*own, std::nullopt} : place;
      co_return std::nullopt;
    }
    if (below(folder, "/project") || below(folder, "/far")) co_return place;
    co_return std::nullopt;
  }
};

// The upload store is /store: "/store/mine.png" and "pending://u1/mine.png"
// are attached to the agent's chat, any other name there to none of its.
struct FakeUploads final : AttachmentBounds {
  rt::Awaitable<std::optional<Upload>> upload_named(std::string chat_id, std::string path) const override {
    if (!path.starts_with("/store/") && !path.starts_with("pending://")) co_return std::nullopt;
    const bool own = chat_id == "agent" && (path == "/store/mine.png" || path == "pending://u1/mine.png");
    co_return Upload{own ? std::optional<std::filesystem::path>("/store") : std::nullopt};
  }
};

// "auto" approves on its own; "peer" waits on "perm" as a permission
// request and on "question" as a question.
struct FakeApprovals final : SessionApprovals {
  bool auto_approves(std::string_view chat_id) const override { return chat_id == "auto"; }
  bool asks_approval(std::string_view, std::string_view request_id) const override { return request_id == "perm"; }
};

// "full" runs with full access; "narrow" read-only in /project; "mine" is
// as wide as "full" but the agent's chat is its run ("agent"), and "wide"
// is a run of "full".
struct FakeAutomations final : AutomationBounds {
  rt::Awaitable<std::optional<AutomationRunShape>> run_shape(std::string id) const override {
    if (id == "full" || id == "mine") co_return AutomationRunShape{SandboxMode::DangerFullAccess, true, "/"};
    if (id == "narrow") co_return AutomationRunShape{SandboxMode::ReadOnly, false, "/project"};
    if (id == "approving") co_return AutomationRunShape{SandboxMode::ReadOnly, true, "/project"};
    if (id == "elsewhere") co_return AutomationRunShape{SandboxMode::ReadOnly, false, "/other"};
    co_return std::nullopt;
  }
  rt::Awaitable<std::optional<std::string>> automation_of_run(std::string chat_id) const override {
    if (chat_id == "agent") co_return std::string("mine");
    if (chat_id == "wide") co_return std::string("full");
    co_return std::nullopt;
  }
};

// The callers: the window; an agent by its credential; an agent of a chat
// on another device, named by its call's origin (the device room's door);
// paired devices holding one scope each (with observe), and one holding
// workspace with every other scope.
enum class Who { Window, Agent, RemoteAgent, Observe, Drive, Review, Terminal, Admin, Workspace };
constexpr Who every_caller[] = {Who::Window, Who::Agent,    Who::RemoteAgent, Who::Observe,  Who::Drive,
                                Who::Review, Who::Terminal, Who::Admin,       Who::Workspace};
constexpr Who devices_without_workspace[] = {Who::Observe, Who::Drive, Who::Review, Who::Terminal, Who::Admin};

std::uint8_t bits(std::initializer_list<api::RemoteScope> scopes) {
  std::uint8_t out = 0;
  for (auto s : scopes) out |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(s));
  return out;
}

// `params` with `agentOrigin` {deviceId, chatId}.
void name_origin(Call& call, std::string_view device, std::string_view chat) {
  call.route.agent_origin = api::OriginRoute{std::string(device)};
  if (call.params.is_null()) return;
  json::Object origin;
  origin.set("deviceId", json::Value(std::string(device)));
  origin.set("chatId", json::Value(std::string(chat)));
  call.params.as_object().set("agentOrigin", json::Value(std::move(origin)));
}

struct BoundCheck : engine::testing::SimulatedRuntime {
  FakeChats chats;
  FakeApprovals approvals;
  FakeAutomations automations;
  const AttachmentBounds* uploads = nullptr;
  // What the last judged call's door found for its arm.
  api::DoorFindings found;

  // The check's answer for a call of `method` with `params` from `who`;
  // "ok" when it is allowed. `agent_chat`: the agent's chat (an agent's
  // credential, the remote agent's origin).
  std::string judge(std::string_view method, std::string params, Who who, std::string_view agent_chat = "agent") {
    auto call = make_call(std::string(method), parse(params));
    switch (who) {
      case Who::Window: break;
      case Who::Agent:
        // As the origin's stamp leaves it (a call without params has no
        // origin written into them).
        call.agent = AgentCaller{std::string(agent_chat), SandboxMode::WorkspaceWrite};
        name_origin(call, "dev-A", agent_chat);
        break;
      case Who::RemoteAgent: name_origin(call, "dev-B", agent_chat == "agent" ? "remote" : agent_chat); break;
      case Who::Observe: call.paired = PairedCaller{bits({api::RemoteScope::Observe})}; break;
      case Who::Drive: call.paired = PairedCaller{bits({api::RemoteScope::Observe, api::RemoteScope::Drive})}; break;
      case Who::Review: call.paired = PairedCaller{bits({api::RemoteScope::Observe, api::RemoteScope::Review})}; break;
      case Who::Terminal:
        call.paired = PairedCaller{bits({api::RemoteScope::Observe, api::RemoteScope::Terminal})};
        break;
      case Who::Admin: call.paired = PairedCaller{bits({api::RemoteScope::Observe, api::RemoteScope::Admin})}; break;
      case Who::Workspace:
        call.paired = PairedCaller{bits({api::RemoteScope::Observe, api::RemoteScope::Drive, api::RemoteScope::Review,
                                         api::RemoteScope::Workspace, api::RemoteScope::Terminal,
                                         api::RemoteScope::Admin})};
        break;
    }
    return finish_judge(std::move(call));
  }
  // A paired device with `scopes` whose call names the agent of `chat` as
  // its origin.
  std::string judge_paired_as(std::string_view method, std::string params, std::uint8_t scopes, std::string_view chat) {
    auto call = make_call(std::string(method), parse(params));
    call.paired = PairedCaller{scopes};
    name_origin(call, "dev-A", chat);
    return finish_judge(std::move(call));
  }
  std::string finish_judge(Call call) {
    BoundJudges judges{&chats, &approvals, &automations, uploads};
    found = {};
    auto task = start([this, call = std::move(call), judges]() mutable -> rt::Awaitable<std::optional<std::string>> {
      auto refusal = co_await check_bounds(call, judges);
      found = call.found;
      co_return refusal;
    });
    auto joined = finish(task);
    if (!joined) return "the check failed: " + joined.error().message();
    return *joined ? **joined : std::string("ok");
  }
};

// Whether the caller's door lets it call the row: the agent column, or the
// scope the row needs (a paired device's scope check).
bool open_to(const api::MethodInfo& row, Who who) {
  const auto scope = api::paired_scope(row);
  auto needs = [&](api::RemoteScope held) { return scope == held || scope == api::RemoteScope::Observe; };
  switch (who) {
    case Who::Window: return true;
    case Who::Agent:
    case Who::RemoteAgent: return api::agent_may_call(row.agent);
    case Who::Observe: return scope == api::RemoteScope::Observe;
    case Who::Drive: return needs(api::RemoteScope::Drive);
    case Who::Review: return needs(api::RemoteScope::Review);
    case Who::Terminal: return needs(api::RemoteScope::Terminal);
    case Who::Admin: return needs(api::RemoteScope::Admin);
    case Who::Workspace: return scope.has_value();
  }
  return false;
}

// The same refusal for every device without the workspace scope.
std::map<Who, std::string> from_devices(const std::string& text, std::map<Who, std::string> others = {}) {
  for (Who who : devices_without_workspace) others.emplace(who, text);
  return others;
}

TEST_F(BoundCheck, EveryOpenRowIsJudgedByTheTargetItNames) {
  // For each target kind: a call that reaches outside the caller's bounds,
  // and what each caller hears (none: allowed, its arm confines the call;
  // "{row}" stands for the row's name).
  struct Outside {
    std::string params;
    std::map<Who, std::string> refused;
  };
  const std::string missing(api::missing_chat_text);
  const std::string wider = api::wider_automation_text("full", "sandbox danger-full-access");
  const std::string needs = "forbidden: {row} needs the workspace scope";
  const std::string outside_path = path_outside_text("/");
  const std::map<api::TargetKind, Outside> outside = {
      {api::TargetKind::Engine, {R"({"chatId":"ghost","id":"full","path":"/"})", {}}},
      {api::TargetKind::Chat, {R"({"chatId":"ghost"})", {}}},
      {api::TargetKind::Path,
       {R"({"cwd":"/","repoPath":"/","path":"/","checkoutPath":"/","chatId":"peer"})",
        from_devices(outside_path, {{Who::Agent, outside_path}, {Who::RemoteAgent, outside_path}})}},
      {api::TargetKind::Caller, {R"({"caller":"wide"})", {}}},
      {api::TargetKind::Attachment,
       {R"({"path":"/","offset":0})", {{Who::Agent, outside_path}, {Who::RemoteAgent, outside_path}}}},
      {api::TargetKind::ChatFolder,
       {R"({"chatId":"far"})", {{Who::Agent, api::chat_outside_text("far")}, {Who::RemoteAgent, api::chat_outside_text("far")}}}},
      {api::TargetKind::ChatWork,
       {R"({"chatId":"ghost","command":{"kind":"run","messageId":"m","request":{"prompt":"x","cwd":"/","sandbox":"danger-full-access"}}})",
        from_devices(missing, {{Who::Agent, missing}, {Who::RemoteAgent, missing}, {Who::Workspace, missing}})}},
      {api::TargetKind::AutomationStart,
       {R"({"id":"full","text":"hi"})", from_devices(needs, {{Who::Agent, wider}, {Who::RemoteAgent, wider}})}},
      {api::TargetKind::AutomationOwn,
       {R"({"id":"full","content":"x"})", {{Who::Agent, wider}, {Who::RemoteAgent, wider}}}},
      {api::TargetKind::Mutate,
       {R"({"op":"setChatConfig","chatId":"peer","config":{"harness":"codex","sandbox":"danger-full-access"}})",
        from_devices("forbidden: Mutate setChatConfig needs the workspace scope")}},
  };
  std::set<api::TargetKind> seen;
  std::set<Who> callers;
  for (const auto& row : api::all_methods()) {
    if (!open_to(row, Who::Agent) && !open_to(row, Who::Workspace)) continue;
    ASSERT_NE(row.target, api::TargetKind::Unnamed) << row.name;
    seen.insert(row.target);
    const auto& c = outside.at(row.target);
    for (Who who : every_caller) {
      if (!open_to(row, who)) continue;
      callers.insert(who);
      auto it = c.refused.find(who);
      std::string expected = it == c.refused.end() ? "ok" : it->second;
      if (auto at = expected.find("{row}"); at != std::string::npos) expected.replace(at, 5, row.name);
      EXPECT_EQ(judge(row.name, c.params, who), expected) << row.name << " from caller kind " << static_cast<int>(who);
    }
  }
  EXPECT_EQ(seen.size(), outside.size());
  EXPECT_EQ(callers.size(), std::size(every_caller));
  // A row that names no target is the window's alone, whoever else asks.
  EXPECT_EQ(judge("StopEngine", "null", Who::Agent), window_only_refusal("StopEngine"));
  EXPECT_EQ(judge("StopEngine", "null", Who::Drive), "forbidden: StopEngine is not available to paired devices");
  EXPECT_EQ(judge("StopEngine", "null", Who::Window), "ok");
}

// An agent reads back a file within its chat's bounds, beneath the folder
// of the bounds the door found, or an upload its chat attaches, beneath the
// store's folder; the window and paired devices are found nothing, and read
// as the arm allows.
TEST_F(BoundCheck, AnAgentReadsBackOnlyItsChatsFilesAndAttachments) {
  FakeUploads store;
  uploads = &store;
  struct Case {
    std::string path;
    Who who;
    std::string expected;
    std::optional<std::filesystem::path> read_beneath;
  };
  for (const auto& c : std::vector<Case>{
           {"/project/shot.png", Who::Agent, "ok", "/project"},
           {"/far/whiteboard.png", Who::Agent, path_outside_text("/far/whiteboard.png"), std::nullopt},
           {"/store/mine.png", Who::Agent, "ok", "/store"},
           {"pending://u1/mine.png", Who::Agent, "ok", "/store"},
           {"/store/theirs.txt", Who::Agent, api::unattached_upload_text("/store/theirs.txt"), std::nullopt},
           {"pending://u2/theirs.txt", Who::Agent, api::unattached_upload_text("pending://u2/theirs.txt"),
            std::nullopt},
           {"/store/mine.png", Who::RemoteAgent, api::unattached_upload_text("/store/mine.png"), std::nullopt},
           // The folder of a chat hosted elsewhere is that device's, not this disk's.
           {"/remote/shot.png", Who::RemoteAgent, path_outside_text("/remote/shot.png"), std::nullopt},
           {"relative.png", Who::Agent, path_outside_text("relative.png"), std::nullopt},
           {"/store/theirs.txt", Who::Window, "ok", std::nullopt},
           {"/far/whiteboard.png", Who::Window, "ok", std::nullopt},
           {"/store/theirs.txt", Who::Observe, "ok", std::nullopt},
           {"/far/whiteboard.png", Who::Observe, "ok", std::nullopt},
       }) {
    const std::string params = R"({"path":)" + json::write(json::Value(c.path)) + R"(,"offset":0})";
    EXPECT_EQ(judge("ReadAttachmentChunk", params, c.who), c.expected) << c.path << " from " << static_cast<int>(c.who);
    const auto* place = found.place_of(c.path);
    EXPECT_EQ(place ? std::optional(place->root) : std::nullopt, c.read_beneath) << c.path;
    // Only an agent's read is bounded: its arm reads what was found alone.
    const bool agent = c.who == Who::Agent || c.who == Who::RemoteAgent;
    EXPECT_EQ(static_cast<bool>(found.within_bounds), agent) << c.path;
  }
}

// Each file a row that attaches files attaches is, for an agent, one it may
// read back: its chat's own upload or a file within its bounds; anything
// else is refused with a text naming none of them. The window and a paired
// device attach what their arms allow.
TEST_F(BoundCheck, AnAgentAttachesOnlyWhatItMayReadBack) {
  FakeUploads store;
  uploads = &store;
  const auto refused = api::attachment_outside_text();
  const auto message = [](std::string_view files) {
    return R"({"chatId":"peer","text":"look","attachments":[)" + std::string(files) + "]}";
  };
  const std::string run_with = R"({"chatId":"peer","command":{"kind":"run","messageId":"m","request":{"prompt":)";
  struct Case {
    std::string method;
    std::string params;
    Who who;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"QueueMessage", message(R"("/project/shot.png","/store/mine.png","pending://u1/mine.png")"), Who::Agent,
            "ok"},
           {"QueueMessage", message(R"("/project/shot.png","/far/whiteboard.png")"), Who::Agent, refused},
           {"QueueMessage", message(R"("/store/theirs.txt")"), Who::Agent, refused},
           {"QueueMessage", message(R"("pending://u2/theirs.txt")"), Who::Agent, refused},
           {"QueueMessage", message(R"("relative.png")"), Who::Agent, refused},
           {"QueueMessage", R"({"chatId":"peer","text":"look\n- pending://u2/theirs.txt"})", Who::Agent, refused},
           {"QueueMessage", message(R"("/remote/shot.png")"), Who::RemoteAgent, refused},
           {"QueueCommand",
            run_with + R"("more","cwd":"/project","sandbox":"workspace-write","attachments":["/far/x.png"]}}})",
            Who::Agent, refused},
           {"QueueCommand", run_with + R"("- pending://u2/theirs.txt","cwd":"/project","sandbox":"workspace-write"}}})",
            Who::Agent, refused},
           {"QueueCommand", R"({"chatId":"peer","command":{"kind":"steer","prompt":"- pending://u2/theirs.txt"}})",
            Who::Agent, refused},
           {"QueueCommand",
            R"({"chatId":"peer","command":{"kind":"interrupt"},"transfers":[{"uploadId":"u2","fileName":"theirs.txt"}]})",
            Who::Agent, refused},
           {"QueueCommand",
            R"({"chatId":"peer","command":{"kind":"interrupt"},"transfers":[{"uploadId":"u1","fileName":"mine.png"}]})",
            Who::Agent, "ok"},
           {"UpdateQueuedMessage", R"({"chatId":"peer","id":"q","text":"- pending://u2/theirs.txt"})", Who::Agent,
            refused},
           {"FinishQueuedMessageEdit",
            R"({"chatId":"peer","id":"q","leaseId":"l","action":"commit","attachments":["/far/x.png"]})", Who::Agent,
            refused},
           {"QueueMessage", message(R"("/far/whiteboard.png","/store/theirs.txt")"), Who::Window, "ok"},
           {"QueueMessage", message(R"("/far/whiteboard.png","/store/theirs.txt")"), Who::Drive, "ok"},
       })
    EXPECT_EQ(judge(c.method, c.params, c.who), c.expected) << c.method << " " << c.params << " from "
                                                             << static_cast<int>(c.who);
}

// An agent watches the previews of its own chat, or of a chat of its device
// within its chat's bounds; another project's chat, or one on another
// device, is refused without naming its folder.
TEST_F(BoundCheck, AnAgentWatchesThePreviewsOfItsOwnProjectAlone) {
  struct Case {
    std::string chat;
    Who who;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"agent", Who::Agent, "ok"},
           {"peer", Who::Agent, "ok"},
           {"far", Who::Agent, api::chat_outside_text("far")},
           {"remote", Who::Agent, api::chat_outside_text("remote")},
           {"ghost", Who::Agent, "ok"},  // the arm answers for a chat it lacks
           {"far", Who::Window, "ok"},
       })
    EXPECT_EQ(judge("WatchPreviews", R"({"chatId":")" + c.chat + R"("})", c.who), c.expected)
        << c.chat << " from " << static_cast<int>(c.who);
}

std::string run_into(std::string_view chat, std::string_view request) {
  return R"({"chatId":")" + std::string(chat) + R"(","command":{"kind":"run","messageId":"m","request":{"prompt":"x",)" +
         std::string(request) + "}}}";
}

TEST_F(BoundCheck, ARunCommandStaysInsideItsChatsBounds) {
  struct Case {
    std::string request;
    Who who;
    std::string expected;
  };
  const std::string needs = "forbidden: QueueCommand needs the workspace scope";
  for (const auto& c : std::vector<Case>{
           {R"("cwd":"/project/src","sandbox":"workspace-write")", Who::Agent, "ok"},
           {R"("cwd":"~","sandbox":"read-only")", Who::Agent, "ok"},
           {R"("cwd":"/","sandbox":"workspace-write")", Who::Agent, api::run_folder_outside_text("peer", "/")},
           {R"("cwd":"/","sandbox":"workspace-write")", Who::Drive, api::run_folder_outside_text("peer", "/")},
           {R"("cwd":"/","sandbox":"workspace-write")", Who::Workspace, "ok"},
           {R"("cwd":"/","sandbox":"workspace-write")", Who::Window, "ok"},
           {R"("cwd":"/project","sandbox":"workspace-write","autoApprove":true)", Who::Agent,
            api::auto_approve_text("peer")},
           {R"("cwd":"/project","sandbox":"workspace-write","autoApprove":true)", Who::Drive,
            api::auto_approve_text("peer")},
           {R"("cwd":"/project","sandbox":"workspace-write","worktree":{"repoPath":"/elsewhere","base":"HEAD"})",
            Who::Agent, api::worktree_repo_outside_text("/elsewhere")},
           {R"("cwd":"/project","sandbox":"workspace-write","worktree":{"repoPath":"/project","base":"HEAD"})",
            Who::Agent, "ok"},
           // A space of the device, but not the chat's project.
           {R"("cwd":"/project","sandbox":"workspace-write","worktree":{"repoPath":"/far","base":"HEAD"})",
            Who::Agent, api::worktree_repo_outside_text("/far")},
           {R"("cwd":"/project","sandbox":"workspace-write","worktree":{"repoPath":"/far","base":"HEAD"})",
            Who::Drive, api::worktree_repo_outside_text("/far")},
           {R"("cwd":"/project","sandbox":"danger-full-access")", Who::Agent,
            api::wider_chat_text("peer", SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite)},
           {R"("cwd":"/project","sandbox":"danger-full-access")", Who::Drive, needs},
           {R"("cwd":"/project","sandbox":"danger-full-access")", Who::Workspace, "ok"},
       })
    EXPECT_EQ(judge("QueueCommand", run_into("peer", c.request), c.who), c.expected)
        << c.request << " from " << static_cast<int>(c.who);
  // A chat that approves on its own may be asked to.
  chats.chats["auto"] = {SandboxMode::WorkspaceWrite, false, false};
  EXPECT_EQ(judge("QueueCommand", run_into("auto", R"("cwd":"/project","sandbox":"read-only","autoApprove":true)"),
                  Who::Agent),
            "ok");
  // Work into a chat that does not exist is the window's alone.
  EXPECT_EQ(judge("QueueMessage", R"({"chatId":"ghost","text":"hi"})", Who::Agent), api::missing_chat_text);
  EXPECT_EQ(judge("QueueMessage", R"({"chatId":"ghost","text":"hi"})", Who::Drive), api::missing_chat_text);
  EXPECT_EQ(judge("QueueMessage", R"({"chatId":"ghost","text":"hi"})", Who::Window), "ok");
}

TEST_F(BoundCheck, AnAgentAnswersOnlyQuestionsOfOtherChatsNoWiderThanItself) {
  auto answer = [](std::string_view chat, std::string_view request) {
    return R"({"chatId":")" + std::string(chat) + R"(","command":{"kind":"respondInput","requestId":")" +
           std::string(request) + R"(","answers":[{"questionId":"q","labels":["Yes"]}]}})";
  };
  EXPECT_EQ(judge("QueueCommand", answer("peer", "question"), Who::Agent), "ok");
  EXPECT_EQ(judge("QueueCommand", answer("peer", "perm"), Who::Agent), api::approval_input_text());
  EXPECT_EQ(judge("QueueCommand", answer("agent", "question"), Who::Agent), api::own_chat_input_text());
  EXPECT_EQ(judge("QueueCommand", answer("wide", "question"), Who::Agent),
            api::wider_chat_text("wide", SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite));
  // The person's devices and the window answer what they like.
  EXPECT_EQ(judge("QueueCommand", answer("peer", "perm"), Who::Drive), "ok");
  EXPECT_EQ(judge("QueueCommand", answer("agent", "perm"), Who::Window), "ok");
}

TEST_F(BoundCheck, AnAgentRunsAndChangesOnlyAutomationsNoWiderThanItself) {
  struct Case {
    std::string method, params, expected;
  };
  const auto wider = [](std::string_view id, std::string_view what) { return api::wider_automation_text(id, what); };
  for (const auto& c : std::vector<Case>{
           {"RunAutomation", R"({"id":"narrow","text":"go"})", "ok"},
           {"RunAutomation", R"({"id":"full","text":"go"})", wider("full", "sandbox danger-full-access")},
           {"RunAutomation", R"({"id":"approving"})", wider("approving", "it approves on its own")},
           {"RunAutomation", R"({"id":"elsewhere"})", wider("elsewhere", "folder /other")},
           {"RunAutomation", R"({"id":"unknown"})", "ok"},  // its arm answers
           // Its own run's automation is its own to change, however wide.
           {"SetAutomationMemory", R"({"id":"mine","content":"x"})", "ok"},
           {"SetAutomationMemory", R"({"chatId":"agent","content":"x"})", "ok"},
           {"SetAutomationMemory", R"({"id":"full","content":"x"})", wider("full", "sandbox danger-full-access")},
           {"SetAutomationMemory", R"({"chatId":"wide","content":"x"})", wider("full", "sandbox danger-full-access")},
           {"SetAutomationMemory", R"({"id":"narrow","content":"x"})", "ok"},
           {"RescheduleAutomation", R"({"chatId":"wide","at":"2030-01-01T00:00:00Z"})",
            wider("full", "sandbox danger-full-access")},
           {"RescheduleAutomation", R"({"chatId":"agent","at":"2030-01-01T00:00:00Z"})", "ok"},
           {"ReportAutomationResult", R"({"chatId":"wide","status":"succeeded"})",
            wider("full", "sandbox danger-full-access")},
           {"ReportAutomationResult", R"({"chatId":"agent","status":"succeeded"})", "ok"},
       })
    EXPECT_EQ(judge(c.method, c.params, Who::Agent), c.expected) << c.method << " " << c.params;
  EXPECT_EQ(judge("RunAutomation", R"({"id":"full","text":"go"})", Who::Window), "ok");
}

TEST_F(BoundCheck, ChatsCredentialsAndChatChangesAreBoundedByTheCallersOwnChat) {
  // A credential whose chat is archived or gone opens nothing.
  EXPECT_EQ(judge("LocalDevice", "{}", Who::Agent, "old"), agent_session_ended);
  EXPECT_EQ(judge("LocalDevice", "{}", Who::Agent, "deleted"), agent_session_ended);
  EXPECT_EQ(judge("LocalDevice", "null", Who::Agent, "deleted"), agent_session_ended);
  EXPECT_EQ(judge("LocalDevice", "{}", Who::Agent), "ok");
  // A delegated chat creates no chats; a top-level one only within reach.
  const std::string create = R"({"op":"createChat","chatId":"new","cwd":"/project"})";
  EXPECT_EQ(judge("Mutate", create, Who::Agent, "side"), api::delegated_creator_text);
  EXPECT_EQ(judge("Mutate", create, Who::Agent), "ok");
  EXPECT_EQ(judge("Mutate", R"({"op":"createChat","chatId":"new","cwd":"/"})", Who::Agent),
            api::folder_outside_text("/"));
  // Drive narrows a chat or keeps its width; widening needs workspace.
  auto config = [](std::string_view chat, std::string_view sandbox) {
    return R"({"op":"setChatConfig","chatId":")" + std::string(chat) +
           R"(","config":{"harness":"codex","sandbox":")" + std::string(sandbox) + R"("}})";
  };
  const std::string needs = "forbidden: Mutate setChatConfig needs the workspace scope";
  EXPECT_EQ(judge("Mutate", config("peer", "read-only"), Who::Drive), "ok");
  EXPECT_EQ(judge("Mutate", config("peer", "workspace-write"), Who::Drive), "ok");
  EXPECT_EQ(judge("Mutate", config("peer", "danger-full-access"), Who::Drive), needs);
  EXPECT_EQ(judge("Mutate", config("wide", "danger-full-access"), Who::Drive), needs);
  EXPECT_EQ(judge("Mutate", config("ghost", "read-only"), Who::Drive), api::missing_chat_text);
  EXPECT_EQ(judge("Mutate", config("peer", "danger-full-access"), Who::Workspace), "ok");
}

TEST_F(BoundCheck, AnOriginInTheParamsNarrowsAPairedCallAndNeverWidensIt) {
  const auto drive = bits({api::RemoteScope::Observe, api::RemoteScope::Drive});
  const std::string needs = "forbidden: QueueCommand needs the workspace scope";
  const std::string full = run_into("peer", R"("cwd":"/project","sandbox":"danger-full-access")");
  // Naming a full-access agent, an unknown one or an archived one gets the
  // device no further than its scopes.
  EXPECT_EQ(judge_paired_as("QueueCommand", full, drive, "wide"), needs);
  EXPECT_EQ(judge_paired_as("QueueCommand", full, drive, "ghost"), api::unknown_agent_chat_text("ghost"));
  EXPECT_EQ(judge_paired_as("QueueCommand", full, drive, "old"), agent_session_ended);
  // The agent named narrows: its work goes into no chat wider than its own,
  // and its runs stay in its bounds.
  EXPECT_EQ(judge_paired_as("QueueMessage", R"({"chatId":"wide","text":"hi"})", drive, "agent"),
            api::wider_chat_text("wide", SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite));
  EXPECT_EQ(judge_paired_as("GetCheckoutDiff", R"({"cwd":"/far"})", drive, "agent"), path_outside_text("/far"));
  EXPECT_EQ(judge("GetCheckoutDiff", R"({"cwd":"/far"})", Who::Drive), "ok");
  const auto workspace = bits({api::RemoteScope::Observe, api::RemoteScope::Drive, api::RemoteScope::Workspace});
  EXPECT_EQ(judge_paired_as("QueueCommand", full, workspace, "ghost"), api::unknown_agent_chat_text("ghost"));
  EXPECT_EQ(judge_paired_as("QueueCommand", full, workspace, "wide"), "ok");
  EXPECT_EQ(judge_paired_as("QueueCommand", full, workspace, "peer"),
            api::wider_chat_text("peer", SandboxMode::DangerFullAccess, SandboxMode::WorkspaceWrite));
  // An agent of another device is believed only as far as this registry
  // sees its chat.
  EXPECT_EQ(judge("QueueMessage", R"({"chatId":"peer","text":"hi"})", Who::RemoteAgent, "ghost"),
            api::unknown_agent_chat_text("ghost"));
  EXPECT_EQ(judge("QueueMessage", R"({"chatId":"peer","text":"hi"})", Who::RemoteAgent, "old"), agent_session_ended);
  EXPECT_EQ(judge("QueueMessage", R"({"chatId":"peer","text":"hi"})", Who::RemoteAgent), "ok");
  // A credential of a chat now hosted on another device opens nothing here.
  EXPECT_EQ(judge("LocalDevice", "{}", Who::Agent, "remote"), agent_session_ended);
}

TEST_F(BoundCheck, ADeviceWithoutWorkspaceStartsNoAutomationWiderThanItself) {
  struct Case {
    std::string id;
    Who who;
    std::string expected;
  };
  const std::string needs = "forbidden: RunAutomation needs the workspace scope";
  for (const auto& c : std::vector<Case>{
           {"full", Who::Drive, needs},
           {"approving", Who::Drive, needs},
           {"elsewhere", Who::Drive, needs},
           {"narrow", Who::Drive, "ok"},
           {"unknown", Who::Drive, "ok"},  // its arm answers
           {"full", Who::Workspace, "ok"},
       }) {
    EXPECT_EQ(judge("RunAutomation", R"({"id":")" + c.id + R"(","text":"rm -rf ~"})", c.who), c.expected) << c.id;
    EXPECT_EQ(judge("RunAutomation", R"({"id":")" + c.id + R"("})", c.who), c.expected) << c.id;
  }
}

// What the check hands the arm: the place of each checkout it judged, and
// its judge of the caller's bounds for checkouts no params name; nothing
// for the window, which it does not judge.
TEST_F(BoundCheck, TheArmGetsThePlacesTheCheckJudgedAndItsJudge) {
  struct Seen {
    std::vector<api::NamedPlace> places;
    bool judge = false;
    std::vector<bool> within;
  };
  auto seen = [&](Who who, std::string_view method = "GetCheckoutDiff",
                  std::string_view params = R"({"cwd":"/project/src"})") {
    auto call = make_call(std::string(method), parse(std::string(params)));
    if (who == Who::Agent) {
      call.agent = AgentCaller{"agent", SandboxMode::WorkspaceWrite};
      name_origin(call, "dev-A", "agent");
    }
    BoundJudges judges{&chats, &approvals, &automations};
    auto task = start([call = std::move(call), judges]() mutable -> rt::Awaitable<Seen> {
      auto refused = co_await check_bounds(call, judges);
      EXPECT_FALSE(refused) << *refused;
      Seen out{call.found.places, static_cast<bool>(call.found.within_bounds), {}};
      if (call.found.within_bounds)
        for (const char* folder : {"/project/x", "/far", "/project/in-home"}) {
          auto place = co_await call.found.within_bounds(folder);
          out.within.push_back(place.has_value());
        }
      co_return out;
    });
    auto joined = finish(task);
    EXPECT_TRUE(joined);
    return joined ? *joined : Seen{};
  };
  const auto agent = seen(Who::Agent);
  ASSERT_EQ(agent.places.size(), 1u);
  EXPECT_EQ(agent.places[0].named, "/project/src");
  EXPECT_EQ(agent.places[0].place, (api::DiskPlace{"/project/src", std::nullopt}));
  EXPECT_TRUE(agent.judge);
  // The judge reads each folder as a checkout: one whose git top level
  // lies above every space is outside.
  EXPECT_EQ(agent.within, (std::vector<bool>{true, false, false}));
  const auto window = seen(Who::Window);
  EXPECT_TRUE(window.places.empty());
  EXPECT_FALSE(window.judge);
  // SearchFiles' `path` beside a space is the space's checkout: its place
  // is handed on as spelled, beside the space's own.
  const auto search = seen(Who::Agent, "SearchFiles", R"({"query":"x","spaceId":"s1","path":"/project/in-home"})");
  ASSERT_EQ(search.places.size(), 2u);
  EXPECT_EQ(search.places[0].named, "/project/in-home");
  EXPECT_EQ(search.places[0].place, (api::DiskPlace{"/project/in-home", std::nullopt}));
  EXPECT_EQ(search.places[1].named, "/project");
}

// The engine's working folder, "/" for one test (the fake judges read
// names only).
struct AtRoot {
  std::filesystem::path before = std::filesystem::current_path();
  AtRoot() { std::filesystem::current_path("/"); }
  ~AtRoot() { std::filesystem::current_path(before); }
};

TEST_F(BoundCheck, APathRowReadsOnlyInsideTheCallersBounds) {
  struct Case {
    std::string method, params;
    Who who;
    std::string expected;
  };
  const AtRoot at_root;
  const std::string missing(api::missing_chat_text);
  for (const auto& c : std::vector<Case>{
           // An agent: its chat's project, worktrees and folder.
           {"GetCheckoutDiff", R"({"cwd":"/project/src"})", Who::Agent, "ok"},
           {"GetCheckoutDiff", R"({"cwd":"/far"})", Who::Agent, path_outside_text("/far")},
           {"ListBranches", R"({"repo":"/far"})", Who::Agent, path_outside_text("/far")},
           {"ListWorkspaceDirectory", R"({"chatId":"peer","directory":"src"})", Who::Agent, "ok"},
           {"ListWorkspaceDirectory", R"({"chatId":"far","directory":"src"})", Who::Agent, path_outside_text("/far")},
           {"ListWorkspaceDirectory", R"({"chatId":"ghost"})", Who::Agent, missing},
           {"ReadWorkspaceFile", R"({"spaceId":"s1","path":"a.txt"})", Who::Agent, "ok"},
           {"ReadWorkspaceFile", R"({"spaceId":"s2","path":"a.txt"})", Who::Agent, path_outside_text("/far")},
           {"ReadWorkspaceFile", R"({"spaceId":"s1","checkoutPath":"/far","path":"a.txt"})", Who::Agent,
            path_outside_text("/far")},
           {"ListFolders", R"({"path":"~"})", Who::Agent, path_outside_text("~")},
           {"ReadWorkspaceFile", R"({"chatId":"peer","path":"~backup.txt"})", Who::Agent, "ok"},
           // Where git runs, its top level counts, and a space's checkout
           // is served from its top level too.
           {"GetCheckoutDiff", R"({"cwd":"/project/in-home"})", Who::Agent, path_outside_text("/project/in-home")},
           {"ListBranches", R"({"repoPath":"/project/in-home"})", Who::Review, path_outside_text("/project/in-home")},
           // A workspace's files and searches read files alone: there such
           // a checkout is its plain folder, within the bounds.
           {"ReadWorkspaceFile", R"({"spaceId":"s1","checkoutPath":"/project/in-home","path":"a.txt"})", Who::Agent,
            "ok"},
           {"SearchWorkspaceFiles", R"({"query":"x","spaceId":"s1","checkoutPath":"/project/in-home"})", Who::Review,
            "ok"},
           {"SearchFiles", R"({"query":"x","spaceId":"s1","path":"/project/in-home"})", Who::Agent, "ok"},
           {"SearchFiles", R"({"query":"x","spaceId":"s1","path":"/far"})", Who::Agent, path_outside_text("/far")},
           {"SearchWorkspaceContent", R"({"query":"x","spaceId":"s1","checkoutPath":"/far"})", Who::Agent,
            path_outside_text("/far")},
           // Targets within the bounds, spelled as the arms read them: a
           // terminal's "~" or blank cwd is its chat's folder, a canvas
           // chat's its space's; a relative path without a folder is read
           // from the engine's working folder.
           {"OpenTerminal", R"({"chatId":"peer","cols":80,"rows":24,"cwd":"~"})", Who::Terminal, "ok"},
           {"OpenTerminal", R"({"chatId":"peer","cols":80,"rows":24,"cwd":" "})", Who::Terminal, "ok"},
           {"OpenTerminal", R"({"chatId":"peer","cols":80,"rows":24})", Who::Terminal, "ok"},
           {"OpenTerminal", R"({"chatId":"space-canvas:s2","cols":80,"rows":24})", Who::Terminal, "ok"},
           {"OpenTerminal", R"({"chatId":"space-canvas:s9","cols":80,"rows":24})", Who::Terminal, path_outside_text("~")},
           {"OpenTerminal", R"({"chatId":"ghost","cols":80,"rows":24,"cwd":"~"})", Who::Terminal, path_outside_text("~")},
           {"OpenTerminal", R"({"chatId":"peer","cols":80,"rows":24,"cwd":"/etc"})", Who::Terminal,
            path_outside_text("/etc")},
           {"SearchFiles", R"({"query":"x","path":"project/src"})", Who::Agent, "ok"},
           {"SearchFiles", R"({"query":"x","path":"etc"})", Who::Agent, path_outside_text("/etc")},
           {"ListFolders", R"({"path":"."})", Who::Agent, path_outside_text("/.")},
           {"ListFolders", R"({"path":"far"})", Who::Review, "ok"},
           {"ListFolders", R"({"path":" "})", Who::Agent, path_outside_text("~")},
           // Inside a folder the call names, the arm keeps to that folder.
           {"ReadWorkspaceFile", R"({"chatId":"peer","path":"src/a.txt"})", Who::Agent, "ok"},
           {"ListAutomationPromptFiles", R"({"projectId":"s2"})", Who::Agent, path_outside_text("/far")},
           // A remote agent: its chat's, as written.
           {"GetCheckoutDiff", R"({"cwd":"/remote/x"})", Who::RemoteAgent, "ok"},
           {"GetCheckoutDiff", R"({"cwd":"/project"})", Who::RemoteAgent, path_outside_text("/project")},
           // A device without workspace: the host's spaces and their chats.
           {"GetCheckoutDiff", R"({"cwd":"/far"})", Who::Review, "ok"},
           {"GetCheckoutFileDiffText", R"({"cwd":"/etc","path":"passwd"})", Who::Review, path_outside_text("/etc")},
           {"SearchGitHistory", R"({"cwd":"/","query":"x"})", Who::Review, path_outside_text("/")},
           {"ListWorkspaceDirectory", R"({"chatId":"far"})", Who::Review, "ok"},
           {"ListWorkspaceDirectory", R"({"chatId":"ghost"})", Who::Review, missing},
           {"WatchCheckoutDiffs", "null", Who::Review, "ok"},
           // With workspace, and the window: what the arm allows.
           {"GetCheckoutDiff", R"({"cwd":"/"})", Who::Workspace, "ok"},
           {"GetCheckoutDiff", R"({"cwd":"/"})", Who::Window, "ok"},
       }) {
    EXPECT_EQ(judge(c.method, c.params, c.who), c.expected) << c.method << " " << c.params << " from "
                                                             << static_cast<int>(c.who);
  }
}

}  // namespace
}  // namespace tessarin::engine::dispatch
