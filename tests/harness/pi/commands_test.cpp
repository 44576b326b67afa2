// Pi's slash-command table, the command list offered for Pi, and the
// extension commands that keep their names for Pi.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "harness/pi/commands.hpp"
#include "harness/pi/pi_test_support.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::parse;

// Each row gives the typed text and the JSON command expected for it; nullopt means the text is
// not translated.
TEST(PiSlashCommands, TranslationTable) {
  const std::set<std::string> none;
  const std::set<std::string> extension{"compact"};
  struct Case {
    std::string text;
    std::optional<std::string> command;
    // The current state of auto-compaction. It matters only for `/autocompact` without an
    // argument, which flips it: true gives `enabled` false. With `on` or `off` the argument
    // decides alone.
    bool auto_compaction = true;
    // Null stands for no extension commands, so only the rows about name clashes have to set it.
    const std::set<std::string>* extensions = nullptr;
  };
  // Blanks around the argument are trimmed and those within it kept, so `/name  My session ` gives
  // `My session`. A missing argument has its own meaning per command: an empty string for `/name`,
  // no `outputPath` for `/export`, a state query for `/steering`. Names are case-sensitive and
  // must open the text. In the last two rows an extension owns `compact`, so the built-in
  // translation steps aside.
  const std::vector<Case> cases = {
      {"/name", R"({"type":"set_session_name","name":""})"},
      {"/name  My session ", R"({"type":"set_session_name","name":"My session"})"},
      {"  /export   out.html  ", R"({"type":"export_html","outputPath":"out.html"})"},
      {"/export", R"({"type":"export_html"})"},
      {"/compact", R"({"type":"compact","customInstructions":""})"},
      {"/compact keep the API notes", R"({"type":"compact","customInstructions":"keep the API notes"})"},
      {"/session whatever", R"({"type":"get_session_stats"})"},
      {"/steering one-at-a-time", R"({"type":"set_steering_mode","mode":"one-at-a-time"})"},
      {"/steering", R"({"type":"get_state"})"},
      {"/follow-up all", R"({"type":"set_follow_up_mode","mode":"all"})"},
      {"/follow-up", R"({"type":"get_state"})"},
      {"/autocompact", R"({"type":"set_auto_compaction","enabled":false})", true},
      {"/autocompact", R"({"type":"set_auto_compaction","enabled":true})", false},
      {"/autocompact on", R"({"type":"set_auto_compaction","enabled":true})", true},
      {"/autocompact off", R"({"type":"set_auto_compaction","enabled":false})", false},
      {"/name\u3000x", R"({"type":"set_session_name","name":"x"})"},  // ideographic space
      {"/Name x", std::nullopt},
      {"//name x", std::nullopt},
      {"name x", std::nullopt},
      {"/unknown", std::nullopt},
      {"please /compact", std::nullopt},
      {"/compact now", std::nullopt, true, &extension},
      {"//compact", std::nullopt, true, &extension},
  };
  for (const auto& c : cases) {
    CommandContext context{c.extensions ? *c.extensions : none, c.auto_compaction};
    auto got = slash_command(context, c.text);
    // The result is compared as written JSON, so the order of the keys counts too.
    EXPECT_EQ(got ? std::optional(json::write(json::Value(*got))) : std::nullopt, c.command) << c.text;
  }
}

// Two of the four entries have a string name and are listed. The built-in `compact` is left out
// because Pi already offers that name, so six of the seven built-ins follow, making eight.
TEST(PiCommandList, PisCommandsComeFirstAndBuiltinsFillTheGaps) {
  auto listed = command_list(parse(
      R"({"commands":[{"name":"compact","description":"Pi's own","source":"extension"},{"name":"skill:lint"},{"description":"no name"},{"name":7}]})"));
  std::vector<std::string> names;
  for (const auto& c : listed) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"compact", "skill:lint", "session", "name", "export", "autocompact",
                                             "steering", "follow-up"}));
  EXPECT_EQ(listed[0].description, "Pi's own");
  // An entry without a description is kept with an empty one; only a missing or non-string name
  // drops it.
  EXPECT_EQ(listed[1].description, "");
  EXPECT_EQ(json::write(listed[2]), R"({"name":"session","description":"Session statistics"})");

  // A reply without a `commands` key is no failure: the built-ins are offered alone.
  auto builtins = command_list(parse(R"({"other":[]})"));
  ASSERT_EQ(builtins.size(), 7U);
  EXPECT_EQ(builtins[0].name, "compact");
  EXPECT_EQ(builtins[0].description, "Compact context");
  EXPECT_EQ(builtins[6].name, "follow-up");
}

// The source must be exactly `extension`, so `skill` and `Extension` are passed over. An extension
// entry without a name is noted as an empty string.
TEST(PiCommandList, ExtensionCommandsAreNoted) {
  std::set<std::string> names;
  for (auto entry : {R"({"name":"deploy","source":"extension"})", R"({"name":"skill:x","source":"skill"})",
                     R"({"source":"extension"})", R"({"name":"t","source":"Extension"})"})
    note_extension_command(names, parse(entry));
  EXPECT_EQ(names, (std::set<std::string>{"", "deploy"}));
}

}  // namespace
}  // namespace tessarin::harness::pi
