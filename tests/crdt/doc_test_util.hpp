// Small helpers shared by the CRDT document tests.
#pragma once

#include <gtest/gtest.h>

#include "crdt/document.hpp"

namespace tessarin::crdt::testing {

// Brings `to` up to date with everything `from` has.
inline void pull(Document& to, Document& from) {
  auto st = to.import(from.export_since(to.version()), "pull");
  ASSERT_TRUE(st) << st.error().chain_text();
}

inline void sync(Document& a, Document& b) {
  pull(a, b);
  pull(b, a);
}

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << r.error().chain_text();
  return std::move(*r);
}

}  // namespace tessarin::crdt::testing
