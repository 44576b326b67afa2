// The packed refs' file (`packed-refs`) read as git reads it: a header
// line, then one line `<oid> <ref>` per ref, each followed by the peeled
// `^<oid>` line of an annotated tag. What a branch move makes of it is
// worked out from the text as judged, never taken from what a git left in
// a copy. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::engine::git {

// The oid `ref` has in `text`; none where no line names it.
std::optional<std::string> packed_ref_oid(std::string_view text, std::string_view ref);

// `text` without the line of `ref` and the peeled lines after it: every
// other byte as it was.
std::string packed_refs_without(std::string_view text, std::string_view ref);

// The refs whose lines (with their peeled lines) differ between `a` and
// `b`, by name, each once, in the order they come.
std::vector<std::string> packed_refs_differing(std::string_view a, std::string_view b);

}  // namespace tessarin::engine::git
