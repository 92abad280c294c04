// Runs a real program for end-to-end tests and watches its standard output.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class Child {
public:
    // Starts argv[0] (a path) with argv, in working directory cwd (or ours
    // when empty), with the extra environment entries "NAME=value" added.
    // Standard output is read through a pipe; standard error is kept too.
    Child(const std::vector<std::string> &argv, const std::string &cwd = "",
          const std::vector<std::string> &extra_env = {});
    ~Child();  // kills the program if it still runs
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    int pid() const { return pid_; }

    // Reads standard output until it holds text; false on timeout or end.
    bool wait_for_output(const std::string &text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Waits for the program to end; its exit status, or -signal when a
    // signal ended it, or nothing on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // All standard output read so far (wait() reads the rest).
    const std::string &output() const { return out_; }
    const std::string &errors() const { return err_; }

private:
    void drain(int timeout_ms);

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// Runs a program to its end (at most timeout) and returns its exit status
// and standard output.
struct RunResult {
    std::optional<int> status;
    std::string output;
    std::string errors;
};
RunResult run_program(const std::vector<std::string> &argv, const std::string &cwd = "",
                      const std::vector<std::string> &extra_env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Checks done() every few milliseconds until it holds; false when it still
// does not after limit.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
