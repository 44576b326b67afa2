// The concrete strand type behind every task of the runtime (and of a bare
// io_context). Code on a hot path binds its completion handlers to this
// type rather than to the type-erased rt::Executor: each layer of an Asio or
// Beast operation copies, moves and queries its handler's executor, which
// through the type-erased wrapper costs a virtual call and a reference count
// every time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
// The io_context's own executor, for I/O objects that live on it.
using IoExecutor = boost::asio::io_context::executor_type;

// The strand `ex` is (a task's executor); throws std::logic_error for an
// executor that is no strand of an io_context, which no task has.
Strand strand_of(const Executor& ex);

// The executor of the io_context behind `ex` (an io_context's executor or a
// strand of one); throws std::logic_error for any other.
IoExecutor io_executor_of(const Executor& ex);

// A new strand on the io_context behind `ex`, like the one a new task gets:
// parallel to `ex` when `ex` is itself a strand. Throws std::logic_error
// unless `ex` is an io_context's executor or a strand of one.
Strand new_strand(const Executor& ex);

}  // namespace tessarin::rt
