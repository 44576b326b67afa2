/*
 * Turns the TESSARIN_VERSION macro into the constant `version`.
 */
#include "base/version.hpp"

namespace tessarin {

const std::string_view version = TESSARIN_VERSION;

}  // namespace tessarin
