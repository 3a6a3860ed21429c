// SPDX-License-Identifier: Apache-2.0
// A parallel loop that starts its items in a given order: the threads of the current oneTBB
// arena take the next item from one shared counter, so that the costliest items, put first,
// start first and the cheap ones fill the end.
#pragma once

#include <algorithm>
#include <atomic>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace plumo {

// Calls body(position) exactly once for every position 0 .. count - 1, positions started in
// increasing order, on the calling thread and the arena's free threads; returns when every
// call has ended. An error raised by a call stops the start of further positions and is
// raised again here once the running calls have ended. Called inside a tile task, the loop
// spreads that task's own work; a thread waiting for it may run other tasks of the arena
// unless the caller isolates it (tbb::this_task_arena::isolate).
template <typename Body>
void run_in_order(int count, const Body& body) {
  if (count <= 0) return;
  if (count == 1) {
    body(0);
    return;
  }
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const int takers = std::min(count, tbb::this_task_arena::max_concurrency());
  tbb::parallel_for(
      0, takers, 1,
      [&](int) {
        while (!failed.load(std::memory_order_relaxed)) {
          const int position = next.fetch_add(1, std::memory_order_relaxed);
          if (position >= count) return;
          try {
            body(position);
          } catch (...) {
            failed.store(true, std::memory_order_relaxed);
            throw;
          }
        }
      },
      tbb::simple_partitioner());
}

}  // namespace plumo
