/*
 * Wraps an httplib server that runs on its own thread, over HTTP or HTTPS depending on the
 * constructor. Handlers are registered first, then start() binds, launches the thread and waits
 * for the loop; the destructor undoes this. The request count and the stop flag are atomics
 * because server threads use them too.
 */
#include "http_server.h"

#include "process.h"

#include <stdexcept>

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {}

TestServer::TestServer(const std::string &cert_file, const std::string &key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      scheme_("https")
{
}

TestServer::~TestServer()
{
    // Set before stop() so that handlers waiting in hold() return early; otherwise the join would
    // last until their limits ran out.
    stopping_ = true;
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void TestServer::start()
{
    server_->set_logger([this](const httplib::Request &, const httplib::Response &) {
        ++requests_;
    });
    // Binding apart from listening makes the port known here, before the thread starts, so url()
    // is right once start() returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens; wait so that stop() finds a running loop.
    while (!server_->is_running())
        std::this_thread::yield();
}

std::string TestServer::url(const std::string &path) const
{
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

bool TestServer::hold(std::chrono::milliseconds limit) const
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool make_self_signed_certificate(const std::string &dir, std::string *cert_file,
                                  std::string *key_file)
{
    *cert_file = dir + "/cert.pem";
    *key_file = dir + "/key.pem";
    // The address is given as an IP subjectAltName because clients check an IP host against that
    // entry. -nodes leaves the key unencrypted, so no passphrase is asked for.
    RunResult r = run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", *key_file, "-out", *cert_file, "-subj", "/CN=127.0.0.1",
                               "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"});
    return r.status == 0;
}
