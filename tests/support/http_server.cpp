/*
 * Runs httplib on a thread of its own and shows handlers a small view of each request and
 * response. A GET goes from httplib to the lambda in Routes::Get, which copies the request into a
 * view, calls the handler and writes the status back. Other parts of the answer go straight to the
 * native response. Handlers are registered first, then start() binds the port and serves; the
 * destructor raises stopping_, which hold() polls, before it stops and joins.
 */
#include "http_server.h"

#include "process.h"
#include "temp_dir.h"

#include <httplib.h>

#include <stdexcept>

namespace test_http {

std::string Request::get_header_value(const std::string &name) const
{
    return native->get_header_value(name);
}

std::string Request::get_param_value(const std::string &name) const
{
    return native->get_param_value(name);
}

bool DataSink::write(const char *data, size_t length) { return native_.write(data, length); }

void DataSink::done() { native_.done(); }

// Here status is a copy, not a reference: a handler's change reaches httplib only when Routes::Get
// copies it back, and an untouched -1 leaves the choice to httplib.
Response::Response(httplib::Response &native) : status(native.status), native(native) {}

void Response::set_header(const std::string &name, const std::string &value)
{
    native.set_header(name, value);
}

void Response::set_redirect(const std::string &url, int status)
{
    native.set_redirect(url, status);
    // Without this the write-back in Routes::Get would put the old status over the redirect's.
    this->status = native.status;
}

void Response::set_content(const std::string &body, const std::string &type)
{
    native.set_content(body, type);
}

void Response::set_content(const char *body, size_t length, const std::string &type)
{
    native.set_content(body, length, type);
}

void Response::set_content_provider(size_t length, const std::string &type, ContentProvider provider,
                                    ContentDone done)
{
    // httplib calls the provider after the handler has returned, so it is moved into the lambda,
    // and whatever it captures must live until the body is sent.
    native.set_content_provider(
        length, type,
        [provider = std::move(provider)](size_t offset, size_t n, httplib::DataSink &sink) {
            DataSink view(sink);
            return provider(offset, n, view);
        },
        std::move(done));
}

void Response::set_chunked_content_provider(const std::string &type, ChunkedContentProvider provider,
                                            ContentDone done)
{
    native.set_chunked_content_provider(
        type,
        [provider = std::move(provider)](size_t offset, httplib::DataSink &sink) {
            DataSink view(sink);
            return provider(offset, view);
        },
        std::move(done));
}

namespace {

Request view_of(const httplib::Request &req)
{
    Request view;
    view.method = req.method;
    view.path = req.path;
    view.target = req.target;
    view.ranges.assign(req.ranges.begin(), req.ranges.end());
    for (const auto &match : req.matches)
        view.matches.push_back(match.str());
    view.headers.assign(req.headers.begin(), req.headers.end());
    // The lookups by name go through this pointer, so a copy of the view kept after the handler
    // returns must not use them.
    view.native = &req;
    return view;
}

}  // namespace

void Routes::Get(const std::string &pattern, Handler handler)
{
    server_.Get(pattern, [handler = std::move(handler)](const httplib::Request &req, httplib::Response &res) {
        const Request view = view_of(req);
        Response answer(res);
        handler(view, answer);
        // A status the handler set by hand lives in the view until now.
        res.status = answer.status;
    });
}

bool Routes::set_mount_point(const std::string &mount, const std::string &dir)
{
    return server_.set_mount_point(mount, dir);
}

}  // namespace test_http

// The server is declared before the routes, so it exists when they take their reference to it.
TestServer::TestServer()
    : server_(std::make_unique<httplib::Server>()),
      routes_(std::make_unique<test_http::Routes>(*server_)),
      scheme_("http")
{
}

TestServer::TestServer(const std::string &cert_file, const std::string &key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      routes_(std::make_unique<test_http::Routes>(*server_)),
      scheme_("https")
{
}

TestServer::~TestServer()
{
    // Set before stop(), because the join waits for running handlers: one inside hold() for 30
    // seconds leaves at its next poll, about 10 ms later.
    stopping_ = true;
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void TestServer::start()
{
    // The logger runs after an answer has been written, so a request still held is not yet
    // counted.
    server_->set_logger([this](const httplib::Request &, const httplib::Response &) {
        ++requests_;
    });
    // Bound on the caller's thread, so url() has the real port once start() returns and a failure
    // throws there.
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
    // The key has no passphrase, so the server can load it unattended; clients check an IP address
    // against subjectAltName.
    RunResult r = run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", *key_file, "-out", *cert_file, "-subj", "/CN=127.0.0.1",
                               "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"});
    return r.status == 0;
}

void serve_files(TestServer &server, const std::string &prefix, const std::filesystem::path &dir)
{
    // The prefix is part of a regular expression. With "/site/", the path "/site/tool.tgz" gives
    // matches[1] "tool.tgz", while "/site/a/b" does not match.
    server.http().Get(prefix + "([^/]+)", [dir](const test_http::Request &req, test_http::Response &res) {
        const std::filesystem::path file = dir / req.matches[1];
        if (!std::filesystem::is_regular_file(file)) {
            res.status = 404;
            return;
        }
        res.set_content(read_file(file), "application/octet-stream");
    });
}
