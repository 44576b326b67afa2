#include "api/mutate/mutate_params.hpp"

#include <utility>

#include "base/json/codec.hpp"

namespace tessarin::api {

Result<MutateParams> read_mutate_params(json::Value params) {
  return json::read_parsed<MutateParams>(std::move(params));
}

std::string_view mutate_op(const MutateParams& params) {
  return json::type_of<MutateParams>().variants().variants[params.index()].wire;
}

}  // namespace tessarin::api
