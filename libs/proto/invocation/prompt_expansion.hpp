// The expansion of a composer prompt into the text an agent receives:
// mentions of chats, attachments and files rewritten, then invoke links
// turned into what the target harness understands (Codex reads invoke links
// itself, so they stay for it).
//
// Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "proto/harness_kind.hpp"

namespace tessarin::proto::mentions {

std::string expand_prompt(std::string_view prompt, HarnessKind target);

}  // namespace tessarin::proto::mentions
