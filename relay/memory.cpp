// Giving memory back after a crowd of connections has gone.
//
// Every connection holds some 50 KiB while it is open (TLS records in and
// out, its read buffer, its outgoing queue), allocated by the event loop
// threads from glibc's per-thread arenas. When the connections close, the
// allocator keeps those pages for later: a few long-lived small objects
// (Asio's per-descriptor state, which it pools and never frees, among them)
// sit between the freed buffers, so the heap tops cannot shrink. A relay
// that had 3,000 channels in the evening would hold their memory all night.
// malloc_trim gives back every free page, wherever it lies in the arenas.
#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "net.hpp"

namespace qb::relay {

namespace {

using namespace std::chrono_literals;

// How often the connection count is looked at: at most one trim per period,
// and memory comes back within a period or two of the crowd leaving.
constexpr auto kMemoryCheck = 2s;

// A trim is worth its walk over the heap once this many connections closed
// since the last one, and at least half of those open at the peak.
constexpr std::size_t kTrimAfterClosed = 16;

}  // namespace

net::awaitable<void> return_memory(RelayState& st) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_after(kMemoryCheck);
    if (const auto [ec] = co_await timer.async_wait(kTok); ec) co_return;
    const auto [open, peak] = st.limiter.open_and_peak();
    if (peak >= open + kTrimAfterClosed && open <= peak / 2) {
      malloc_trim(0);
      st.limiter.trimmed();
    }
  }
}

}  // namespace qb::relay
