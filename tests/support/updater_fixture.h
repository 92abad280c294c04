// The updater at work in the test process: an installation directory, a
// working directory, a web server publishing a release, and the window.
#pragma once

#include "http_server.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

// A web server on 127.0.0.1 that publishes one release at a time: its
// version document at /version.json and its package at /pkg/ANY-NAME.
class ReleaseSite {
public:
    ReleaseSite();  // serves at once
    ReleaseSite(const ReleaseSite &) = delete;
    ReleaseSite &operator=(const ReleaseSite &) = delete;

    // For routes of a test's own.
    TestServer &server() { return server_; }
    std::string url(const std::string &path) const { return server_.url(path); }
    std::string package_url(const std::string &name) const { return url("/pkg/" + name); }

    void publish(const std::string &document, const std::string &package);
    void set_document(const std::string &document);
    // Package replies answer with this HTTP status.
    void set_package_status(int status);
    // Package replies send half the package, then the connection drops.
    void set_cut_short(bool cut);

    int package_requests() const { return package_requests_; }
    void forget_requests() { package_requests_ = 0; }

private:
    std::mutex mutex_;
    std::string document_, package_;
    int package_status_ = 200;
    bool cut_short_ = false;
    std::atomic<int> package_requests_{0};
    // Last, so that it stops before anything its handlers read goes.
    TestServer server_;
};

// A plain (unsigned) version document.
std::string plain_document(const std::string &version, const std::string &url,
                           const std::string &descriptor = "a test release");

// The installation in root/"inst dir" (config.ini at 1.0, the recording
// install script) and the process in root/"work", the site, the updater's
// records pointing at both, and its window; console lines go to `said`.
class UpdaterFixture : public testing::Test {
protected:
    explicit UpdaterFixture(const std::string &name) : root(name) {}

    void SetUp() override;
    void TearDown() override;

    // The process's working directory becomes dir.
    void work_in(const std::filesystem::path &dir);
    void press();

    ScopedTempDir root;
    std::filesystem::path inst = root / "inst dir";
    std::filesystem::path work = root / "work";
    ReleaseSite site;
    std::string said;

private:
    std::unique_ptr<ScopedChdir> in_work_;
};
