// The worker thread's stop: it reaches a thread that waits for it, only
// after the work handed over before it is done, and a worker that never
// started or has stopped already returns at once.
#include "common/worker_thread.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

namespace {

// A worker that drains its queue before it ends, as the package's hasher
// and the rebuilt chunks' checker do.
struct Drainer {
    std::deque<int> queue;
    std::vector<int> done;
    worker_thread worker;

    void run()
    {
        std::unique_lock<std::mutex> lock(worker.mutex());
        for (;;) {
            worker.changed().wait(lock, [this] { return worker.stopping() || !queue.empty(); });
            if (queue.empty())
                return;
            done.push_back(queue.front());
            queue.pop_front();
        }
    }
};

// Without the wake-up, the thread would sleep on and stop() never return.
TEST(WorkerThread, StopWakesAWaitingThreadAndWaitsForItsWork)
{
    Drainer d;
    d.worker.start([&d] { d.run(); });
    for (int i = 0; i < 1000; ++i) {
        std::lock_guard<std::mutex> lock(d.worker.mutex());
        d.queue.push_back(i);
        d.worker.changed().notify_all();
    }
    d.worker.stop();
    ASSERT_EQ(1000u, d.done.size()) << "stop() returned before the thread ended";
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(i, d.done[i]);
    d.worker.stop();  // a second stop, as an owner's destructor makes after finish()
}

TEST(WorkerThread, AWorkerThatNeverStartedStopsAtOnce)
{
    worker_thread worker;
    worker.stop();
    EXPECT_FALSE(worker.stopping()) << "nothing was asked of a thread that never ran";
}

}  // namespace
