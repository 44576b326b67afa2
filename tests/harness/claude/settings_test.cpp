#include "harness/claude/settings.hpp"
#include "harness/claude/user_content.hpp"

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::claude {
namespace {

SessionStart with(std::optional<std::string> model, std::optional<ReasoningLevel> level, std::string_view options = "{}") {
  SessionStart s;
  s.model = std::move(model);
  s.reasoning = level;
  s.model_options = *json::read<doc::ModelOptions>(std::string(options));
  return s;
}

TEST(ClaudeSettings, EffortTable) {
  struct Case {
    std::optional<std::string> model;
    std::optional<ReasoningLevel> level;
    std::optional<std::string> effort;
  };
  const Case cases[] = {
      {"claude-opus-4-7", ReasoningLevel::Xhigh, "xhigh"}, {"claude-haiku-4-5", ReasoningLevel::Xhigh, "max"},
      {std::nullopt, ReasoningLevel::Ultracode, "max"},    {"claude-sonnet-5", ReasoningLevel::Ultracode, "xhigh"},
      {"m", ReasoningLevel::Minimal, "low"},                {"m", ReasoningLevel::Medium, "medium"},
      {"m", ReasoningLevel::Ultra, "max"},                  {"m", ReasoningLevel::Ultrathink, std::nullopt},
      {"m", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(effort_level(c.level, c.model), c.effort);
}

TEST(ClaudeSettings, ModelArgAndOptions) {
  EXPECT_EQ(model_arg(with("claude-sonnet-5", std::nullopt, R"({"contextWindow":"1m"})")), "claude-sonnet-5[1m]");
  EXPECT_EQ(model_arg(with("claude-sonnet-5", std::nullopt, R"({"contextWindow":"200k"})")), "claude-sonnet-5");
  EXPECT_EQ(model_arg(with("claude-sonnet-5", std::nullopt, R"({"contextWindow":1})")), "claude-sonnet-5");
  EXPECT_EQ(model_arg(with(std::nullopt, std::nullopt, R"({"contextWindow":"1m"})")), std::nullopt);
  auto s = with("m", ReasoningLevel::Ultrathink, R"({"fastMode":"on","thinking":false})");
  EXPECT_EQ(json::write(flag_settings(s)),
            R"({"effortLevel":null,"fastMode":true,"alwaysThinkingEnabled":false,"ultracode":false})");
  for (const char* off : {R"({"fastMode":"yes"})", R"({"fastMode":"On"})", R"({"fastMode":"TRUE"})", R"({"fastMode":1})"})
    EXPECT_FALSE(option_on(with("m", std::nullopt, off).model_options, "fastMode")) << off;
  EXPECT_TRUE(option_on(with("m", std::nullopt, R"({"fastMode":true})").model_options, "fastMode"));
  EXPECT_EQ(json::write(launch_settings(with("m", ReasoningLevel::Ultracode, R"({"fastMode":"on","thinking":true})"))),
            R"({"fastMode":true,"alwaysThinkingEnabled":true,"ultracode":true})");
  EXPECT_TRUE(launch_settings(with("m", ReasoningLevel::High)).empty());
}

TEST(ClaudeUserContent, PrefixAndBlocks) {
  EXPECT_EQ(apply_reasoning_prefix(ReasoningLevel::Ultrathink, "review the diff"), "Ultrathink:\nreview the diff");
  EXPECT_EQ(apply_reasoning_prefix(ReasoningLevel::Ultrathink, "/review the diff"), "/review the diff");
  EXPECT_EQ(apply_reasoning_prefix(ReasoningLevel::High, "x"), "x");
  EXPECT_EQ(json::write(message_content("t", {})), R"("t")");
  EXPECT_EQ(json::write(message_content("t", {{"image/png", "QQ=="}})),
            R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}},{"type":"text","text":"t"}])");
  EXPECT_EQ(bytes::base64_encode("ab"), "YWI=");
}

TEST(ClaudeUserContent, ImageAttachments) {
  harness::testing::TempDir dir;
  auto png_named_jpeg = dir.write("photo.PNG", "\xFF\xD8\xFF\xE0");
  auto gif = dir.write("noext", "GIF87a...");
  auto jpeg3 = dir.write("three", "\xFF\xD8\xFF");
  auto webp = dir.write("w", "RIFF0000WEBPxx");
  auto text = dir.write("notes.txt", "hello");
  auto big = dir.write("big.png", std::string(inline_image_limit + 1, 'x'));
  // An image outside the run's folders, and a link in them to it: neither
  // is read of an agent's; the person's own image outside is, its link not.
  harness::testing::TempDir elsewhere;
  auto outside = elsewhere.write("outside.png", "\x89PNG outside");
  std::filesystem::create_symlink(outside, dir.path() / "link.png");
  const auto reach = [&](doc::AttachedBy by) {
    doc::AttachmentReach out;
    out.by = by;
    out.run_folder = dir.path();
    return out;
  };
  const std::vector<std::string> paths{png_named_jpeg.string(), (dir.path() / "missing.png").string(), gif.string(),
                                       outside.string(),        (dir.path() / "link.png").string(),    jpeg3.string(),
                                       webp.string(),           text.string(),                         big.string()};
  auto images = read_image_attachments(paths, reach(doc::AttachedBy::Agent));
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].media_type, "image/png");
  EXPECT_EQ(images[1].media_type, "image/gif");
  EXPECT_EQ(images[2].media_type, "image/jpeg");
  EXPECT_EQ(images[3].media_type, "image/webp");
  EXPECT_EQ(images[2].data, "/9j/");
  auto persons = read_image_attachments(paths, reach(doc::AttachedBy::Person));
  ASSERT_EQ(persons.size(), 5u);
  EXPECT_EQ(persons[2].media_type, "image/png");
  EXPECT_EQ(persons[2].data, bytes::base64_encode("\x89PNG outside"));
}

}  // namespace
}  // namespace tessarin::harness::claude
