// An event loop of its own, run by one thread, for a task whose steps hand
// work to each other: a frame passes from the reader through the dispatcher to
// the writer, and on the shared multi-threaded loop each of those hand-offs
// woke another thread (the echo benchmark showed the program's share of a
// round trip grow from about 30 us on one thread to about 250 us on eight).
// One thread also decides a race (a job against a timer) in one place.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qb {

// The thread is detached. It runs while this object lives and, after it, until
// the last handler on its loop has run (a socket closing, say); then it ends.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;
};

// Runs `task` on a LoopThread of its own and resumes the caller on its own
// executor when the task has ended (an exception of the task is rethrown).
boost::asio::awaitable<void> run_on_own_thread(boost::asio::awaitable<void> task);

}  // namespace qb
