// The literals that every match of a regular expression holds, so that a
// search finds those first and runs the expression only on the lines that
// hold one: at least one of the returned texts occurs, ignoring ASCII case,
// in any text the expression matches. Empty when the expression gives no
// such literals worth searching for (".*", "x\d+", one letter).
//
// They come from RE2's own prefilter (FilteredRE2's atoms, lower case): a
// smallest set of atoms without which the expression cannot match, each cut
// to its longest run of ASCII that lowering cannot have produced from other
// characters (RE2's case folding pairs 'k' and 's' with non-ASCII letters).
#pragma once

#include <string>
#include <vector>

#include <re2/re2.h>

namespace tessarin::engine::search {

std::vector<std::string> required_literals(const std::string& pattern, const RE2::Options& options);

}  // namespace tessarin::engine::search
