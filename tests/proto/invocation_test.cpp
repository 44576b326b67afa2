/*
 * Tests invocations, the commands and skills that a prompt carries as links with hex-encoded JSON
 * in the target. The path runs from an Invocation to its canonical JSON, to a link, and back
 * through find_invoke_links, which accepts just the canonical spelling. The expansion tests then
 * turn such links into the text for a given harness, and the last ones cover the check for native
 * skills, typed slash commands and the name rules. The constants near the top are shared by most
 * of these tests, so changing one changes several expected texts.
 */
#include "proto/invocation/invocation.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "proto/invocation/prompt_expansion.hpp"

namespace {

using namespace tessarin::proto;
namespace json = tessarin::json;

// Bytes are taken as unsigned char, since a negative char would give a negative index into the
// digits. For example '{' is 0x7b and gives "7b".
std::string hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Joins the parts with no check or escaping, so that tests can also build links that the real
// writer would not produce.
std::string link(std::string_view text, std::string_view json_text) {
  return "[" + std::string(text) + "](tessarin-invoke:" + hex(json_text) + ")";
}

const Invocation compact = CommandInvocation{"compact"};
// It has a Claude command but an ordinary file path, so it does not count as native and may go to
// other harnesses.
const Invocation claude_review = SkillInvocation{"review", "/p/SKILL.md", SkillCommand{"review", HarnessKind::ClaudeCode}};
// The prefix "harness-skill:" in the path is what makes this skill native to its harness.
const Invocation codex_native =
    SkillInvocation{"lint", "harness-skill:codex/lint", SkillCommand{"lint", HarnessKind::Codex}};
const Invocation claude_native =
    SkillInvocation{"review", "harness-skill:claude/review", SkillCommand{"review", HarnessKind::ClaudeCode}};
// The space and the colon in the path show which characters are percent-encoded later, and the
// missing command leaves no harness to which the skill belongs.
const Invocation plain_skill = SkillInvocation{"deploy", "/p/a b:c/SKILL.md", std::nullopt};

TEST(Invocation, CanonicalJsonAndLink) {
  EXPECT_EQ(compact.canonical_json(), R"({"kind":"command","name":"compact"})");
  EXPECT_EQ(compact.invoke_link(), link("/compact", R"({"kind":"command","name":"compact"})"));
  const Invocation deploy = SkillInvocation{"deploy", "/p/SKILL.md", SkillCommand{"deploy", HarnessKind::ClaudeCode}};
  EXPECT_EQ(deploy.canonical_json(),
            R"({"kind":"skill","name":"deploy","path":"/p/SKILL.md","command":{"name":"deploy","harness":"claude-code"}})");
  // Without a command the key is left out, not written as null.
  EXPECT_EQ(plain_skill.canonical_json(), R"({"kind":"skill","name":"deploy","path":"/p/a b:c/SKILL.md"})");
  for (const auto& inv : {compact, claude_review, codex_native, plain_skill}) {
    auto back = json::read<Invocation>(std::string_view(inv.canonical_json()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, inv);
  }
}

TEST(Invocation, JsonReadingErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"x"})", "missing field `kind`"},
      {R"({"kind":"skill","name":"x"})", "missing field `path`"},
  };
  for (const auto& c : cases) {
    auto read = json::read<Invocation>(std::string_view(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
  EXPECT_FALSE(json::read<Invocation>(std::string_view(R"({"kind":"macro","name":"x"})")).has_value());
  // The harness inside a command must be an id such as "codex"; the display name "Codex" makes the
  // whole read fail.
  EXPECT_FALSE(json::read<Invocation>(std::string_view(
                   R"({"kind":"skill","name":"x","path":"p","command":{"name":"x","harness":"Codex"}})"))
                   .has_value());
  // Unknown keys and a kind given last are fine.
  auto lenient = json::read<Invocation>(std::string_view(R"( {"extra":1,"name":"x","kind":"command"} )"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(*lenient, Invocation(CommandInvocation{"x"}));
}

TEST(InvokeLinks, OnlyCanonicalLinksAreInvocations) {
  const std::string json_compact = R"({"kind":"command","name":"compact"})";
  struct Case {
    std::string text;
    bool is_invocation;
  };
  const Case cases[] = {
      {link("/compact", json_compact), true},
      {"[/compact](tessarin-invoke:" + hex(json_compact, true) + ")", false},
      {link("/compact", R"({"name":"compact","kind":"command"})"), false},
      {link("/compact", R"({"kind": "command", "name": "compact"})"), false},
      {link("$compact", json_compact), false},
      {link("/other", json_compact), false},
      {"[/compact](tessarin-invoke:" + hex(json_compact) + "a)", false},
      {"[/compact](tessarin-invoke:" + hex(json_compact) + "zz)", false},
      {link("/x", R"({"name":"x"})"), false},
      {link("/a b", R"({"kind":"command","name":"a b"})"), false},
      {link("$x", R"({"kind":"skill","name":"x","path":"a\u0001b"})"), false},
      {link("$x", R"({"kind":"skill","name":"x","path":"p","command":{"name":"a/b","harness":"codex"}})"), false},
      {"!" + link("/compact", json_compact), false},
      {"[/compact](tessarin-invoke:)", false},
      {link("/compact", R"({"kind":"command","name":"compact","name":"compact"})"), false},
      {link("/\xff", "{\"kind\":\"command\",\"name\":\"\xff\"}"), false},
      {link("/x", R"(  {"kind":"command","name":"x"} )"), false},
  };
  for (const auto& c : cases) {
    auto found = invocation::find_invoke_links(c.text);
    EXPECT_EQ(found.size(), c.is_invocation ? 1u : 0u) << c.text;
  }
  // Backticks in a name may be written with or without their backslash.
  const Invocation ticked = CommandInvocation{"a`b"};
  const std::string canonical = ticked.invoke_link();
  EXPECT_EQ(invocation::find_invoke_links(canonical).size(), 1u);
  std::string relaxed = canonical;
  // Removes just the backslash, as the search gives its position: [/a\`b] becomes [/a`b].
  relaxed.erase(relaxed.find("\\`"), 1);
  auto found = invocation::find_invoke_links(relaxed);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].invocation, ticked);
}

TEST(InvokeLinks, PositionsInText) {
  const std::string text = "Run " + compact.invoke_link() + " then " + claude_review.invoke_link() + ".";
  auto found = invocation::find_invoke_links(text);
  ASSERT_EQ(found.size(), 2u);
  // Offsets count bytes from the start of the prompt, and "Run " takes four. The end is one past
  // the closing parenthesis, so end minus start is the length of the link.
  EXPECT_EQ(found[0].start, 4u);
  EXPECT_EQ(found[0].end, 4 + compact.invoke_link().size());
  EXPECT_EQ(found[0].invocation, compact);
  EXPECT_EQ(text.substr(found[1].start, found[1].end - found[1].start), claude_review.invoke_link());
}

TEST(Invocation, PlainText) {
  // Three forms: a command is its name after a slash, a native skill is its bare name, and a skill
  // with a file path is a Markdown link whose text starts with "$". In that link spaces are
  // encoded but colons stay, and brackets in the name are escaped.
  EXPECT_EQ(compact.plain_text(), "/compact");
  EXPECT_EQ(codex_native.plain_text(), "lint");
  EXPECT_EQ(plain_skill.plain_text(), "[$deploy](/p/a%20b:c/SKILL.md)");
  EXPECT_EQ(Invocation(SkillInvocation{"a[1]", "x", std::nullopt}).plain_text(), "[$a\\[1\\]](x)");
}

TEST(PromptExpansion, SkillsByTargetAndPlace) {
  struct Case {
    std::string prompt;
    HarnessKind target;
    std::string expected;
  };
  // A skill becomes a slash command when its command belongs to the target and nothing but white
  // space stands before it. Elsewhere it becomes "Use the skill" followed by "/review" if it is
  // native to the target, or else by its plain text. A command such as compact is written as
  // "/compact" in any place, without that phrase.
  const Case cases[] = {
      {claude_review.invoke_link() + " the diff", HarnessKind::ClaudeCode, "/review the diff"},
      {" \n" + claude_review.invoke_link(), HarnessKind::ClaudeCode, " \n/review"},
      {"Please " + claude_native.invoke_link(), HarnessKind::ClaudeCode, "Please Use the skill /review"},
      {"Please " + claude_review.invoke_link(), HarnessKind::ClaudeCode,
       "Please Use the skill [$review](/p/SKILL.md)"},
      {claude_review.invoke_link(), HarnessKind::Opencode, "Use the skill [$review](/p/SKILL.md)"},
      {codex_native.invoke_link() + " now", HarnessKind::ClaudeCode, "Use the skill lint now"},
      {"x " + compact.invoke_link(), HarnessKind::ClaudeCode, "x /compact"},
      {plain_skill.invoke_link(), HarnessKind::Cursor, "Use the skill [$deploy](/p/a%20b:c/SKILL.md)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions::expand_prompt(c.prompt, c.target), c.expected) << c.prompt;
}

TEST(PromptExpansion, CodexKeepsInvokeLinksButExpandsMentions) {
  const std::string prompt = compact.invoke_link() + " [Notes](tessarin-chat:c1) [Image 1](tessarin-image:1) " +
                             "[r.pdf](tessarin-attachment:2) [a.rs](tessarin-file:src/a.rs) " +
                             codex_native.invoke_link();
  // For Codex the two invoke links stay byte for byte, while chat, image, attachment and file
  // mentions between them are still expanded.
  EXPECT_EQ(mentions::expand_prompt(prompt, HarnessKind::Codex),
            compact.invoke_link() +
                " the Tessarin chat \"Notes\" (chat id c1; read it with the Tessarin read_chat tool) Image 1 r.pdf "
                "[a.rs](src/a.rs) " +
                codex_native.invoke_link());
  // The same prompt for another harness has its invoke links replaced as well; lint is native to
  // Codex, so its bare name is used here.
  EXPECT_EQ(mentions::expand_prompt(prompt, HarnessKind::ClaudeCode),
            "/compact the Tessarin chat \"Notes\" (chat id c1; read it with the Tessarin read_chat tool) Image 1 "
            "r.pdf [a.rs](src/a.rs) Use the skill lint");
  EXPECT_EQ(mentions::expand_prompt("plain text", HarnessKind::Codex), "plain text");
}

TEST(PromptExpansion, ReplaceInvokeLinks) {
  // This function takes no target, so a skill gives its plain text without the "Use the skill"
  // phrase, and image mentions are replaced too.
  EXPECT_EQ(invocation::replace_invoke_links("[Image 3](tessarin-image:3) " + compact.invoke_link() + " " +
                                             codex_native.invoke_link()),
            "Image 3 /compact lint");
}

TEST(NativeSkills, RefusalNamesBothHarnesses) {
  // The result is the refusal text, or nullopt when the prompt may be sent. The text uses display
  // names, not ids.
  EXPECT_EQ(invocation::check_native_skills("use " + codex_native.invoke_link(), HarnessKind::ClaudeCode),
            "Skill $lint is native to Codex and cannot be sent to ClaudeCode");
  EXPECT_EQ(invocation::check_native_skills(claude_native.invoke_link(), HarnessKind::Codex),
            "Skill $review is native to ClaudeCode and cannot be sent to Codex");
  EXPECT_EQ(invocation::check_native_skills(codex_native.invoke_link(), HarnessKind::Codex), std::nullopt);
  // Not native (a file path): any harness may get it.
  EXPECT_EQ(invocation::check_native_skills(claude_review.invoke_link(), HarnessKind::Codex), std::nullopt);
  EXPECT_EQ(invocation::check_native_skills("nothing", HarnessKind::Codex), std::nullopt);
}

TEST(SlashCommands, LeadingCommandCases) {
  struct Case {
    std::string prompt;
    std::optional<invocation::SlashCommand> expected;
  };
  // Two or three spaces may stand before the slash, but four spaces or a tab make it ordinary
  // text; blank lines before it are skipped. The name ends at the first white space, including a
  // line break or the wide space U+3000, and the rest is trimmed. A slash with no name directly
  // after it is not a command.
  const Case cases[] = {
      {"  /fix the typo", invocation::SlashCommand{"fix", "the typo"}},
      {"    /fix the typo", std::nullopt},
      {"\t/fix the typo", std::nullopt},
      {"\n\n /fix\nline one\nline two\n", invocation::SlashCommand{"fix", "line one\nline two"}},
      {"/", std::nullopt},
      {"/ x", std::nullopt},
      {"/compact", invocation::SlashCommand{"compact", ""}},
      {"fix /this", std::nullopt},
      {"\n   /a\u3000b ", invocation::SlashCommand{"a", "b"}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(invocation::parse_slash_command(c.prompt), c.expected) << c.prompt;
}

TEST(NameChecks, Table) {
  // Colon, dot, hyphen and underscore are allowed in command names, and so are letters beyond
  // ASCII.
  EXPECT_TRUE(invocation::is_command_name("ns:sub.cmd-1_x"));
  EXPECT_TRUE(invocation::is_command_name("\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(invocation::is_command_name("a b"));
  EXPECT_FALSE(invocation::is_command_name("a/b"));
  EXPECT_FALSE(invocation::is_command_name(""));
  EXPECT_TRUE(is_plain_token("a`b"));
  // White space beyond ASCII counts too: the no-break space and the line separator both break a
  // token.
  EXPECT_FALSE(is_plain_token("a\u00a0b"));
  EXPECT_FALSE(is_plain_token("a\u2028b"));
  EXPECT_FALSE(is_plain_token("a\x7f"));
  EXPECT_FALSE(is_plain_token(""));
  EXPECT_TRUE(has_no_control_chars("a b"));
  EXPECT_FALSE(has_no_control_chars("a\u0085b"));
  // Despite its name the check also refuses an empty text.
  EXPECT_FALSE(has_no_control_chars(""));
  EXPECT_TRUE(invocation::is_native_skill_path("opencode-skill:x"));
  EXPECT_TRUE(invocation::is_native_skill_path("harness-skill:x"));
  EXPECT_FALSE(invocation::is_native_skill_path("/skills/x"));
}

}  // namespace
