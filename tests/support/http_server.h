// A real HTTP or HTTPS server on 127.0.0.1 inside the test process.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

class TestServer {
public:
    TestServer();  // plain HTTP
    // HTTPS with this certificate and key (PEM files).
    TestServer(const std::string &cert_file, const std::string &key_file);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Register handlers here before start().
    httplib::Server &http() { return *server_; }

    // Binds a free port on 127.0.0.1 and serves from a thread of its own.
    void start();

    int port() const { return port_; }
    std::string url(const std::string &path) const;

    // For handlers that hold a connection open: sleeps up to `limit`, and
    // returns early (false) once the server is being stopped.
    bool hold(std::chrono::milliseconds limit) const;

    // Requests served so far.
    int requests() const { return requests_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string scheme_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
};

// A self-signed certificate for 127.0.0.1, made with openssl in dir; returns
// false when it cannot be made.
bool make_self_signed_certificate(const std::string &dir, std::string *cert_file,
                                  std::string *key_file);
