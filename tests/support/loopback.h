// Sockets on 127.0.0.1 for the servers tests run in their own process.
#pragma once

#include <string>

// A TCP socket bound to a free port of 127.0.0.1 (or to port), not yet
// listening; throws when none can be bound.
int bind_loopback(int port = 0);

// The local port a socket is bound to.
int port_of(int fd);

// A port on 127.0.0.1 that is bound but never listens, so that nobody else
// takes it meanwhile: every connection to it is refused. (A port bound and
// closed again to find a free one may be taken before it is used.)
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" followed by path.
    std::string url(const std::string &path) const;

private:
    int fd_;
};
