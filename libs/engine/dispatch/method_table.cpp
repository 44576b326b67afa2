#include "engine/dispatch/method_table.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace tessarin::engine::dispatch {

constexpr std::string_view log_target = "tessarin_engine::rpc";

rpc::RpcError call_failure(const Error& error) {
  // The caller's own mistake is no failure here: the arm's caller logs it
  // at debug, its values redacted.
  if (error.kind() == ErrorKind::BadParams) return rpc::RpcError::bad_params(error.message());
  LOG_WARN(log_target, "rpc: call failed", {"kind", kind_name(error.kind())},
           {"error", error.chain_text()});
  if (error.kind() == ErrorKind::Capability) return rpc::RpcError::capability(error.message());
  return rpc::RpcError::message(error.message());
}

const Arm* MethodTable::arm(api::Method m) const noexcept {
  const auto& slot = arms_[static_cast<std::size_t>(m)];
  return slot ? &*slot : nullptr;
}

const FamilyHandler* MethodTable::family_handler(api::MethodFamily f) const noexcept {
  const auto& slot = families_[static_cast<std::size_t>(f)];
  return slot ? &*slot : nullptr;
}

Result<void> MethodTableBuilder::add(api::Method m, Arm arm) {
  const auto& info = api::method_info(m);
  if (api::is_handler_family(info.family))
    return fail(fmt::format("method {} belongs to the {} family, which its domain handler takes whole", info.name,
                            api::family_name(info.family)));
  if (arm.reply != info.reply)
    return fail(fmt::format("method {} answers with a {}, not a {}", info.name,
                            info.stream() ? "stream" : "single value",
                            arm.reply == api::ReplyKind::Stream ? "stream" : "single value"));
  auto& slot = table_->arms_[static_cast<std::size_t>(m)];
  if (slot) return fail(fmt::format("method {} has an arm already", info.name));
  slot = std::move(arm);
  return {};
}

Result<void> MethodTableBuilder::add_family(api::MethodFamily f, FamilyHandler handler) {
  if (!api::is_handler_family(f))
    return fail(fmt::format("the {} methods have an arm each, not a family handler", api::family_name(f)));
  auto& slot = table_->families_[static_cast<std::size_t>(f)];
  if (slot) return fail(fmt::format("the {} family has a handler already", api::family_name(f)));
  slot = std::move(handler);
  return {};
}

std::shared_ptr<const MethodTable> MethodTableBuilder::freeze() && { return std::move(table_); }

}  // namespace tessarin::engine::dispatch
