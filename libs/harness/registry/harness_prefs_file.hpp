// Where the user's harness preferences are kept (`harness-prefs.json`,
// read and written by the engine's harness-preferences step): the whole
// file saved, or one part of it read, changed and saved as one step. The
// title settings and the disabled kinds change apart, from different
// threads, and neither may undo the other.
//
// Both calls block (file I/O); any thread. `update` answers whether the
// file was written.
#pragma once

#include <functional>

#include "base/error.hpp"
#include "harness/registry/harness_prefs.hpp"

namespace tessarin::harness {

struct HarnessPrefsFile {
  std::function<void(const HarnessPrefs&)> save;
  std::function<Result<void>(const std::function<void(HarnessPrefs&)>&)> update;
};

}  // namespace tessarin::harness
