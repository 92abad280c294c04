/*
 * Serves a release's version document and package over HTTP from within the test process, and sets
 * up an installation whose records point at that server. The setters and the request handlers
 * share the document, package, status and cut-short flag under one mutex, so a test can change the
 * release while the server runs. SetUp prepares the files before it points the updater at them,
 * and TearDown detaches the console capture before closing the window.
 */
#include "updater_fixture.h"

#include "common/console.h"
#include "gui/window.h"
#include "installation.h"
#include "recording_script.h"
#include "updater_window.h"
#include "upgrade/upgrade_action.h"

ReleaseSite::ReleaseSite()
{
    server_.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
        std::lock_guard<std::mutex> lock(mutex_);
        res.set_content(document_, "application/json");
    });
    server_.http().Get(R"(/pkg/.*)", [this](const test_http::Request &, test_http::Response &res) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++package_requests_;
        res.status = package_status_;
        if (!cut_short_) {
            res.set_content(package_, "application/gzip");
            return;
        }
        // Announces the full size but sends half: for a 1000-byte package, the client expects 1000
        // bytes and gets 500. The bytes are captured by copy, so a later publish() cannot change a
        // reply under way.
        res.set_content_provider(package_.size(), "application/gzip",
                                 [bytes = package_](size_t, size_t, test_http::DataSink &sink) {
                                     sink.write(bytes.data(), bytes.size() / 2);
                                     return false;  // the connection drops
                                 });
    });
    server_.start();
}

void ReleaseSite::publish(const std::string &document, const std::string &package)
{
    std::lock_guard<std::mutex> lock(mutex_);
    document_ = document;
    package_ = package;
}

void ReleaseSite::set_document(const std::string &document)
{
    std::lock_guard<std::mutex> lock(mutex_);
    document_ = document;
}

void ReleaseSite::set_package_status(int status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    package_status_ = status;
}

void ReleaseSite::set_cut_short(bool cut)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cut_short_ = cut;
}

std::string plain_document(const std::string &version, const std::string &url, const std::string &descriptor)
{
    // The arguments go in unescaped, so a quote or backslash must already be escaped for JSON.
    return "{\"lastest-version\": \"" + version + "\", \"url\": \"" + url + "\", \"descriptor\": \"" +
           descriptor + "\"}";
}

void UpdaterFixture::SetUp()
{
    std::filesystem::create_directories(inst);
    std::filesystem::create_directories(work);
    work_in(work);
    write_file(inst / "config.ini", "qmx_version\n1.0\nqmx_version_end\n");
    install_recording_script(inst);
    use_installation(inst, site.url("/version.json"));
    upgrade_init(upgrade_cb);
    console_capture = &said;
}

void UpdaterFixture::TearDown()
{
    console_capture = nullptr;
    close_updater_window();
}

void UpdaterFixture::work_in(const std::filesystem::path &dir)
{
    // The old object must go first. A plain assignment would build the new one before destroying
    // the old, whose return to its saved directory would then undo the change.
    in_work_.reset();
    in_work_ = std::make_unique<ScopedChdir>(dir);
}

void UpdaterFixture::press() { click_upgrade(); }
