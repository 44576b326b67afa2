// The last entries of the catalogue: `mesh`, the overview of every device an
// agent could run work on, and the tools that attach, detach and list the
// pull requests of the agent's own session.
#include "mcp/catalogue/builders.hpp"
#include "mcp/catalogue/families.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp::catalogue {

std::vector<ToolDefinition> mesh_tools() {
  std::vector<ToolDefinition> tools;
  tools.push_back(
      {"mesh",
       R"x(Your mesh: every device signed in to this workspace or paired with this computer, whether it is online, the harnesses connected on it and its projects, in one call. Use it before running work on another machine (`working` counts the chats each one is running, so prefer idle machines for new work), then pass a device id (and a project on that device) to create_chat or create_chats. Offline devices can't take work; a device whose probe failed carries `error`. A device with `takesAgentWork: false` (or every other device, when `enabled` is false) was kept from agents by the person: don't start work there.)x",
       object_schema({}), handlers::mesh});
  return tools;
}

std::vector<ToolDefinition> pull_request_tools() {
  std::vector<ToolDefinition> tools;
  tools.push_back(
      {"link_pull_request",
       R"x(Attach a pull request to this session, for one you took over or pushed to: `gh pr create` attaches its own. Tessarin shows it on the session's row and keeps its status current.)x",
       url_schema(), handlers::pull_requests, Audience::InChat});
  tools.push_back({"unlink_pull_request",
                   R"x(Remove a pull request from this session. It won't attach itself again.)x", url_schema(), handlers::pull_requests, Audience::InChat});
  tools.push_back({"list_pull_requests",
                   R"x(List the pull requests attached to this session, with their last known state.)x",
                   object_schema({}), handlers::pull_requests, Audience::InChat});
  return tools;
}

std::vector<ToolDefinition> definitions() {
  std::vector<ToolDefinition> tools = chat_tools();
  auto append = [&](std::vector<ToolDefinition> family) {
    for (auto& entry : family) tools.push_back(std::move(entry));
  };
  // show_visual comes before desktop; the design, HTML, simulator and
  // automation families between desktop and mesh.
  append(visual_tools());
  append(desktop_tools());
  append(design_tools());
  append(html_tools());
  append(simulator_tools());
  append(automation_tools());
  append(mesh_tools());
  append(pull_request_tools());
  return tools;
}

}  // namespace tessarin::mcp::catalogue
