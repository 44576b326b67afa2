// Wakes handed over in place, for the tail of an I/O completion handler.
//
// A wake normally queues the woken task behind the work already waiting on
// its context, which includes the next poll of the reactor: a task woken by
// a socket's completion handler (a reply matched to its call) then costs its
// thread one more trip through epoll before it runs. While an InlineWakes
// lives on a thread, the wakes made there are collected instead, and when it
// ends each woken task is dispatched: it runs at once, on this thread, when
// its strand is idle and this thread runs its context (as Asio itself
// resumes a coroutine from its own operation's completion), else it is
// queued as usual.
//
// Only for a handler that holds no lock when the scope ends and for which
// running other tasks before it returns is harmless: the woken tasks run
// inside it, on top of its stack and of any strand it runs on. Never inside
// a coroutine: resuming another coroutine inline from a running one on the
// same strand is what the runtime's rules forbid.
#pragma once

namespace tessarin::rt {

class InlineWakes {
public:
  InlineWakes() noexcept;
  ~InlineWakes();
  InlineWakes(const InlineWakes&) = delete;
  InlineWakes& operator=(const InlineWakes&) = delete;
};

}  // namespace tessarin::rt
