/*
 * Tries the name sources in a fixed order and returns the first that is not blank, trimmed, so the
 * result always has visible text.
 */
#include "engine/workspace/device_name.hpp"

#include <unistd.h>

#include <array>

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::workspace {

std::string device_display_name(std::optional<std::string> configured, std::string_view device_id,
                                const env::Environment& env) {
  if (configured && !text::trim(*configured).empty()) return std::string(text::trim(*configured));
  if (auto host = env.raw("HOSTNAME"); host && !text::trim(*host).empty()) return std::string(text::trim(*host));
  // One byte is held back from the call, so a name cut short still ends in a zero.
  std::array<char, 256> node{};
  if (::gethostname(node.data(), node.size() - 1) == 0 && !text::trim(node.data()).empty())
    return std::string(text::trim(node.data()));
  if (auto file = fs::read_file("/etc/hostname"); file && !text::trim(*file).empty())
    return std::string(text::trim(*file));
  // A shorter id is used whole; "0123456789" gives "Linux device 01234567".
  return "Linux device " + std::string(device_id.substr(0, 8));
}

}  // namespace tessarin::engine::workspace
