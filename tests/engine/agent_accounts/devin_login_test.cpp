// Devin's login: its TOML credentials file as the account store's JSON and
// back (read back by Python's own TOML reader), the identity it gives, and
// the live file installed and removed in a real folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/http/client.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "engine/agent_accounts/provider_endpoints.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/agent_accounts/toml_credentials.hpp"
#include "support/agent_credentials.hpp"
#include "support/captured_run.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

// Checks Devin's credentials on their way from JSON to TOML, onto disk and back, and then the
// ending of a cancelled sign-in. Documents are read by both parse_toml_object and Python's
// tomllib, so a mistake shared by the writer and its own reader still shows. The live-file tests
// build a Slot from JSON, install it under a temporary home and compare the account key read from
// the file with the saved one. This helper dereferences the result at once, so it is only for text
// that is valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// What Python's tomllib reads from the document, as JSON.
json::Value read_by_python(const std::string& document) {
  auto python = test::find_program("python3");
  if (!python) ADD_FAILURE() << "python3 is missing";
  const std::string script = "import json, sys, tomllib; print(json.dumps(tomllib.loads(sys.stdin.read())))";
  // The document travels through stdin, so its quotes, backslashes and control characters need no
  // shell or Python escaping.
  auto run = test::run_captured({*python, "-c", script}, {}, document);
  EXPECT_EQ(run.exit_code, 0) << document;
  auto value = json::parse(run.out);
  // A failed run gives a null value; callers assert is_object() before they look inside, which
  // stops them there.
  return value ? std::move(*value) : json::Value();
}

TEST(TomlCredentialsTest, DocumentsReadBackAsTheObject) {
  // Picked for where TOML and JSON differ: control characters and triple quotes in strings, the
  // largest signed 64-bit integer, arrays of mixed types, and keys that need quoting. "dotted.key"
  // has to stay one key and not become a table "dotted" with a member "key".
  const char* objects[] = {
      R"({"windsurf_api_key":"sk-ws-1","user":"a@b.c"})",
      R"({"text":"quote \" backslash \\ newline \n tab \t é 😀 'single' '''triple''' \"\"\"","empty":"","ctl":"\u0001\u001f\u007f"})",
      R"({"n":-42,"big":9223372036854775807,"zero":0,"f":1.5,"neg_f":-0.25,"yes":true,"no":false})",
      R"({"auth":{"token":"t","expires":1700000000,"scopes":["a","b"]},"profile":{"nested":{"deep":"x"}}})",
      R"({"mixed":[1,"two",true,[3,[4]],{"k":"v"}],"tables":[{"a":1},{"b":"2"}],"none":[]})",
      R"({"dotted.key":"kept","space key":"too","":"empty name"})",
      R"({})",
  };
  for (const char* text : objects) {
    SCOPED_TRACE(text);
    const auto object = parse(text);
    auto document = toml_document(object);
    ASSERT_TRUE(document) << document.error().message();
    // Key order is TOML's own; the members are what count.
    auto by_python = read_by_python(*document);
    auto ours = parse_toml_object(*document);
    ASSERT_TRUE(ours) << *document;
    for (const json::Value* read : std::array<const json::Value*, 2>{&by_python, &*ours}) {
      ASSERT_TRUE(read->is_object()) << *document;
      // The loop below only notices members that are missing or changed; the count catches extra
      // ones.
      EXPECT_EQ(read->as_object().entries.size(), object.as_object().entries.size()) << *document;
      for (const auto& m : object.as_object().entries) {
        const auto* got = read->find(m.key);
        ASSERT_TRUE(got) << m.key << " in " << *document;
        if (m.value.is_object()) {
          // json::write compares text, in which key order counts. The expected nested object
          // therefore makes the same trip through TOML first, so that its keys come out in the
          // order TOML gave them.
          EXPECT_EQ(json::write(*parse_toml_object(*toml_document(m.value))), json::write(*got)) << m.key;
        } else {
          EXPECT_EQ(json::write(m.value), json::write(*got)) << m.key;
        }
      }
    }
  }
}

TEST(TomlCredentialsTest, WhatCannotBeTomlIsRefusedWithItsPlace) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // The place is a path with zero-based indexes: the null in {"a":{"b":[1,null]}} is at a.b[1].
  // The last number is 2^64-1, above the limit of 2^63-1 that the round-trip test still accepts.
  const Case cases[] = {
      {R"(["not", "an", "object"])", "only a JSON object can become a TOML document"},
      {R"("text")", "only a JSON object can become a TOML document"},
      {R"({"a":null})", "TOML has no null (at a)"},
      {R"({"a":{"b":[1,null]}})", "TOML has no null (at a.b[1])"},
      {R"({"a":[{"c":null}]})", "TOML has no null (at a[0].c)"},
      {R"({"n":18446744073709551615})", "integer out of TOML's range (at n)"},
  };
  for (const auto& c : cases) {
    auto document = toml_document(parse(c.json));
    ASSERT_FALSE(document) << c.json;
    EXPECT_EQ(document.error().message(), c.reason);
  }
}

