#include "engine/remote_access/remote_access_methods.hpp"

#include "api/engine/engine_replies.hpp"
#include "api/replies/serialize.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::remote_access {

namespace {

using api::Method;
using dispatch::make_arm;

enum class Needs { Lock, Host };

// `arm` run by `access` one call at a time, with the host first for Needs::Host.
dispatch::Arm serialised(const std::shared_ptr<RemoteAccess>& access, Needs needs, dispatch::Arm arm) {
  const auto reply = arm.reply;
  return {reply, [access, needs, arm = std::make_shared<const dispatch::Arm>(std::move(arm))](api::CallEnvelope call) {
            return access->serialised(needs == Needs::Host, arm, std::move(call));
          }};
}

// Refusals of the host's own, with its texts.
std::unexpected<Error> refused(const remote::RemoteError& error) { return fail(error.to_error()); }

}  // namespace

Result<void> register_remote_access_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<RemoteAccess> access) {
  // The arms run inside serialised(), so `host` reads the host it made.
  auto host = [access] { return access->host(); };
  struct Row {
    Method method;
    Needs needs;
    dispatch::Arm arm;
  };
  Row rows[] = {
      {Method::RemoteStatus, Needs::Lock, make_arm([access] { return access->status(); })},
      {Method::SetRemoteAccess, Needs::Lock,
       make_arm<api::SetRemoteAccessParams>(
           [access](api::SetRemoteAccessParams p) { return access->set_remote_access(std::move(p)); })},
      {Method::CancelPairing, Needs::Lock, make_arm([access] {
         access->cancel_pairing();
         return api::OkReply{};
       })},
      {Method::BeginPairing, Needs::Lock, make_arm([access] { return access->begin_pairing(); })},
      {Method::RejectPairing, Needs::Host,
       make_arm<api::RequestIdParams>([host](api::RequestIdParams p) -> Result<api::OkReply> {
         if (auto r = host()->reject_pairing(p.request_id); !r) return refused(r.error());
         return api::OkReply{};
       })},
      {Method::ApprovePairing, Needs::Host,
       make_arm<api::ApprovePairingParams>([host](api::ApprovePairingParams p) -> Result<api::PairedDeviceReply> {
         auto device = host()->approve_pairing(p.request_id, p.scopes, p.fingerprint_confirmed);
         if (!device) return refused(device.error());
         return api::PairedDeviceReply{*device};
       })},
      {Method::ListPairedDevices, Needs::Host,
       make_arm([host] { return api::PairedDevicesReply{host()->list_devices()}; })},
      {Method::UpdatePairedDevice, Needs::Host,
       make_arm<api::UpdatePairedDeviceParams>(
           [host](api::UpdatePairedDeviceParams p) -> Result<api::PairedDeviceReply> {
             auto device = host()->update_device(p.device_id, p.name, p.scopes);
             if (!device) return refused(device.error());
             if (!*device) return fail("no such paired device");
             return api::PairedDeviceReply{**device};
           })},
      {Method::RevokePairedDevice, Needs::Host,
       make_arm<api::PairedDeviceIdParams>([host](api::PairedDeviceIdParams p) -> Result<api::OkReply> {
         auto revoked = host()->revoke_device(p.device_id);
         if (!revoked) return refused(revoked.error());
         if (!*revoked) return fail("no such paired device");
         return api::OkReply{};
       })},
      {Method::ListRemoteAudit, Needs::Host, make_arm<api::ListRemoteAuditParams>([host](api::ListRemoteAuditParams p) {
         return api::RemoteAuditReply{host()->audit()->list(p.device_id)};
       })},
      {Method::WatchRemotePresence, Needs::Host, make_arm([host] {
         return dispatch::make_watch_stream(host()->watch_connections(), [](const auto& devices) {
           return api::serialize_response(api::RemotePresenceItem{devices});
         });
       })},
      {Method::WatchPairingRequests, Needs::Host, make_arm([host] {
         const auto& h = host();
         return dispatch::make_watch_stream(
             h->watch_pairing(), [fp = h->fingerprint()](const std::optional<remote::PendingPairing>& p) {
               std::optional<api::PendingPairingRequest> pending;
               if (p) pending = remote::pending_request_view(*p);
               return api::serialize_response(api::PairingRequestsItem{pending, fp});
             });
       })},
  };
  for (auto& row : rows) {
    auto arm = std::move(row.arm);
    // The audit's params may be absent: every device's entries.
    if (row.method == Method::ListRemoteAudit)
      arm.run = [run = std::move(arm.run)](api::CallEnvelope call) {
        if (call.params.is_null()) call.params = json::Object{};
        return run(std::move(call));
      };
    if (auto added = table.add(row.method, serialised(access, row.needs, std::move(arm))); !added) return added;
  }
  return {};
}

}  // namespace tessarin::engine::remote_access
