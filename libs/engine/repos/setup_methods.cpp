/*
 * Builds and registers the arm that looks up a waiting set-up by chat id and command id and turns
 * a hit or a miss into JSON.
 */
#include "engine/repos/setup_methods.hpp"

#include "api/repos/project_actions.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::repos {

Result<void> register_setup_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<SetupRecords> records) {
  // The captured pointer keeps the records alive for as long as the arm exists.
  auto setup = dispatch::make_arm<api::TakeProjectActionSetupParams>([records](api::TakeProjectActionSetupParams params) {
    std::optional<SetupRecord> record;
    if (records) record = records->take(params.chat_id, params.command_id);
    // An absent store and an empty take give the same reply, an object holding only ready.
    if (!record) {
      json::Object reply;
      reply.set("ready", json::Value(false));
      return json::Value(std::move(reply));
    }
    return json::to_value(api::ProjectActionSetupReply{true, std::move(record->terminal), std::move(record->error)});
  });
  return table.add(api::Method::TakeProjectActionSetup, std::move(setup));
}

}  // namespace tessarin::engine::repos
