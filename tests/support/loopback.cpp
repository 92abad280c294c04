/*
 * Opens IPv4 loopback sockets and reads their ports back from the kernel. ClosedPort owns such a
 * socket for its whole life, which keeps the port reserved while connections to it fail.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

int bind_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; port_of then tells which one it was.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // bind may fail after socket succeeded, so the descriptor is closed before the throw.
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot bind 127.0.0.1");
    }
    return fd;
}

int port_of(int fd)
{
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    return ntohs(addr.sin_port);
}

ClosedPort::ClosedPort() : fd_(bind_loopback()) {}

ClosedPort::~ClosedPort() { close(fd_); }

int ClosedPort::port() const { return port_of(fd_); }

std::string ClosedPort::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}
