/*
 * Converts the two pairing messages to and from JSON text and puts scope lists through
 * normalize_scopes in both directions, so two lists holding the same scopes end up equal whatever
 * order or repeats the peer sent. Text the codec can't read comes back as a RemoteError carrying
 * the codec's message.
 */
#include "remote/pairing_messages.hpp"

#include "base/json/codec.hpp"

namespace tessarin::remote {

std::string write_pair_request(const PairRequest& request) {
  PairRequest out = request;
  // Only a list that is present is normalized: absent must not turn into empty, which asks for no
  // scopes.
  if (out.requested_scopes) out.requested_scopes = normalize_scopes(std::move(*out.requested_scopes));
  return json::write(out);
}

RemoteResult<PairRequest> read_pair_request(std::string_view bytes) {
  auto request = json::read<PairRequest>(bytes);
  if (!request) return remote_fail(RemoteError::json(request.error().message()));
  if (request->requested_scopes) request->requested_scopes = normalize_scopes(std::move(*request->requested_scopes));
  return std::move(*request);
}

std::string write_pair_result(const PairResult& result) {
  if (const auto* approved = std::get_if<PairApproved>(&result)) {
    PairApproved out = *approved;
    out.granted_scopes = normalize_scopes(std::move(out.granted_scopes));
    return json::write(PairResult(std::move(out)));
  }
  // The rejected and expired results carry no scopes, so they are written unchanged.
  return json::write(result);
}

RemoteResult<PairResult> read_pair_result(std::string_view bytes) {
  auto result = json::read<PairResult>(bytes);
  if (!result) return remote_fail(RemoteError::json(result.error().message()));
  if (auto* approved = std::get_if<PairApproved>(&*result))
    approved->granted_scopes = normalize_scopes(std::move(approved->granted_scopes));
  return std::move(*result);
}

}  // namespace tessarin::remote
