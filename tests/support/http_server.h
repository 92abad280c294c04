// A real HTTP or HTTPS server on 127.0.0.1 inside the test process.
//
// Handlers see the request and the answer through the small view below, so
// that only http_server.cpp compiles the server library's large header.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class DataSink;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace test_http {

// A request as a handler sees it; valid during the handler's call.
struct Request {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent: the path with its query
    // The Range header's ranges, inclusive; -1 for an end left open.
    std::vector<std::pair<ssize_t, ssize_t>> ranges;
    // The route's pattern matched against the path: [0] whole, then groups.
    std::vector<std::string> matches;
    // Every header line, in the server's order (by name, any case).
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of header `name` (any case); "" for none.
    std::string get_header_value(const std::string &name) const;
    // The first value of query parameter `name`; "" for none.
    std::string get_param_value(const std::string &name) const;

    const httplib::Request *native = nullptr;
};

// Where a content provider writes the body.
class DataSink {
public:
    explicit DataSink(httplib::DataSink &native) : native_(native) {}
    // False once the client has gone.
    bool write(const char *data, size_t length);
    // Ends a body sent without a length.
    void done();

private:
    httplib::DataSink &native_;
};

// Called for each piece of the body still to send; false drops the connection.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink &sink)>;
using ChunkedContentProvider = std::function<bool(size_t offset, DataSink &sink)>;
// Called once the body is over: true when all of it was sent.
using ContentDone = std::function<void(bool success)>;

// The answer a handler builds. Ranges asked for are cut from a body set
// here, as the server library does, unless a provider sends it.
class Response {
public:
    explicit Response(httplib::Response &native);

    int status = -1;  // -1: 200, or 206 for a range

    void set_header(const std::string &name, const std::string &value);
    void set_redirect(const std::string &url, int status = 302);
    void set_content(const std::string &body, const std::string &type);
    void set_content(const char *body, size_t length, const std::string &type);
    // A body of `length` bytes that `provider` sends piece by piece.
    void set_content_provider(size_t length, const std::string &type, ContentProvider provider,
                              ContentDone done = nullptr);
    // A body of no stated length, sent in chunks until the sink is done.
    void set_chunked_content_provider(const std::string &type, ChunkedContentProvider provider,
                                      ContentDone done = nullptr);

    httplib::Response &native;
};

using Handler = std::function<void(const Request &, Response &)>;

// The routes of one server.
class Routes {
public:
    explicit Routes(httplib::Server &server) : server_(server) {}
    // Answers GET requests whose path matches the regular expression `pattern`.
    void Get(const std::string &pattern, Handler handler);
    // Serves the files under `dir` at `mount`; false when dir is no directory.
    bool set_mount_point(const std::string &mount, const std::string &dir);
    // The server library itself, for the support files that include it.
    httplib::Server &native() { return server_; }

private:
    httplib::Server &server_;
};

}  // namespace test_http

class TestServer {
public:
    TestServer();  // plain HTTP
    // HTTPS with this certificate and key (PEM files).
    TestServer(const std::string &cert_file, const std::string &key_file);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Register handlers here before start().
    test_http::Routes &http() { return *routes_; }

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
    std::unique_ptr<test_http::Routes> routes_;
    std::thread thread_;
    std::string scheme_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
};

// Serves the files directly in dir at prefix + NAME ("/site/tool.tgz"),
// read anew at each request, and 404 for any other name. Before start().
void serve_files(TestServer &server, const std::string &prefix, const std::filesystem::path &dir);

// A self-signed certificate for 127.0.0.1, made with openssl in dir; returns
// false when it cannot be made.
bool make_self_signed_certificate(const std::string &dir, std::string *cert_file,
                                  std::string *key_file);
