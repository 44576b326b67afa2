// The scope check of paired devices' calls: every catalogue method against
// single scopes and all scopes, the Mutate operations with their own
// scopes and the cloud and device members, the texts, the audit lines and
// the log, and watch streams that end when their scope is taken away.
#include <gtest/gtest.h>

#include "api/methods/method_catalog.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "remote/scoped.hpp"
#include "support/fake_rpc_handler.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::remote {
namespace {

using S = RemoteScope;
// The host's own device id. A call that names it is a local one; a call that names another id
// would be forwarded.
constexpr std::string_view here = "this-engine";
// Six bits set, one for each of the scope values 0 to 5 that the loop below goes through. A
// seventh scope would need both changed.
constexpr ScopeBits all_scopes = 0x3F;

json::Value params(std::string_view text) { return json::parse(text).value(); }

// Leaves out the host's spaces, so createChat is judged here as on a host that holds none.
std::optional<std::string> denied(std::string_view method, std::string_view p, ScopeBits scopes) {
  return call_denial(method, params(p), scopes, here);
}

TEST(ScopeCheck, EveryCatalogueMethodHasARowOrIsRefusedByName) {
  std::vector<std::string_view> unscoped;
  for (const auto& row : api::all_methods()) {
    auto scope = method_scope(row.name);
    if (!scope) {
      // Never available: refused whatever the device holds, by its name.
      EXPECT_EQ(denied(row.name, "{}", all_scopes),
                "forbidden: " + std::string(row.name) + " is not available to paired devices");
      // The table also names methods that are never available. One without a scope that is missing
      // from this list has simply been forgotten, and it is collected so the failure can name them
      // all at once.
      auto names = scoped_method_names();
      if (std::ranges::find(names, row.name) == names.end()) unscoped.push_back(row.name);
      continue;
    }
    // Exactly its own scope lets it through; every other single scope does not.
    for (unsigned n = 0; n < 6; ++n) {
      const auto s = static_cast<RemoteScope>(n);
      // Every method gets the same parameters; the op is there for Mutate, which would otherwise
      // be refused for having none before its scope was looked at.
      auto got = denied(row.name, R"({"op":"renameChat"})", scope_bit(s));
      // Mutate is left out because its own scope need not be enough: an operation can ask for a
      // second one, as deleteChat does.
      if (s == *scope && row.name != "Mutate") EXPECT_EQ(got, std::nullopt) << row.name;
      if (s != *scope) EXPECT_TRUE(got && got->ends_with(" scope")) << row.name;
    }
  }
  // The table names every method of the engine; a method added without a
  // row would be listed here (and is refused meanwhile).
  EXPECT_TRUE(unscoped.empty()) << "methods without a scope row: " << ::testing::PrintToString(unscoped);
}

TEST(ScopeCheck, TextsOfTheRefusals) {
  struct Case {
    std::string_view method;
    std::string_view params;
    ScopeBits scopes;
    // Nothing means the call is allowed. The texts leave out the "forbidden: " prefix, which the
    // loop adds.
    std::optional<std::string_view> denial;
  };
  const ScopeBits observe = scope_bit(S::Observe), drive = scope_bit(S::Drive), admin = scope_bit(S::Admin);
  // An operation can need two scopes: deleteChat with drive alone lacks admin, with admin alone
  // lacks drive, and passes with both. For cloud only the JSON value true is refused, not the
  // string "true". A device member passes when it is null or this engine's id; any other value,
  // even a number or an array holding the right id, counts as forwarding.
  const Case cases[] = {
      {"ListRepos", "{}", observe, std::nullopt},
      {"OpenTerminal", "{}", observe, "OpenTerminal needs the terminal scope"},
      {"StopEngine", "{}", all_scopes, "StopEngine is not available to paired devices"},
      {"SignIn", "{}", all_scopes, "SignIn is not available to paired devices"},
      {"RemoteStatus", "{}", all_scopes, "RemoteStatus is not available to paired devices"},
      {"NoSuchMethod", "{}", all_scopes, "NoSuchMethod is not available to paired devices"},
      {"Mutate", R"({"op":"deleteChat"})", drive, "Mutate deleteChat needs the admin scope"},
      {"Mutate", R"({"op":"deleteChat"})", admin, "Mutate needs the drive scope"},
      {"Mutate", R"({"op":"deleteChat"})", drive | admin, std::nullopt},
      {"Mutate", R"({"op":"setMesh"})", all_scopes, "Mutate setMesh is not available to paired devices"},
      {"Mutate", R"({})", all_scopes, "Mutate with this op is not available to paired devices"},
      {"Mutate", R"({"op":7})", all_scopes, "Mutate with this op is not available to paired devices"},
      {"Mutate", R"({"op":"dropTables"})", all_scopes, "Mutate with this op is not available to paired devices"},
      {"Mutate", R"([1])", all_scopes, "Mutate with this op is not available to paired devices"},
      {"Mutate", R"({"op":"createSpace"})", drive, "Mutate createSpace needs the workspace scope"},
      {"Mutate", R"({"op":"createChat","cloud":true})", drive, "paired devices can't start Cloud sessions"},
      {"Mutate", R"({"op":"createChat","cloud":"true"})", drive, std::nullopt},
      {"Mutate", R"({"op":"createChat","cloud":false})", drive, std::nullopt},
      {"Mutate", R"({"op":"createChat","deviceId":"this-engine"})", drive, std::nullopt},
      {"Mutate", R"({"op":"createChat","deviceId":null})", drive, std::nullopt},
      {"Mutate", R"({"op":"createChat","deviceId":"laptop"})", drive, "paired devices can't forward calls to other devices"},
      {"Mutate", R"({"op":"createChat","deviceId":5})", drive, "paired devices can't forward calls to other devices"},
      {"Mutate", R"({"op":"renameChat","targetDeviceId":"laptop"})", drive,
       "paired devices can't forward calls to other devices"},
      {"ListRepos", R"({"targetDeviceId":"this-engine"})", observe, std::nullopt},
      {"ListRepos", R"({"targetDeviceId":null})", observe, std::nullopt},
      {"ListRepos", R"({"targetDeviceId":"laptop"})", observe, "paired devices can't forward calls to other devices"},
      {"ListRepos", R"({"targetDeviceId":["this-engine"]})", observe,
       "paired devices can't forward calls to other devices"},
      {"EngineInfo", "{}", admin, "EngineInfo needs the observe scope"},
  };
  for (const auto& c : cases) {
    auto got = denied(c.method, c.params, c.scopes);
    if (c.denial) EXPECT_EQ(got, "forbidden: " + std::string(*c.denial)) << c.method << " " << c.params;
    else EXPECT_EQ(got, std::nullopt) << c.method << " " << c.params;
  }
  // The scope an operation asks for on top of Mutate's own. An operation that paired devices can't
  // use has none.
  EXPECT_EQ(mutate_op_scope("deleteChat"), S::Admin);
  EXPECT_EQ(mutate_op_scope("setChatHost"), std::nullopt);
}

// Spaces set directly by the test, in place of those a real host would look up.
struct HeldSpaces final : HostSpaces {
  std::vector<HostSpace> held;
  std::vector<HostSpace> spaces() const override { return held; }
};

TEST(ScopeCheck, DriveCreatesChatsOnlyInTheHostsSpacesAndNoWiderThanWorkspaceWrite) {
  HeldSpaces spaces;
  // The second path ends in a slash and the first doesn't, so that the cases cover a trailing
  // slash on either side of the comparison.
  spaces.held = {{"s1", "/home/u/proj"}, {"s2", "/srv/site/"}};
  const ScopeBits drive = scope_bit(S::Drive), workspace = drive | scope_bit(S::Workspace);
  const std::string needs = "forbidden: Mutate createChat needs the workspace scope";
  // Leaves the JSON object open, appends the members and closes it. Members must therefore be
  // empty or begin with a comma.
  auto chat = [](std::string_view members) {
    return R"({"op":"createChat","chatId":"c","deviceId":"this-engine")" + std::string(members) + "}";
  };
  struct Case {
    std::string members;
    bool drive_may;
  };
  // A folder must be one of the held paths, apart from a trailing slash: a parent, a subfolder, or
  // a name that merely starts the same, such as /home/u/projects, is refused. Dots aren't
  // resolved, so /home/u/./proj fails too. Folder and space may belong to different spaces, but
  // each one given must be held, and the sandbox may not be danger-full-access.
  const Case cases[] = {
      {R"(,"cwd":"/home/u/proj")", true},
      {R"(,"cwd":"/home/u/proj/")", true},
      {R"(,"cwd":"/home/u/./proj")", false},
      {R"(,"cwd":"/home/u/proj/link/..")", false},  // a link's ".." leads elsewhere
      {R"(,"cwd":"/srv/site")", true},
      {R"(,"spaceId":"s1")", true},
      {R"(,"spaceId":"s2","cwd":"/home/u/proj")", true},
      {R"(,"cwd":"/home/u/proj","config":{"harness":"mock","sandbox":"workspace-write"})", true},
      {R"(,"spaceId":"s1","config":{"harness":"mock","sandbox":"read-only"})", true},
      {R"(,"cwd":"/")", false},
      {R"(,"cwd":"/home/u")", false},
      {R"(,"cwd":"/home/u/proj/sub")", false},
      {R"(,"cwd":"/home/u/proj/..")", false},
      {R"(,"cwd":"/home/u/projects")", false},
      {R"(,"cwd":"proj")", false},
      {R"(,"cwd":"")", false},
      {R"(,"cwd":"~")", false},
      {R"(,"spaceId":"s1","cwd":"/")", false},
      {R"(,"spaceId":"s9")", false},
      {"", false},  // no space, no folder: the home folder or a scratch one
      {R"(,"cwd":"/home/u/proj","config":{"harness":"mock","sandbox":"danger-full-access"})", false},
      {R"(,"spaceId":"s1","config":{"harness":"mock","sandbox":"danger-full-access"})", false},
  };
  for (const auto& c : cases) {
    const auto p = params(chat(c.members));
    auto got = call_denial("Mutate", p, drive, here, &spaces);
    if (c.drive_may) EXPECT_EQ(got, std::nullopt) << c.members;
    else EXPECT_EQ(got, needs) << c.members;
    // With the workspace scope added none of these limits applies, so even the rows refused to
    // drive alone must pass.
    EXPECT_EQ(call_denial("Mutate", p, workspace, here, &spaces), std::nullopt) << c.members;
    // A host that holds no space lets drive make none.
    EXPECT_EQ(call_denial("Mutate", p, drive, here), needs) << c.members;
  }
  // The other checks keep their own texts.
  EXPECT_EQ(call_denial("Mutate", params(chat(R"(,"cwd":"/","cloud":true)")), drive, here, &spaces),
            "forbidden: paired devices can't start Cloud sessions");
  // Workspace doesn't replace drive: Mutate's own scope is asked for first, and its text is the
  // one returned.
  EXPECT_EQ(call_denial("Mutate", params(chat(R"(,"cwd":"/")")), scope_bit(S::Workspace), here, &spaces),
            "forbidden: Mutate needs the drive scope");
}

// The handler under test sits between the calls and a fake engine. The tests see its decisions
// from four sides: the reply, the fake's call count, the audit entries and the captured log.
struct ScopedFixture : ::testing::Test {
  test::LogCapture& log = test::LogCapture::instance("trace");
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  test::TempDir dir;
  std::shared_ptr<AuditLog> audit = AuditLog::open(dir.path());
  std::shared_ptr<test::FakeRpcHandler> inner = std::make_shared<test::FakeRpcHandler>();
  // Shared with the handler, so a test can change the device's scopes while a stream is open. It
  // starts with observe only.
  std::shared_ptr<ScopeCell> cell = std::make_shared<ScopeCell>(scope_bit(S::Observe));
  // Declared last because it is built from the members above it, which must already be
  // initialised.
  ScopedHandler handler{inner, std::string(here), "phone-1", cell, audit, rt::system_clock()};

