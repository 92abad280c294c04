#include "xvfb.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
pid_t server = -1;
std::string display;
}

bool start_xvfb()
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    server = fork();
    if (server < 0)
        return false;
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // no stray server when a test is killed
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "1024x768x24", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number it chose once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty()) {
        stop_xvfb();
        return false;
    }
    display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    // Keep tests from reaching the user's session bus or accessibility bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    return true;
}

void stop_xvfb()
{
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        server = -1;
    }
}

std::string xvfb_display()
{
    return display;
}
