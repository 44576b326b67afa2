#include "sync/store/store_error.hpp"

namespace tessarin::sync {

std::string StoreError::text() const { return to_error().message(); }

Error StoreError::to_error() const {
  return kind == Kind::Io ? Error::io(Error(detail)) : Error::sqlite(Error(detail));
}

}  // namespace tessarin::sync
