/*
 * Turns each kind of design error into its text, and that text into the general error a handler
 * returns, where only the invalid kind is marked as bad parameters.
 */
#include "engine/design/design_error.hpp"

#include <fmt/format.h>

namespace tessarin::engine::design {

std::string DesignError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // Kinds without a `message` need a branch of their own; the last branch reads that field,
        // so a new kind lacking both does not compile.
        if constexpr (std::is_same_v<E, error::NoSurface>) return "Open Tessarin to render designs";
        else if constexpr (std::is_same_v<E, error::Timeout>) return "The Design surface did not answer in time";
        else if constexpr (std::is_same_v<E, error::TooLarge>)
          return fmt::format("{} is larger than {} MiB", e.path, e.limit_mib);
        else return e.message;
      },
      static_cast<const variant&>(*this));
}

Error to_error(const DesignError& e) {
  if (e.is_invalid()) return Error::bad_params(e.text());
  return Error(e.text());
}

}  // namespace tessarin::engine::design
