// Reads a record from JSON text and writes it back, for table tests of the
// records' JSON forms: the written text, or "error: " and the reading error.
#pragma once

#include <string>
#include <string_view>

#include "base/json/codec.hpp"

namespace tessarin::doc::testing {

template <class T>
std::string round_trip(std::string_view text) {
  auto read = json::read<T>(text);
  if (!read) return "error: " + read.error().message();
  return json::write(*read);
}

struct FormCase {
  std::string_view input;
  std::string_view expected;  // the text written back, or "error: ..."
};

}  // namespace tessarin::doc::testing
