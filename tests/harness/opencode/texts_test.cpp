// The pure pieces of the OpenCode adapter: version parsing, the encodings
// of directories, query values and ids, error texts, the session's
// settings read from the environment, the child's merged configuration,
// and the prompt bodies.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "harness/opencode/launch.hpp"
#include "harness/opencode/requests.hpp"
#include "harness/opencode/server.hpp"
#include "harness/opencode/session_task.hpp"

namespace tessarin::harness::opencode {
namespace {

using Triple = std::array<std::uint64_t, 3>;

TEST(OpenCodeTexts, ServerVersions) {
  const struct {
    std::string_view text;
    std::optional<Triple> semver;
  } cases[] = {
      {"1.19.5", Triple{1, 19, 5}},
      {"v2.0.4-beta.1", Triple{2, 0, 4}},
      {"opencode 3.1.7rc2", Triple{3, 1, 7}},
      {"1.2.3.4", Triple{1, 2, 3}},
      {"1.19", std::nullopt},
      {"1.x.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.beta", std::nullopt},
      {"99999999999999999999.1.1", std::nullopt},
      {"local", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_server_version(c.text);
    EXPECT_EQ(v.semver, c.semver) << c.text;
    EXPECT_EQ(v.raw, c.text);
  }
  EXPECT_FALSE(at_least_2_0_4(std::nullopt));
  EXPECT_FALSE(at_least_2_0_4(parse_server_version("2.0.3")));
  EXPECT_TRUE(at_least_2_0_4(parse_server_version("2.0.4")));
  EXPECT_TRUE(at_least_2_0_4(parse_server_version("2.1.0")));
  EXPECT_TRUE(at_least_2_0_4(parse_server_version("3.0.0")));
  EXPECT_FALSE(at_least_2_0_4(parse_server_version("1.99.99")));
  EXPECT_FALSE(at_least_2_0_4(parse_server_version("dev")));
}

TEST(OpenCodeTexts, EncodingsOfDirectoriesQueriesAndIds) {
  EXPECT_EQ(encode_directory("/home/u/My Dir/é~x_y-z.w"), "/home/u/My%20Dir/%C3%A9~x_y-z.w");
  EXPECT_EQ(encode_directory(""), "");
  EXPECT_EQ(form_encode("/home/u/My Dir/é*"), "%2Fhome%2Fu%2FMy+Dir%2F%C3%A9*");
  // An id can never leave its path segment; dots are encoded too, so that
  // no id is taken for a "." or ".." segment.
  EXPECT_EQ(path_segment("ses_abc-1_~"), "ses_abc-1_~");
  EXPECT_EQ(path_segment("../../global/health?x=1#f"), "%2E%2E%2F%2E%2E%2Fglobal%2Fhealth%3Fx%3D1%23f");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("a b%2F"), "a%20b%252F");
}

TEST(OpenCodeTexts, SnippetsAndFailureTexts) {
  EXPECT_EQ(body_snippet("  short \n"), "short");
  const std::string exact(300, 'x');
  EXPECT_EQ(body_snippet(" " + exact + " "), exact);
  const std::string long_body(1000, 'y');
  EXPECT_EQ(body_snippet(long_body), std::string(300, 'y') + "…");
  // The cut never splits a character.
  const std::string wide = std::string(299, 'a') + "é" + "tail";
  EXPECT_EQ(body_snippet(wide), std::string(299, 'a') + "…");

  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(799), "799 <unknown status code>");
  EXPECT_EQ(post_failure_text("/session", 404, "gone"), "opencode POST /session: 404 Not Found gone");
  EXPECT_EQ(post_failure_text("/x", 502, long_body),
            "opencode POST /x: 502 Bad Gateway " + std::string(300, 'y') +
                "… (server-side fault; the body's ref keys the cause in ~/.local/share/opencode/log/opencode.log)");

