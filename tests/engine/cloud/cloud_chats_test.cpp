// Which agents the Cloud runs from the vault's connections, the project
// checks a Cloud chat passes before anything goes to the edge, and the
// start of a Cloud chat against the fake edge.
#include <gtest/gtest.h>

#include "engine/cloud/cloud_chats.hpp"
#include "engine/cloud/cloud_fixture.hpp"
#include "engine/cloud/harness_available.hpp"
#include "doc/registry/tables.hpp"
#include "engine/workspace/support.hpp"

namespace tessarin::engine::cloud {
namespace {

// Sets just the four fields the cases vary; the device list stays empty and the update time zero
// in each row.
api::VaultConnection connection(api::VaultProvider p, api::VaultConnectionStatus s, std::uint32_t accounts,
                                bool active) {
  return {.provider = p, .status = s, .authorized_devices = {}, .updated_at = 0, .accounts = accounts, .has_active = active};
}

// A sign-in connection counts when it is connected and has an active account: Claude with two
// accounts but none active gives nothing, and neither does an active one that needs reconnecting.
// A key has no accounts to activate, so AnthropicKey with zero accounts and no active one still
// gives claude-code. Github enables no agent.
TEST(HarnessAvailable, NeedsAConnectedCredentialOfTheAgentsProviders) {
  using P = api::VaultProvider;
  using S = api::VaultConnectionStatus;
  struct Case {
    std::vector<api::VaultConnection> connections;
    std::vector<std::string> want;
  };
  // The vectors compare in order, so the case with the OpenAI key listed before Claude also fixes
  // that claude-code comes first, whatever the order of the connections.
  const Case cases[] = {
      {{}, {}},
      {{connection(P::Claude, S::Connected, 1, true)}, {"claude-code"}},
      {{connection(P::AnthropicKey, S::Connected, 0, false)}, {"claude-code"}},
      {{connection(P::Claude, S::Connected, 2, false)}, {}},
      {{connection(P::Claude, S::NeedsReconnect, 1, true)}, {}},
      {{connection(P::OpenaiKey, S::Connected, 0, false), connection(P::Claude, S::Connected, 1, true)},
       {"claude-code", "codex"}},
      {{connection(P::Codex, S::Connected, 3, true)}, {"codex"}},
      {{connection(P::Github, S::Connected, 0, true)}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(available_harnesses(c.connections), c.want);
  // An active connection of one provider must not make another agent available.
  EXPECT_FALSE(harness_available({connection(P::Codex, S::Connected, 0, true)}, "grok"));
}

// Member order matters: the folder is built before the host that loads from it and outlives it on
// teardown, and the services take the host already loaded.
struct CloudChats : testing::CloudFixture {
  workspace::testing::TempDir folder;
  std::shared_ptr<workspace::WorkspaceHost> host = workspace::testing::load_host(folder.path());
  workspace::MutateServices services{.registry = host};

  void SetUp() override {
    // The project's GitHub repository, as its clone's identity names it.
    registry::Space space;
    space.id = "s-gh";
    space.device_id = "dev-a";
    space.path = "/p/w";
    space.name = "w";
    // Spelled with capitals, unlike the edge's acme/widgets, so the tests can tell which spelling
    // was sent.
    space.github_repo = "Acme/Widgets";
    host->write([&](registry::RegistryDoc& doc) { registry::write_space_row(doc, space); });
    // This project goes through the mutate op, which names no repository here. A failed assertion
    // in SetUp keeps the test body from running.
    ASSERT_EQ(workspace::testing::mutate(
                  services, R"({"op":"createSpace","spaceId":"s-plain","deviceId":"dev-a","path":"/p/q","name":"q"})"),
              R"({"ok":true})");
  }

  // Folds each outcome into one string: the device id and working directory on success, the error
  // text after "err: " on refusal, or "bad params" when the JSON can't be read as a mutation.
  std::string start(std::string_view create, bool on_machine = false) {
    auto read = api::read_mutate_params(workspace::testing::parse(create));
    if (!read) return "bad params";
    // The JSON must be a createChat op, since std::get throws for any other alternative.
    auto started = run(start_cloud_chat(CloudChatContext{.access = access(), .registry = host, .on_cloud_machine = on_machine},
                                        std::get<api::CreateChat>(*read)));
    if (!started) return "err: " + started.error().text();
    return started->device_id + " " + started->cwd;
  }
};

TEST_F(CloudChats, ProjectChecksRunInOrderBeforeAnythingGoesToTheEdge) {
  struct Case {
    std::string_view create;
    std::string want;
  };
  // A parent chat doesn't stand in for a project: the second case gets the same refusal as the
  // first.
  const Case cases[] = {
      {R"({"op":"createChat","chatId":"c1","cloud":true})", "err: Cloud sessions run in a project."},
      {R"({"op":"createChat","chatId":"c1","parentChatId":"p","cloud":true})", "err: Cloud sessions run in a project."},
      {R"({"op":"createChat","chatId":"c1","spaceId":"gone","cloud":true})", "err: That project no longer exists."},
      {R"({"op":"createChat","chatId":"c1","spaceId":"s-plain","cloud":true})",
       "err: This project has no GitHub repository for Cloud to clone."},
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.create), c.want) << c.create;
  // Counted after all four refusals, so a request sent by any one of them would show.
  EXPECT_EQ(edge.requests().size(), 0u);
  // The s-gh project has a repository, so what refuses this chat is the machine flag together with
  // the absent parent.
  EXPECT_EQ(start(R"({"op":"createChat","chatId":"c1","spaceId":"s-gh","cloud":true})", true),
            "err: A Cloud machine starts Cloud chats only as children of the chat it runs.");
}

TEST_F(CloudChats, StartsTheSessionForTheRepositoryAsGithubNamesIt) {
  EXPECT_EQ(start(R"({"op":"createChat","chatId":"c1","spaceId":"s-gh","branch":"dev","cloud":true})"),
            "cloud-machine1 /work/widgets");
  auto lookups = edge.seen("GET", edge.org_route("/github/repos"));
  ASSERT_EQ(lookups.size(), 1u);
  // The lookup sends the registry's spelling, with its slash escaped as %2F.
  EXPECT_EQ(lookups[0].target, edge.org_route("/github/repos?query=Acme%2FWidgets"));
  auto starts = edge.seen("POST", edge.org_route("/cloud/sessions"));
  ASSERT_EQ(starts.size(), 1u);
  // The repo is the fullName from the lookup's reply, not the registry's Acme/Widgets; the branch
  // comes from the request. The comparison is of the exact text, so key order counts too.
  EXPECT_EQ(starts[0].body, R"({"chatId":"c1","spaceId":"s-gh","repo":"acme/widgets","branch":"dev"})");

  edge.set("GET /github/repos", R"({"repos":[]})");
  // With no match there is no GitHub spelling to use, so the message names the repository as the
  // registry has it.
  EXPECT_EQ(start(R"({"op":"createChat","chatId":"c2","spaceId":"s-gh","cloud":true})"),
            "err:  Couldn't start a Cloud session: your GitHub connection can't reach Acme/Widgets");
  // The lookup must succeed again, or c3 would stop there and never reach the failing POST.
  edge.set("GET /github/repos",
           R"({"repos":[{"fullName":"acme/widgets","cloneUrl":"u","defaultBranch":"main","private":false,"pushedAt":1}]})");
  edge.fail_next("POST /cloud/sessions", 409, R"({"error":"all machines are busy"})");
  // The edge's own error text is passed on to the user after the fixed prefix.
  EXPECT_EQ(start(R"({"op":"createChat","chatId":"c3","spaceId":"s-gh","cloud":true})"),
            "err:  Couldn't start a Cloud session: all machines are busy");
}

}  // namespace
}  // namespace tessarin::engine::cloud
