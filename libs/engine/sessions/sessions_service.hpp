// The session runtime's declaration in the service graph: opens the chats'
// agent sessions (`sessions::Sessions`) and the automatic chat titles
// (`sessions::TitleService`), recovers what the previous engine left
// running, and binds the queue's probe into the chat document host. It
// provides the turn hook the checkout diffs bind into and what the Mutate
// arm asks of the chats (`workspace::ChatLinks`); registers the arms of
// limit resumes, titles and the skill and command listings.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::sessions {

graph::ServiceDecl sessions_service();

}  // namespace tessarin::engine::sessions