  auto wrapped = json::parse(R"({"data":{"a":1},"b":2})");
  EXPECT_EQ(json::write(unwrap_data(*wrapped)), R"({"a":1})");
  auto scalar = json::parse(R"({"data":"text"})");
  EXPECT_EQ(json::write(unwrap_data(*scalar)), R"({"data":"text"})");
}

TEST(OpenCodeTexts, SettingsFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::optional<rt::Duration> stall;
  } cases[] = {
      {std::nullopt, std::chrono::seconds(60)},
      {"", std::chrono::seconds(60)},
      {"abc", std::chrono::seconds(60)},
      {"-5", std::chrono::seconds(60)},
      {"+", std::chrono::seconds(60)},
      {"12x", std::chrono::seconds(60)},
      {"0", std::nullopt},
      {"1500", std::chrono::milliseconds(1500)},
      {"+250", std::chrono::milliseconds(250)},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["TESSARIN_OPENCODE_STALL_MS"] = *c.value;
    EXPECT_EQ(stall_period_from(env::Environment::from(vars)), c.stall) << c.value.value_or("(unset)");
  }
  EXPECT_EQ(startup_timeout_from(env::Environment::from({})), std::chrono::seconds(300));
  EXPECT_EQ(startup_timeout_from(env::Environment::from({{"TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS", "7"}})),
            std::chrono::seconds(7));
  EXPECT_EQ(startup_timeout_from(env::Environment::from({{"TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS", "0"}})),
            std::chrono::seconds(300));
  for (const char* bad : {"-3", "45s", "+", ""})
    EXPECT_EQ(startup_timeout_from(env::Environment::from({{"TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS", bad}})),
              std::chrono::seconds(300))
        << bad;
  EXPECT_EQ(startup_timeout_from(env::Environment::from({{"TESSARIN_OPENCODE_STARTUP_TIMEOUT_SECS", "+45"}})),
            std::chrono::seconds(45));

  EXPECT_EQ(model_selection("fake/fake-model"), (std::pair<std::string, std::string>{"fake", "fake-model"}));
  EXPECT_EQ(model_selection("openrouter/anthropic/claude"),
            (std::pair<std::string, std::string>{"openrouter", "anthropic/claude"}));
  EXPECT_FALSE(model_selection("no-provider"));
  EXPECT_FALSE(model_selection("/x"));
  EXPECT_FALSE(model_selection(std::nullopt));
}

TEST(OpenCodeTexts, TheChildsConfigurationKeepsTheUsersAndAddsTheMcpServer) {
  doc::McpServer mcp{"tessarin", "/usr/bin/engine-mcp", {"--port", "9"}, {{"TOKEN_FILE", "/t"}}};
  const std::string entry =
      R"("tessarin":{"type":"local","command":["/usr/bin/engine-mcp","--port","9"],"environment":{"TOKEN_FILE":"/t"},)";
  const struct {
    std::optional<std::string> user;
    VersionGate gate;
    std::string merged;
  } cases[] = {
      {R"({"model":"fake/fake-model","mcp":{"other":{"type":"remote"},"tessarin":{"old":1}}})", VersionGate::BelowTwo,
       R"({"model":"fake/fake-model","mcp":{"other":{"type":"remote"},)" + entry + R"("enabled":true}}})"},
      {std::nullopt, VersionGate::BelowTwo, R"({"mcp":{)" + entry + R"("enabled":true}}})"},
      {"   ", VersionGate::BelowTwo, R"({"mcp":{)" + entry + R"("enabled":true}}})"},
      {R"({"a":1})", VersionGate::TwoOrLater, R"({"a":1,"mcp":{"servers":{)" + entry + R"("disabled":false}}}})"},
  };
  for (const auto& c : cases) {
    auto merged = merged_config(c.user, mcp, c.gate);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(*merged, c.merged) << c.user.value_or("(none)");
  }
  const struct {
    std::string user;
    std::string error;
  } refusals[] = {
      {"[]", "OPENCODE_CONFIG_CONTENT must be an object"},
      {"{", "OPENCODE_CONFIG_CONTENT must be a valid config object"},
      {R"({"a":1} x)", "OPENCODE_CONFIG_CONTENT must be a valid config object"},
      {R"({"mcp":1})", "OPENCODE_CONFIG_CONTENT.mcp must be an object"},
  };
  for (const auto& r : refusals) {
    auto merged = merged_config(r.user, mcp, VersionGate::BelowTwo);
    ASSERT_FALSE(merged) << r.user;
    EXPECT_NE(merged.error().text().find(r.error), std::string::npos) << merged.error().text();
  }
  EXPECT_FALSE(merged_config(R"({"mcp":{"servers":2}})", mcp, VersionGate::TwoOrLater));
  EXPECT_EQ(version_gate(std::nullopt), VersionGate::Unknown);
  EXPECT_EQ(version_gate(SemVer::parse("1.14.3")), VersionGate::BelowTwo);
  EXPECT_EQ(version_gate(SemVer::parse("2.0.0")), VersionGate::TwoOrLater);
}

