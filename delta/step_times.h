// Where a differential download's time goes, step by step, for the bench:
// nothing is measured or said unless a caller sets step_timer.
#pragma once

#include <chrono>

// Called with each step's name and the seconds it took, from the thread
// that ran it; null (the default) in the updater.
extern void (*step_timer)(const char *step, double seconds);

// Times one step from its construction to its end (or to done()).
class step_time {
public:
    explicit step_time(const char *step) : step_(step), start_(std::chrono::steady_clock::now()) {}
    ~step_time() { done(); }
    step_time(const step_time &) = delete;
    step_time &operator=(const step_time &) = delete;

    void done()
    {
        if (step_timer && step_)
            step_timer(step_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        step_ = nullptr;
    }

private:
    const char *step_;
    std::chrono::steady_clock::time_point start_;
};