TEST(TomlCredentialsTest, ReadsDevinsOwnFormsAndRefusesTheRest) {
  auto read = parse_toml_object(
      "# written by devin\n"
      "windsurf_api_key = 'sk-ws-9'\n"
      "saved = 1979-05-27T07:32:00Z\n"
      "day = 1979-05-27\n"
      "inf = inf\n"
      "[account]\n"
      "email = \"d@e.f\"\n"
      "[[seats]]\n"
      "name = \"one\"\n");
  ASSERT_TRUE(read);
  // Dates and `inf` have no JSON form and arrive as strings with their TOML spelling. The keys
  // come out sorted, not in the order of the document, which the exact text relies on.
  EXPECT_EQ(json::write(*read),
            R"({"account":{"email":"d@e.f"},"day":"1979-05-27","inf":"inf","saved":"1979-05-27T07:32:00Z",)"
            R"("seats":[{"name":"one"}],"windsurf_api_key":"sk-ws-9"})");
  // In turn: a key without a value, a table header left open, the same key twice, and a value
  // without a key.
  for (const char* junk : {"key = ", "[unclosed", "a = 1\na = 2", "= 'no key'"}) EXPECT_FALSE(parse_toml_object(junk)) << junk;
}

TEST(DevinIdentityTest, TheApiKeyNamesTheAccount) {
  // With both keys present the windsurf key names the account, although the devin key comes first
  // in the object.
  auto windsurf = devin_identity(parse(R"({"devin_api_key":"dv-000000000002","windsurf_api_key":"ws-000000001234"})"));
  ASSERT_TRUE(windsurf);
  EXPECT_EQ(windsurf->account_key, "api-key:" + short_hash("ws-000000001234"));
  // Only the last four characters of the key are shown: "ws-000000001234" gives "1234".
  EXPECT_EQ(windsurf->profile.email, "Devin account ·…1234");
  EXPECT_EQ(windsurf->profile.auth_kind, AuthKind::OAuth);
  EXPECT_FALSE(windsurf->replace_profile) << "the saved profile stays";
  EXPECT_FALSE(windsurf->store_key);

  // A windsurf key that is not a string is passed over, not treated as an error, and the devin key
  // is used in its place.
  auto devin = devin_identity(parse(R"({"devin_api_key":"dv-5678","windsurf_api_key":7})"));
  ASSERT_TRUE(devin);
  EXPECT_EQ(devin->account_key, "api-key:" + short_hash("dv-5678"));
  // An empty key names no account, just as a missing one does; otherwise all empty keys would
  // share one hash.
  EXPECT_FALSE(devin_identity(parse(R"({"windsurf_api_key":"","other":"x"})")));
  EXPECT_FALSE(devin_identity(parse(R"({})")));
}

struct DevinLiveFileTest : ::testing::Test {
  test::TempDir home;
  LiveLocations at = live_locations(home / "data", env::Environment::from({{"HOME", home.path().string()}}));
  Slot slot(std::string credentials) {
    auto value = parse(credentials);
    auto login = devin_identity(value);
    return Slot{.id = slot_id(HarnessKind::Devin, login ? login->account_key : "x"),
                .harness = HarnessKind::Devin,
                .account_key = login ? login->account_key : "x",
                .credentials = std::move(value)};
  }
};

