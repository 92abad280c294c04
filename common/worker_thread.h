// A thread that works for one owner, and what the two share to talk: a
// lock, a condition that either side notifies when what the lock guards
// changes, and the owner's word to stop. Stopping is the same for every
// owner: the word is set under the lock, every waiter is woken and the
// thread joined, so no owner can forget a step of it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

class worker_thread {
public:
    worker_thread() = default;
    ~worker_thread() { stop(); }  // for an owner whose constructor throws after start
    worker_thread(const worker_thread &) = delete;
    worker_thread &operator=(const worker_thread &) = delete;

    // Runs body on the thread, once; body must not throw. Throws
    // std::system_error when no thread can start.
    template <class Body>
    void start(Body body)
    {
        thread_ = std::thread(std::move(body));
    }

    // Asks the thread to stop and waits for it to end. Does nothing when it
    // never started or has been stopped already. From the owner's thread.
    void stop()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Whether stop was asked; read with mutex() held.
    bool stopping() const { return stopping_; }

    std::mutex &mutex() { return mutex_; }
    std::condition_variable &changed() { return changed_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;
};
