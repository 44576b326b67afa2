// A table keyed by call id. Its entries live for one call each, so their
// nodes come from Asio's per-thread block cache rather than the heap.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include <boost/asio/recycling_allocator.hpp>

namespace tessarin::rpc::detail {

template <class V>
using IdTable = std::unordered_map<std::uint64_t, V, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                                   boost::asio::recycling_allocator<std::pair<const std::uint64_t, V>>>;

}  // namespace tessarin::rpc::detail
