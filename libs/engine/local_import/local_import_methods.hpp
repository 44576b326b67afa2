// The arms of `LocalImportStatus` and `ImportLocalWorkspace`: for an engine
// whose workspace is synced, the import; for any other, a refusal of both. Both run their work on the blocking pool; the
// import's stream carries its items as they come and ends when it is done.
// The import runs to its end even when the caller goes away (its items are
// then dropped).
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/local_import/import.hpp"

namespace tessarin::engine::local_import {

Result<void> register_local_import_methods(dispatch::MethodTableBuilder& table,
                                           std::shared_ptr<const LocalImportContext> context);
Result<void> register_local_import_refusals(dispatch::MethodTableBuilder& table);

inline constexpr std::string_view local_import_unavailable = "local import requires a synced workspace";

}  // namespace tessarin::engine::local_import
