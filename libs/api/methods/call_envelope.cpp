/*
 * Builds call envelopes and reads a Mutate call's route and operation lazily, keeping both in one
 * shared cache. Gates borrow from that cache through const methods; the arm then takes the
 * operation out, which ends the borrowed pointers.
 */
#include "api/methods/call_envelope.hpp"

#include "base/json/codec.hpp"

namespace tessarin::api {

CallEnvelope::MutateReads& CallEnvelope::mutate_reads() const {
  if (!mutate_) mutate_ = std::make_unique<MutateReads>();
  return *mutate_;
}

const MutateRoute& CallEnvelope::mutate_route() const {
  static const MutateRoute none;
  if (!is_mutate()) return none;
  auto& reads = mutate_reads();
  if (!reads.route) reads.route = read_mutate_route(params);
  return *reads.route;
}

const MutateParams* CallEnvelope::mutate_op() const {
  if (!is_mutate()) return nullptr;
  auto& reads = mutate_reads();
  // The outer optional says whether the read was tried, the inner whether it succeeded, so a
  // failed read is not repeated.
  if (!reads.op) {
    auto read = json::read_parsed<MutateParams>(params);
    reads.op.emplace(read ? std::optional<MutateParams>(std::move(*read)) : std::nullopt);
  }
  return *reads.op ? &**reads.op : nullptr;
}

Result<MutateParams> CallEnvelope::take_mutate_op() {
  // A kept failure has no error text, so it falls through and is read again for its message.
  if (mutate_ && mutate_->op && *mutate_->op) {
    auto op = std::move(**mutate_->op);
    mutate_->op.reset();
    return op;
  }
  return read_mutate_params(std::move(params));
}

CallEnvelope make_envelope(std::string name, json::Value params) {
  const auto* method = find_method(name);
  // Must come before the return, which moves `params` away.
  auto route = read_route(params);
  return CallEnvelope(std::move(name), method, std::move(params), std::move(route));
}

CallEnvelope params_envelope(json::Value params) { return CallEnvelope({}, nullptr, std::move(params), {}); }

}  // namespace tessarin::api
