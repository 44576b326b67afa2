/*
 * Runs the prompt through the chat, attachment and file passes, each of which parses the text the
 * previous one produced. Any target except Codex then gets a last pass that looks up invoke links
 * and picks the wording for each from its kind, harness and position.
 */
#include "proto/invocation/prompt_expansion.hpp"

#include "proto/invocation/invocation.hpp"
#include "proto/mentions/attachment_mentions.hpp"
#include "proto/mentions/chat_mentions.hpp"
#include "proto/mentions/file_mentions.hpp"
#include "proto/mentions/rebuild.hpp"

namespace tessarin::proto::mentions {

std::string expand_prompt(std::string_view prompt, HarnessKind target) {
  std::string text = chat_mentions::expand(prompt);
  text = attachment_mentions::expand(text);
  text = file_mentions::expand(text);
  if (target == HarnessKind::Codex) return text;

  // The byte ranges in links belong to text as it stands after the three passes, and source is a
  // view of it, so text must not change until rebuild returns.
  const auto links = invocation::find_invoke_links(text);
  if (links.empty()) return text;
  const std::string_view source = text;
  return rebuild(source, links, [&](const invocation::InvokeLink& link) -> std::string {
    const auto* skill = std::get_if<SkillInvocation>(&link.invocation);
    if (!skill) return link.invocation.plain_text();
    if (skill->command && skill->command->harness == target) {
      // A native command only runs when it opens the prompt.
      const bool opens_prompt = source.substr(0, link.start).find_first_not_of(" \t\r\n") == std::string_view::npos;
      if (opens_prompt) return "/" + skill->command->name;
      // A matching skill that does not open the prompt and has an ordinary file path falls through
      // to the wording with its path link.
      if (invocation::is_native_skill_path(skill->path)) return "Use the skill /" + skill->command->name;
    }
    return "Use the skill " + link.invocation.plain_text();
  });
}

}  // namespace tessarin::proto::mentions