// The child's listening line is the only word taken for its port: a line
// that names another host, no port or a port out of range gives none.
TEST(OpenCodeTexts, ThePortTheChildSaysItListensOn) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"opencode server listening on http://127.0.0.1:4096", 4096},
      {"Opencode Server Listening On http://127.0.0.1:39051/", 39051},
      {"server listening on http://127.0.0.1:65535  ", 65535},
      {"server listening on http://127.0.0.1:0", std::nullopt},
      {"server listening on http://127.0.0.1:65536", std::nullopt},
      {"server listening on http://127.0.0.1:80x", std::nullopt},
      {"server listening on http://127.0.0.1:", std::nullopt},
      {"server listening on http://0.0.0.0:4096", std::nullopt},
      {"server listening on http://127.0.0.10:4096", std::nullopt},
      {"listening on http://127.0.0.1:4096", std::nullopt},
  };
  for (const auto& [line, port] : cases) EXPECT_EQ(listening_port(line), port) << line;
}

TEST(OpenCodeTexts, PromptBodiesAndFileParts) {
  auto older = prompt_body("look", {"/home/u/My File.png", "/tmp/notes"}, "msg_1",
                           std::pair<std::string, std::string>{"fake", "fake-model"}, std::string("high"));
  EXPECT_EQ(json::write(older),
            R"({"messageID":"msg_1","parts":[{"type":"text","text":"look"},)"
            R"({"type":"file","mime":"image/png","filename":"My File.png","url":"file:///home/u/My%20File.png"},)"
            R"({"type":"file","mime":"application/octet-stream","filename":"notes","url":"file:///tmp/notes"}],)"
            R"("model":{"providerID":"fake","modelID":"fake-model"},"variant":"high"})");
  EXPECT_EQ(json::write(prompt_body("", {}, "msg_2", std::nullopt, std::nullopt)),
            R"({"messageID":"msg_2","parts":[{"type":"text","text":""}]})");
  EXPECT_EQ(json::write(api_prompt_body("hi", {}, std::string("msg_3"))), R"({"text":"hi","files":[],"id":"msg_3"})");
  EXPECT_EQ(json::write(api_prompt_body("hi", {"/a/b.pdf"}, std::nullopt)),
            R"({"text":"hi","files":[{"uri":"file:///a/b.pdf","name":"b.pdf"}]})");

  const struct {
    std::string_view path;
    std::string_view mime;
  } mimes[] = {{"a.PNG", "image/png"}, {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"x/a.gif", "image/gif"},
               {"a.webp", "image/webp"}, {"a.pdf", "application/pdf"}, {"a.svg", "application/octet-stream"},
               {".env", "application/octet-stream"}, {"a.tar.GZ", "application/octet-stream"},
               {"noext", "application/octet-stream"}, {"dir.png/file", "application/octet-stream"}};
  for (const auto& m : mimes) EXPECT_EQ(mime_for_path(m.path), m.mime) << m.path;
  EXPECT_EQ(file_url(""), "file:///");
  EXPECT_EQ(file_url("rel/x y"), "file:///rel/x%20y");
  EXPECT_EQ(file_name("/a/.."), "");
  EXPECT_EQ(file_name("/"), "");
}

TEST(OpenCodeTexts, MessageIdsSortInTheOrderTheyWereMade) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(new_message_id(rt::system_clock()));
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 30u) << id;
    EXPECT_TRUE(id.starts_with("msg_"));
    EXPECT_EQ(id.substr(4, 12).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1].substr(0, 16), ids[i].substr(0, 16));
}

}  // namespace
}  // namespace tessarin::harness::opencode
