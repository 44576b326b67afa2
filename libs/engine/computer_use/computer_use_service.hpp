// The computer-use domain: one controller per engine, its desktop tool
// found once at open, and the computer-use methods.
#pragma once

#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::computer_use {

graph::ServiceDecl computer_use_service();

}  // namespace tessarin::engine::computer_use