  // The value() takes off only the layer of the blocking wait; a refusal or an engine error stays
  // in the returned result for the test to look at.
  rpc::RpcResult<rpc::RpcReply> call(std::string method, std::string_view p) {
    return rt::block_on(runtime, handler.handle_request(std::move(method), params(p))).value();
  }
  rpc::StreamStep next(rpc::ReplyStream& stream) { return rt::block_on(runtime, stream.next()).value(); }
};

TEST_F(ScopedFixture, AllowedCallsPassUnchangedAndEveryOutcomeIsAudited) {
  // The capture is one shared instance, so lines from earlier tests would otherwise count in the
  // check for exactly one denial.
  log.clear();
  auto ok = call("ListRepos", R"({"chatId":"chat-9"})");
  ASSERT_TRUE(ok);
  // The fake answers with the name of the method it was called with, so this shows that the call
  // reached it and that its reply came back as it was.
  EXPECT_EQ(std::get<json::Value>(*ok), params(R"({"method":"ListRepos"})"));
  auto refused = call("OpenTerminal", R"({"chatId":"chat-9"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "forbidden: OpenTerminal needs the terminal scope");
  EXPECT_EQ(inner->calls, 1);  // the refused call never reached the engine

  auto entries = audit->list(std::nullopt);  // newest first
  ASSERT_EQ(entries.size(), 2u);
  // The time comes from the real clock and can't be foretold, so it is copied from the entry
  // itself, and the next line only sets a lower bound for it.
  EXPECT_EQ(entries[0], (AuditEntry{entries[0].at, "phone-1", "OpenTerminal", "chat-9", api::AuditOutcome::Denied}));
  EXPECT_GT(entries[0].at, 1'700'000'000u);
  EXPECT_EQ(entries[1].method, "ListRepos");
  EXPECT_EQ(entries[1].outcome, api::AuditOutcome::Ok);
  EXPECT_EQ(entries[1].chat_id, "chat-9");
  auto denied_lines = log.lines_with("remote: call denied");
  // One line for two calls: the denial is logged under this text and the allowed call is not.
  ASSERT_EQ(denied_lines.size(), 1u);
  EXPECT_NE(denied_lines[0].find("phone-1"), std::string::npos);
  EXPECT_NE(denied_lines[0].find("OpenTerminal needs the terminal scope"), std::string::npos);

  // The engine's own error comes back unchanged and is audited as such.
  auto failed = call("ListRepos", R"({"fail":true})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "it failed");
  // The newest entry is at the front, so index 0 is the call just made.
  EXPECT_EQ(audit->list(std::nullopt)[0].outcome, api::AuditOutcome::Error);
}

TEST_F(ScopedFixture, LongMethodNamesAreCutAtACharacterBoundaryInTheAuditAndLog) {
  // 127 ASCII bytes and a two-byte character straddling byte 128.
  std::string name = std::string(127, 'M') + "\xC3\xA9" + std::string(171, 'x');
  // No such method exists, so the call is refused, but it is still audited, and a name sent by the
  // device ends up in the entry.
  ASSERT_FALSE(call(name, "{}"));
  auto entries = audit->list(std::nullopt);
  ASSERT_FALSE(entries.empty());
  // With the two-byte character the text would be 129 bytes long, one over 128. Cutting at 128
  // would leave half a character, so the cut falls before it, at 127.
  EXPECT_EQ(entries[0].method, std::string(127, 'M'));
}

TEST_F(ScopedFixture, AWatchEndsWhenItsScopeIsTakenAwayAndNotBefore) {
  auto opened = call("WatchChats", "{}");
  ASSERT_TRUE(opened);
  // The reply is either a value or a stream. The stream is moved out, so it is now the test that
  // keeps the watch alive.
  auto stream = std::move(std::get<rpc::ReplyStreamPtr>(*opened));
  auto first = next(*stream);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, params(R"({"first":true})"));

  // A change that keeps observe leaves the stream running.
  cell->set(scope_bit(S::Observe) | scope_bit(S::Drive));
  // Goes in at the engine's end and has to come out through the handler's stream, which shows the
  // watch survived the change of scopes.
  inner->feed(params(R"({"second":true})"));
  auto second = next(*stream);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, params(R"({"second":true})"));

  // Losing observe ends it while it waits for its next item.
  auto waiting = rt::spawn(runtime.executor(), stream->next());
  // Replaces the whole set and doesn't add to it, so observe is gone although drive stays.
  cell->set(scope_bit(S::Drive));
  auto ended = rt::block_on(runtime, waiting.join()).value();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "forbidden: WatchChats needs the observe scope");
  // The refusal is given once. After it the stream reads as ended, a result without an item, and
  // doesn't repeat the error.
  auto after = next(*stream);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace
}  // namespace tessarin::remote