TEST_F(DevinLiveFileTest, InstallWritesPrivateTomlThatNamesTheAccount) {
  // Without a live file there is no key, so the match further down has to come from the install.
  EXPECT_FALSE(live_account_key(at, HarnessKind::Devin));
  const auto saved = slot(R"({"windsurf_api_key":"ws-aaaa","api_server_url":"https://x.example","team":{"id":7}})");
  ASSERT_TRUE(install_devin_login(at, saved));
  EXPECT_EQ(test::file_mode(at.devin_credentials_file), 0600);
  // The key is worked out again from the file on disk, so equality shows that the API key survived
  // the conversion unchanged.
  EXPECT_EQ(live_account_key(at, HarnessKind::Devin), saved.account_key);
  auto read = read_devin_credentials(at);
  ASSERT_TRUE(read);
  const auto by_python = read_by_python(test::read_file(at.devin_credentials_file));
  for (const json::Value* got : std::array<const json::Value*, 2>{&*read, &by_python}) {
    ASSERT_TRUE(got->is_object());
    EXPECT_EQ(json::write(*got->find("windsurf_api_key")), R"("ws-aaaa")");
    EXPECT_EQ(json::write(*got->find("api_server_url")), R"("https://x.example")");
    EXPECT_EQ(json::write(*got->find("team")), R"({"id":7})");
    // Exactly the three members of the slot: the install adds none of its own.
    EXPECT_EQ(got->as_object().entries.size(), 3u);
  }

  ASSERT_TRUE(remove_live_file(at, HarnessKind::Devin));
  EXPECT_FALSE(std::filesystem::exists(at.devin_credentials_file));
  EXPECT_FALSE(live_account_key(at, HarnessKind::Devin));
}

TEST_F(DevinLiveFileTest, CredentialsThatCannotBeTomlLeaveTheLiveFileAlone) {
  ASSERT_TRUE(install_devin_login(at, slot(R"({"windsurf_api_key":"ws-live"})")));
  const auto before = test::read_file(at.devin_credentials_file);
  // The new API key alone would convert; the null "org" makes the whole document fail, and the
  // error names the step and the place.
  auto refused = install_devin_login(at, slot(R"({"windsurf_api_key":"ws-new","org":null})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "serialize devin credentials: TOML has no null (at org)");
  // The same bytes as before: the conversion has to succeed before the live file is touched, or a
  // refused install would cost the user the working login.
  EXPECT_EQ(test::read_file(at.devin_credentials_file), before);

  // A live file Devin's reader cannot parse names no account.
  std::ofstream(at.devin_credentials_file) << "windsurf_api_key = \n";
  EXPECT_FALSE(live_account_key(at, HarnessKind::Devin));
}

// A Devin sign-in cancelled while its server has not answered: its task and
// the watcher of its browser URL both end, and so does the server.
TEST(DevinSignIn, ACancelEndsTheUrlWatcherWithTheSignIn) {
  test::TempDir dir;
  const auto home = dir.path() / "home";
  const auto started = dir.path() / "server-started";
  const auto server = dir.path() / "devin";
  std::filesystem::create_directories(home);
  // Answers `--version` and exits, so a version check succeeds. Any other call writes its pid and
  // then never replies; `exec` keeps that pid for the sleep, which holds the sign-in at its first
  // wait.
  std::ofstream(server) << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.0.0; exit 0; }\necho $$ > '" << started.string()
                        << "'\nexec sleep 300\n";
  std::filesystem::permissions(server, std::filesystem::perms::owner_all);
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  const auto env = env::Environment::from({{"HOME", home.string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"TESSARIN_NO_LOGIN_SHELL", "1"},
                                           {"DEVIN_EXECUTABLE", server.string()}});
  auto client = std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock()});
  auto accounts = AgentAccounts::open({.locations = live_locations(home / ".tessarin", env),
                                       .env = env,
                                       .clock = rt::system_clock(),
                                       .executor = runtime.executor(),
                                       .http = client,
                                       .endpoints = provider_endpoints_from(env)});
  auto sign_ins = std::make_shared<AgentSignIns>(accounts, runtime.executor(), rt::system_clock());
  auto eventually = [](const std::function<bool()>& holds) {
    // Up to 500 looks 10 ms apart, about 5 s, and then a final one for the result.
    for (int i = 0; i < 500 && !holds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return holds();
  };

  auto login = rt::block_on(runtime, sign_ins->start_login({.harness = proto::HarnessKind::Devin}));
  ASSERT_TRUE(login) << login.error().message();
  // The server runs: the sign-in waits for its answer, the watcher looks.
  ASSERT_TRUE(eventually([&] { return !test::read_file(started).empty(); }));
  // At least the sign-in and its URL watcher; without this the later count of zero could pass with
  // the watcher never started.
  ASSERT_GE(sign_ins->running_tasks(), 2u);
  sign_ins->cancel_login(login->login_id);
  EXPECT_TRUE(eventually([&] { return sign_ins->running_tasks() == 0; }))
      << sign_ins->running_tasks() << " task(s) left running";
  const auto pid = std::stoi(test::read_file(started));
  // kill with signal 0 fails once the pid is gone, so this waits until the server has ended and
  // been reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the server outlived its sign-in";

  // The sign-ins stop before the client they were opened with, and both while the runtime can
  // still run their work.
  rt::block_on(runtime, sign_ins->stop());
  client->shutdown();
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
