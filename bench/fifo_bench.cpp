// Throughput of the blocking FIFO: one thread putting and getting in turn, and one
// producer against one consumer.

#include "ov_fifo.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace {

// Both benchmarks move fixed-size records through a queue of 4096 slots by one protocol: get a
// tail slot, fill it and push it, then get the head, copy it out and pop it. Each copy must lie
// between its paired calls, because the slot belongs to the caller only there. In the two-thread
// case, closing the queue is what lets the consumer leave its loop.
struct Item {
    uint64_t a, b, c, d, e, f, g; // the size of a receive-queue action
};

void BM_FifoPutGet(benchmark::State& state)
{
    ov_fifo_t* const q = ov_fifo_create(4096, sizeof(Item));
    Item             it{};
    for (auto _ : state) {
        void* const slot = ov_fifo_get_tail(q);
        std::memcpy(slot, &it, sizeof(it));
        ov_fifo_push_tail(q);
        int         err;
        const void* head = ov_fifo_get_head(q, &err);
        std::memcpy(&it, head, sizeof(it));
        ov_fifo_pop_head(q);
        benchmark::DoNotOptimize(it);
    }
    ov_fifo_destroy(q);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FifoPutGet);

void BM_FifoProducerConsumer(benchmark::State& state)
{
    constexpr int64_t kBatch = 100000;
    for (auto _ : state) {
        // Creating the queue, starting the thread and tearing both down are timed too, but spread
        // over the 100000 items of an iteration.
        ov_fifo_t* const q = ov_fifo_create(4096, sizeof(Item));
        std::thread      consumer([q] {
            for (;;) {
                int         err;
                const void* head = ov_fifo_get_head(q, &err);
                if (head == nullptr) return;
                Item it;
                std::memcpy(&it, head, sizeof(it));
                ov_fifo_pop_head(q);
                benchmark::DoNotOptimize(it);
            }
        });
        Item it{};
        for (int64_t i = 0; i < kBatch; ++i) {
            void* const slot = ov_fifo_get_tail(q);
            it.a = static_cast<uint64_t>(i);
            std::memcpy(slot, &it, sizeof(it));
            ov_fifo_push_tail(q);
        }
        // The consumer returns only on a null head, so the close must precede the join, and the
        // destroy must wait until the consumer no longer uses the queue.
        ov_fifo_close(q);
        consumer.join();
        ov_fifo_destroy(q);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FifoProducerConsumer)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
