#include "engine/source_control/source_control_methods.hpp"

#include "api/change_requests/change_request_params.hpp"
#include "engine/dispatch/arms.hpp"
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

}  // namespace

Result<void> register_source_control_methods(dispatch::MethodTableBuilder& table,
                                             std::shared_ptr<SourceControl> source_control) {
  return table.add(api::Method::ListChangeRequestPage,
                   dispatch::make_arm<api::ListChangeRequestPageParams>(
                       [source_control](api::ListChangeRequestPageParams p) { return list_page(source_control, std::move(p)); }));
}

}  // namespace tessarin::engine::source_control
