#include "sync/store/store_error.hpp"

namespace tessarin::sync {

std::string StoreError::text() const { return (kind == Kind::Io ? "io: " : "sqlite: ") + detail; }

Error StoreError::to_error() const { return Error(detail).context(text()); }

}  // namespace tessarin::sync
