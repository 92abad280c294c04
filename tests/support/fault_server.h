// An HTTP server on 127.0.0.1 inside the test process that plays scripted
// replies byte for byte, with pauses, so that it can break the protocol as
// no server library would: silence, a cut body, a false length.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One reply exactly as it goes on the wire.
struct Reply {
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause{0};  // after the bytes
    };
    std::vector<Piece> pieces;
    Piece repeat;         // when not empty, sent again and again after the pieces
    bool hold = false;    // then the connection stays open until the client leaves
    bool refuse = false;  // no server at all: the URL names a port nobody listens on
};

// Each connection carries one request and is served by a thread of its own;
// the reply is then closed, or held.
class FaultServer {
public:
    using Route = std::function<Reply(const std::string &path)>;
    // For replies that depend on the request's header lines (a Range, say).
    using HeadRoute = std::function<Reply(const std::string &path, const std::string &head)>;

    // Listens on a free port of 127.0.0.1 at once.
    explicit FaultServer(Route route);
    explicit FaultServer(HeadRoute route);
    ~FaultServer();
    FaultServer(const FaultServer &) = delete;
    FaultServer &operator=(const FaultServer &) = delete;

    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string &path) const { return "http://" + authority() + path; }

    // Requests so far whose path ends with suffix.
    int requests(const std::string &suffix) const;

private:
    void accept_loop();
    void serve(int fd);
    bool read_request(int fd, std::string *path, std::string *head) const;
    bool pause(std::chrono::milliseconds length) const;
    void hold(int fd) const;

    HeadRoute route_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> paths_;
};
