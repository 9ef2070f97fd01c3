// What one hand-over to a work-operation thread costs: a step posted and its end seen by the poster (the way a
// loop hands an HTTP request to a work-operation thread and finds its connection back), alone and with a short
// pause between steps (a loop that has other connections to serve meanwhile).
// Run it on two cores, as the servers are: taskset -c 4,5 build/bench/work_op_handover
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/work_ops.h"

namespace {

void WaitFor(const std::atomic<long>& done, long want) {
  while (done.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

// Post, then wait for the step to have run: the round trip of one step.
void BM_RoundTrip(benchmark::State& state) {
  corvane::TkfxWorkOps ops(static_cast<int>(state.range(0)));
  std::atomic<long> done{0};
  long posted = 0;
  const auto gap = std::chrono::microseconds(state.range(1));
  for (auto _ : state) {
    ops.Post([&done] { done.fetch_add(1, std::memory_order_release); });
    WaitFor(done, ++posted);
    if (gap.count() > 0) {
      state.PauseTiming();
      const auto until = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < until) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_RoundTrip)->Args({1, 0})->Args({1, 20})->Args({32, 0})->Args({32, 20})->UseRealTime();

// Steps posted back to back, as a loop posts the requests of one batch of readiness events.
void BM_Stream(benchmark::State& state) {
  corvane::TkfxWorkOps ops(static_cast<int>(state.range(0)));
  std::atomic<long> done{0};
  long posted = 0;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) ops.Post([&done] { done.fetch_add(1, std::memory_order_release); });
    posted += 50;
    WaitFor(done, posted);
  }
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_Stream)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
