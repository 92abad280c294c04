/*
 * Plays scripted HTTP replies over raw sockets. The acceptor thread polls the listener and starts
 * a thread for each connection, which reads the request head, records its path, asks route_ for a
 * Reply and sends the pieces. mutex_ guards the recorded paths and the growing thread list. The
 * accept, read, pause and hold loops poll stopping_, which lets the destructor end and join the
 * threads.
 */
#include "fault_server.h"

#include "loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

using std::chrono::milliseconds;

namespace {

// However long a client reads, a repeated piece stops after this much.
constexpr size_t repeat_limit = 64 << 20;

bool send_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
        // hung up into an error return instead of a SIGPIPE that could end the test process.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool readable(int fd, int timeout_ms)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, timeout_ms) > 0;
}

}  // namespace

FaultServer::FaultServer(Route route)
    : FaultServer(HeadRoute([route = std::move(route)](const std::string &path, const std::string &) {
          return route(path);
      }))
{
}

FaultServer::FaultServer(HeadRoute route) : route_(std::move(route))
{
    listener_ = bind_loopback();
    if (listen(listener_, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    // The port is read back and the socket is listening before the acceptor thread starts, so a
    // client may connect as soon as the constructor returns.
    port_ = port_of(listener_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer()
{
    stopping_ = true;
    // The acceptor is joined first: after that connections_ can no longer grow, so the loop below
    // walks it without the lock.
    acceptor_.join();
    for (std::thread &connection : connections_)
        connection.join();
    close(listener_);
}

int FaultServer::requests(const std::string &suffix) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(paths_.begin(), paths_.end(),
                                          [&](const std::string &path) { return path.ends_with(suffix); }));
}

void FaultServer::accept_loop()
{
    while (!stopping_) {
        // Waiting in 20 ms slices keeps the thread out of a blocking accept4, so it notices
        // stopping_ soon even when no client comes.
        if (!readable(listener_, 20))
            continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, fd] {
            serve(fd);
            close(fd);
        });
    }
}

void FaultServer::serve(int fd)
{
    std::string path, head;
    if (!read_request(fd, &path, &head))
        return;
    {
        // The lock ends before route_ runs, so a route may itself call requests() without
        // deadlock, and a slow route does not hold up other connections.
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
    }
    Reply reply = route_(path, head);
    for (const Reply::Piece &piece : reply.pieces) {
        if (!send_all(fd, piece.bytes) || !pause(piece.pause))
            return;
    }
    // The limit is tested before each send, so the total may pass it by less than one piece.
    for (size_t sent = 0; !reply.repeat.bytes.empty() && sent < repeat_limit; sent += reply.repeat.bytes.size()) {
        if (!send_all(fd, reply.repeat.bytes) || !pause(reply.repeat.pause))
            return;
    }
    if (reply.hold)
        hold(fd);
}

// Reads the request's head and takes the path from its first line.
bool FaultServer::read_request(int fd, std::string *path, std::string *out) const
{
    std::string &head = *out;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (stopping_ || head.size() > 65536)
            return false;
        if (!readable(fd, 20))
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        head.append(buffer, static_cast<size_t>(n));
    }
    // In "GET /a HTTP/1.1" the first space is at 3, so start is 4; the next space is at 6, which
    // leaves the two characters "/a".
    size_t start = head.find(' ') + 1;
    *path = head.substr(start, head.find(' ', start) - start);
    return true;
}

// Sleeps, but returns false at once when the server is being stopped.
bool FaultServer::pause(milliseconds length) const
{
    for (auto end = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < end;) {
        if (stopping_)
            return false;
        std::this_thread::sleep_for(std::min(length, milliseconds(5)));
    }
    // A zero length skips the loop, yet a stop is still reported here, so serve sends no further
    // piece.
    return !stopping_;
}

// Says nothing more until the client hangs up or the server stops.
void FaultServer::hold(int fd) const
{
    char buffer[4096];
    while (!stopping_) {
        if (readable(fd, 20) && recv(fd, buffer, sizeof buffer, 0) <= 0)
            return;
    }
}
