#include "engine/source_control/source_control_methods.hpp"

#include "api/change_requests/change_request_params.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/source_control/change_request_comment.hpp"
#include "engine/source_control/change_request_fetch.hpp"
#include "engine/source_control/change_request_pages.hpp"
#include "engine/source_control/github_names.hpp"

namespace tessarin::engine::source_control {

namespace {

rt::Awaitable<proto::RpcResult<api::ChangeRequestPage>> list_page(std::shared_ptr<SourceControl> source_control,
                                                                  api::ListChangeRequestPageParams params) {
  if (!is_repository_name(params.repository))
    co_return proto::rpc_fail(proto::RpcError::bad_params("repository must be owner/repo"));
  if (params.after && !is_page_cursor(*params.after))
    co_return proto::rpc_fail(proto::RpcError::bad_params("invalid page cursor"));
  if (!source_control) co_return proto::rpc_fail(SourceControlError{}.to_rpc_error());
  auto page = co_await list_change_request_page(*source_control, std::move(params));
  if (!page) co_return proto::rpc_fail(page.error().to_rpc_error());
  co_return std::move(*page);
}

rt::Awaitable<proto::RpcResult<json::Value>> read_change_request(std::shared_ptr<SourceControl> source_control,
                                                                 api::GetChangeRequestDiffParams params, bool diff) {
  if (!source_control) co_return proto::rpc_fail(SourceControlError{}.to_rpc_error());
  auto reply = co_await get_change_request(*source_control, std::move(params), diff);
  if (!reply) co_return proto::rpc_fail(reply.error().to_rpc_error());
  co_return std::move(*reply);
}

rt::Awaitable<proto::RpcResult<api::ChangeRequestComment>> post_comment(
    std::shared_ptr<SourceControl> source_control, api::PostChangeRequestCommentParams params) {
  if (!is_postable_comment(params.body))
    co_return proto::rpc_fail(proto::RpcError::bad_params("Comment must contain 1\u2013" "60000 bytes"));
  if (!source_control) co_return proto::rpc_fail(SourceControlError{}.to_rpc_error());
  auto comment = co_await post_change_request_comment(*source_control, std::move(params));
  if (!comment) co_return proto::rpc_fail(comment.error().to_rpc_error());
  co_return std::move(*comment);
}

}  // namespace

Result<void> register_source_control_methods(dispatch::MethodTableBuilder& table,
                                             std::shared_ptr<SourceControl> source_control) {
  if (auto added = table.add(api::Method::ListChangeRequestPage,
                             dispatch::make_arm<api::ListChangeRequestPageParams>([source_control](
                                 api::ListChangeRequestPageParams p) { return list_page(source_control, std::move(p)); }));
      !added)
    return added;
  for (auto [method, diff] : {std::pair{api::Method::GetChangeRequest, false},
                              std::pair{api::Method::GetChangeRequestDiff, true}}) {
    if (auto added = table.add(method, dispatch::make_arm<api::GetChangeRequestDiffParams>(
                                           [source_control, diff](api::GetChangeRequestDiffParams p) {
                                             return read_change_request(source_control, std::move(p), diff);
                                           }));
        !added)
      return added;
  }
  return table.add(api::Method::PostChangeRequestComment,
                   dispatch::make_arm<api::PostChangeRequestCommentParams>(
                       [source_control](api::PostChangeRequestCommentParams p) {
                         return post_comment(source_control, std::move(p));
                       }));
}

}  // namespace tessarin::engine::source_control
