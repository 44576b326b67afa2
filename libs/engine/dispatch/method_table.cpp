/*
 * Carries handler failures back to RPC errors and fills the table of arms. passed_through packs an
 * RPC error's kind into an error code of a private category, and call_failure recognises that
 * category and unpacks the kind, so the two must change together. On the table side, the builder
 * checks each arm against its catalogue row before storing it.
 */
#include "engine/dispatch/method_table.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/dispatch/passed_error.hpp"

namespace tessarin::engine::dispatch {

constexpr std::string_view log_target = "tessarin_engine::rpc";

namespace {

class PassedCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "passed rpc error"; }
  std::string message(int value) const override { return fmt::format("rpc error kind {}", value); }
};

}  // namespace

const std::error_category& passed_rpc_error_category() noexcept {
  // Error categories compare by address, so call_failure recognises a passed error only because
  // this one instance is shared.
  static const PassedCategory category;
  return category;
}

Error passed_through(const rpc::RpcError& error) {
  return Error(ErrorKind::Refused, error.detail,
               std::error_code(static_cast<int>(error.kind), passed_rpc_error_category()));
}

Error unreachable(std::string text) { return passed_through(rpc::RpcError::transport(std::move(text))); }

rpc::RpcError call_failure(const Error& error) {
  // The caller's own mistake is no failure here: the arm's caller logs it
  // at debug, its values redacted.
  if (error.kind() == ErrorKind::BadParams) return rpc::RpcError::bad_params(error.message());
  LOG_WARN(log_target, "rpc: call failed", {"kind", kind_name(error.kind())},
           {"error", error.chain_text()});
  if (error.code().category() == passed_rpc_error_category())
    return rpc::RpcError{static_cast<rpc::RpcErrorKind>(error.code().value()), error.message()};
  if (error.kind() == ErrorKind::Capability) return rpc::RpcError::capability(error.message());
  return rpc::RpcError::message(error.message());
}

// The pointer leads into the table itself and is valid only as long as the table lives.
const Arm* MethodTable::arm(api::Method m) const noexcept {
  const auto& slot = arms_[static_cast<std::size_t>(m)];
  return slot ? &*slot : nullptr;
}

std::string_view MethodTable::registered_by(api::Method m) const noexcept {
  return folders_[static_cast<std::size_t>(m)];
}

// The last "libs/engine/" counts, so a checkout path that contains the same words does no harm.
// "/src/libs/engine/dochost/a.cpp" gives "dochost"; a file directly in libs/engine has no further
// slash and gives an empty view. The result points into `file`.
std::string_view engine_folder_of(std::string_view file) noexcept {
  constexpr std::string_view root = "libs/engine/";
  const auto at = file.rfind(root);
  if (at == std::string_view::npos) return {};
  auto rest = file.substr(at + root.size());
  const auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
}

Result<void> MethodTableBuilder::add(api::Method m, Arm arm, std::source_location where) {
  const auto& info = api::method_info(m);
  // Both checks come before the first write, so a refused add leaves the table as it was.
  if (arm.reply != info.reply)
    return fail(fmt::format("method {} answers with a {}, not a {}", info.name,
                            info.stream() ? "stream" : "single value",
                            arm.reply == api::ReplyKind::Stream ? "stream" : "single value"));
  auto& slot = table_->arms_[static_cast<std::size_t>(m)];
  if (slot) return fail(fmt::format("method {} has an arm already", info.name));
  slot = std::move(arm);
  // The compiler's file name is a literal that lives as long as the program.
  table_->folders_[static_cast<std::size_t>(m)] = engine_folder_of(where.file_name());
  return {};
}

// Leaves table_ null, so the builder must not be used again.
std::shared_ptr<const MethodTable> MethodTableBuilder::freeze() && { return std::move(table_); }

}  // namespace tessarin::engine::dispatch
