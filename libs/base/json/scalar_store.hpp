// Writing a read integer into a field of its declared width. Internal to
// this library; the readers check the range before they store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessarin::json::detail {

template <class T>
void store(void* out, T v) {
  std::memcpy(out, &v, sizeof v);
}

inline void store_uint(void* out, std::uint64_t v, std::size_t bytes) {
  switch (bytes) {
    case 1: store(out, static_cast<std::uint8_t>(v)); break;
    case 2: store(out, static_cast<std::uint16_t>(v)); break;
    case 4: store(out, static_cast<std::uint32_t>(v)); break;
    default: store(out, v); break;
  }
}

inline void store_int(void* out, std::int64_t v, std::size_t bytes) {
  switch (bytes) {
    case 1: store(out, static_cast<std::int8_t>(v)); break;
    case 2: store(out, static_cast<std::int16_t>(v)); break;
    case 4: store(out, static_cast<std::int32_t>(v)); break;
    default: store(out, v); break;
  }
}

}  // namespace tessarin::json::detail
