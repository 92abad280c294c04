/*
 * Runs a program with its standard output and error captured through two pipes. The constructor
 * forks and executes; wait_for_output and wait both call drain, which moves what has arrived into
 * out_ and err_ and marks a finished pipe with -1. wait reaps the process and stores its result in
 * status_, which tells the destructor whether there is still something to kill. run_program does
 * the whole cycle in one call.
 */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using Clock = std::chrono::steady_clock;

Child::Child(const std::vector<std::string> &argv, const std::string &cwd,
             const std::vector<std::string> &extra_env)
{
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of other programs this process starts, where a stray write
    // end would delay end of file. The copies dup2 makes on 1 and 2 lack the flag and survive
    // execve.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    // A GLib or toolkit critical in the program under test aborts it, so the
    // test that started it fails; extra_env may still set G_DEBUG itself.
    auto debug = std::find_if(env.begin(), env.end(),
                              [](const std::string &e) { return e.rfind("G_DEBUG=", 0) == 0; });
    if (debug == env.end())
        env.emplace_back("G_DEBUG=fatal-criticals");
    else
        *debug += ",fatal-criticals";
    for (const auto &extra : extra_env) {
        // The name keeps its '=', so "PATH=/x" replaces "PATH=..." but leaves "PATH_INFO=..."
        // alone.
        std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
        env.push_back(extra);
    }
    // These arrays only borrow the strings' storage, so argv and env must not change from here to
    // execve. They are built before fork because allocating in the child of a threaded process can
    // deadlock.
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // execve does not search PATH, so argv[0] must name the program's file. It returns only on
        // failure, which the parent sees as exit status 127; a failed chdir gives 126.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // While the parent held these write ends, its reads would never reach end of file.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Child::~Child()
{
    // An empty status_ means the child has not been reaped, so pid_ still belongs to it; once
    // reaped, the number could be reused by another process.
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void Child::drain(int timeout_ms)
{
    // poll ignores a negative descriptor, so a pipe already closed needs no special case.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0)
        return;
    char buf[4096];
    int *fdp[2] = {&out_fd_, &err_fd_};
    std::string *sink[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP counts as ready too: a closed pipe may still hold data, and after that the read
        // returns 0, which closes it here.
        if (*fdp[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n = read(*fdp[i], buf, sizeof buf);
        if (n > 0) {
            sink[i]->append(buf, n);
        } else {
            close(*fdp[i]);
            *fdp[i] = -1;
        }
    }
}

bool Child::wait_for_output(const std::string &text, std::chrono::milliseconds timeout)
{
    auto end = Clock::now() + timeout;
    // Searches all standard output gathered so far, so text that arrived before this call matches
    // at once. Standard error is drained but not searched.
    while (out_.find(text) == std::string::npos) {
        if (Clock::now() >= end || (out_fd_ < 0 && err_fd_ < 0))
            return false;
        drain(50);
        if (out_fd_ < 0 && err_fd_ < 0)
            return out_.find(text) != std::string::npos;
    }
    return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout)
{
    auto end = Clock::now() + timeout;
    while (!status_) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // An exit code is stored as it is and a signal as its negative number, so a child
            // ended by SIGKILL gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (Clock::now() >= end)
            return std::nullopt;
        // Reading while waiting matters: a child that fills a pipe would block in write and never
        // exit.
        if (out_fd_ >= 0 || err_fd_ >= 0)
            drain(20);
        else
            usleep(20000);
    }
    // A grandchild may hold the pipes open; do not wait for it for long.
    auto drained = Clock::now() + std::chrono::seconds(2);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drained)
        drain(50);
    return status_;
}

RunResult run_program(const std::vector<std::string> &argv, const std::string &cwd,
                      const std::vector<std::string> &extra_env, std::chrono::milliseconds timeout)
{
    Child child(argv, cwd, extra_env);
    // On a timeout the status is empty, and child's destructor kills the program when this
    // function returns; the output gathered until then is still handed back.
    auto status = child.wait(timeout);
    return {status, child.output(), child.errors()};
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    // done() is asked before the clock is checked, so even a limit of zero tests the condition
    // once.
    for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
