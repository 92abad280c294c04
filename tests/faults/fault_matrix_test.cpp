// The "upgrade" button against servers that break in every way we know of,
// and against a working directory, a disk and an install script that fail.
// Each case presses the real button of the real window in-process and checks
// what the user is left with: the console lines, the button, the bar and the
// label, the files in the working directory and whether the script ran.
#include "bytes.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/upgrade_globals.h"
#include "console_lines.h"
#include "fault_server.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "installation.h"
#include "loopback.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "updater_window.h"
#include "upgrade/install_script.h"
#include "upgrade/upgrade_action.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- wire texts ----

// No validator (ETag, Last-Modified) is ever sent: these replies are not to
// be resumed.
std::string head(const std::string &status, const std::string &fields)
{
    return "HTTP/1.1 " + status + "\r\n" + fields + "Connection: close\r\n\r\n";
}
std::string field(const std::string &name, const std::string &value)
{
    return name + ": " + value + "\r\n";
}
std::string length_field(size_t length) { return field("Content-Length", std::to_string(length)); }

std::string chunk(const std::string &bytes)
{
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

std::string html_page(const std::string &title)
{
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title +
           "</h1><hr><center>nginx</center></body></html>\n";
}

Reply answer(std::string bytes)
{
    Reply reply;
    reply.pieces.push_back({std::move(bytes)});
    return reply;
}

Reply ok(const std::string &type, const std::string &body)
{
    return answer(head("200 OK", field("Content-Type", type) + length_field(body.size())) + body);
}

Reply html(const std::string &status, const std::string &fields = "")
{
    std::string body = html_page(status);
    return answer(head(status, field("Content-Type", "text/html") + fields + length_field(body.size())) + body);
}

Reply redirect(const std::string &location) { return html("302 Found", field("Location", location)); }

// ---- the package, the version document and what the updater says ----

constexpr char kName[] = "tool-1.1.tgz";
constexpr size_t kPackageSize = 200000;
constexpr char kMarker[] = "notes.txt";  // the user's own file in the working directory
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

const char kStartLabel[] = "check version\nCheck whether the network connection is normal\n";
const char kNotJson[] = "cJSON_Parse fail.\n";
const char kRedirected[] = "get version json http status 302: redirected to {location}, not followed.\n";
const char kNoScript[] = "have no find upgrade file.";

// A redirect to another scheme, on the bar.
const char kNotHttp[] = "not an http or https address";

const std::string &the_package()
{
    static const std::string bytes = make_package(kPackageSize, 2463534242u);
    return bytes;
}

// Another release of the same size, published while the updater works.
const std::string &next_release()
{
    static const std::string bytes = make_package(kPackageSize, 88675123u);
    return bytes;
}

std::string repeated(const std::string &text, size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// The installed version as config.ini gives it: its line terminator stays.
constexpr char kInstalled[] = "1.0\n";

std::string newer_label(const std::string &version, const std::string &descriptor)
{
    return std::string(" current version : ") + kInstalled + "\n lastest version : " + version +
           "\n version description : " + descriptor + "\n To upgrade, click button upgrade\n";
}

// ---- the faults ----

// What a fault is made from.
struct Scene {
    std::string body;         // what a sound server sends at the faulted URL
    std::string type;         // and as which Content-Type
    std::string url;          // the faulted URL itself
    std::string authority;    // the server's "127.0.0.1:PORT"
    std::string local_copy;   // a file:// URL of a file holding the same body
    std::string package_url;  // the package, as a sound document names it
    std::string promise;      // the document's "sha256" and "size" members, or ""
};

// A version document naming the package, with `extra` members in front.
std::string version_document(const Scene &s, const std::string &version, const std::string &url,
                             const std::string &descriptor, const std::string &extra = "")
{
    return "{" + extra + "\"lastest-version\": \"" + version + "\", \"url\": \"" + url +
           "\", \"descriptor\": \"" + descriptor + "\"" + s.promise + "}";
}

std::string typed_head(const Scene &s, const std::string &length)
{
    return head("200 OK", field("Content-Type", s.type) + field("Content-Length", length));
}
std::string typed_head(const Scene &s) { return typed_head(s, std::to_string(s.body.size())); }
std::string chunked_head(const Scene &s)
{
    return head("200 OK", field("Content-Type", s.type) + field("Transfer-Encoding", "chunked"));
}

Reply refused(const Scene &)
{
    Reply reply;
    reply.refuse = true;
    return reply;
}

Reply silent(const Scene &)
{
    Reply reply;
    reply.hold = true;
    return reply;
}

Reply headers_then_silence(const Scene &s)
{
    Reply reply = answer(typed_head(s));
    reply.hold = true;
    return reply;
}

// Six pieces 300 ms apart: longer than the stall limit in all, but never
// a stall.
Reply slow_trickle(const Scene &s)
{
    Reply reply;
    reply.pieces.push_back({typed_head(s), 300ms});
    size_t step = (s.body.size() + 5) / 6;
    for (size_t at = 0; at < s.body.size(); at += step)
        reply.pieces.push_back({s.body.substr(at, step), 300ms});
    return reply;
}

// Half the body, then the connection ends; the pause lets the client take
// the half before it sees the end.
Reply cut_short(const Scene &s)
{
    Reply reply = answer(typed_head(s) + s.body.substr(0, s.body.size() / 2));
    reply.pieces.back().pause = 200ms;
    return reply;
}

// The whole body, announced 1000 bytes longer, and then nothing.
Reply length_larger(const Scene &s)
{
    Reply reply = answer(typed_head(s, std::to_string(s.body.size() + 1000)) + s.body);
    reply.hold = true;
    return reply;
}

// The whole body, announced 100 bytes shorter.
Reply length_smaller(const Scene &s)
{
    return answer(typed_head(s, std::to_string(s.body.size() - 100)) + s.body);
}

Reply length_negative(const Scene &s) { return answer(typed_head(s, "-1") + s.body); }

Reply length_absurd(const Scene &s) { return answer(typed_head(s, "4611686018427387904") + s.body); }

Reply chunked(const Scene &s)
{
    std::string bytes = chunked_head(s);
    for (size_t at = 0; at < s.body.size(); at += 16384)
        bytes += chunk(s.body.substr(at, 16384));
    return answer(bytes + chunk(""));
}

// Chunks of 16 KiB for as long as the client reads.
Reply endless_chunked(const Scene &s)
{
    Reply reply = answer(chunked_head(s));
    reply.repeat = {chunk(repeated(s.body, 16384 / s.body.size() + 1).substr(0, 16384)), 1ms};
    return reply;
}

Reply not_found(const Scene &) { return html("404 Not Found"); }
Reply server_error(const Scene &) { return html("500 Internal Server Error"); }
Reply unavailable(const Scene &) { return html("503 Service Unavailable", field("Retry-After", "120")); }

// A captive portal's sign-in page where the body should be.
std::string portal_page() { return html_page("Sign in to the network"); }
Reply html_with_200(const Scene &)
{
    return answer(head("200 OK", field("Content-Type", "text/html") + length_field(portal_page().size())) +
                  portal_page());
}

// A redirect that names no place to go: its page is all there is.
Reply redirect_nowhere(const Scene &) { return html("302 Found"); }
Reply see_other_nowhere(const Scene &) { return html("303 See Other"); }
Reply choices_without_body(const Scene &) { return answer(head("300 Multiple Choices", length_field(0))); }
Reply redirect_loop(const Scene &s) { return redirect(s.url); }
// To a local file holding exactly what was asked for: only the scheme is wrong.
Reply redirect_to_file(const Scene &s) { return redirect(s.local_copy); }
Reply redirect_to_ftp(const Scene &s) { return redirect("ftp://" + s.authority + "/" + kName); }
Reply redirect_to_gopher(const Scene &s) { return redirect("gopher://" + s.authority + "/9/" + kName); }

// A sound document padded to 4 MiB.
Reply document_of_4_mib(const Scene &s)
{
    std::string padding = "\"padding\": \"" + std::string(4 << 20, 'x') + "\", ";
    return ok(s.type, version_document(s, "1.1", s.package_url, "a test release", padding));
}

// A sound document with a member nested 100000 arrays deep.
Reply deeply_nested(const Scene &s)
{
    std::string deep = "\"deep\": " + std::string(100000, '[') + std::string(100000, ']') + ", ";
    return ok(s.type, version_document(s, "1.1", s.package_url, "a test release", deep));
}

Reply megabyte_descriptor(const Scene &s)
{
    return ok(s.type, version_document(s, "1.1", s.package_url, repeated("\xC3\xA9", 500000)));
}
Reply megabyte_version(const Scene &s)
{
    return ok(s.type, version_document(s, std::string(1000000, '9'), s.package_url, "a test release"));
}
Reply megabyte_url(const Scene &s)
{
    return ok(s.type, version_document(s, "1.1", s.package_url + "?" + std::string(1000000, 'q'), "a test release"));
}

// Latin-1 and stray bytes in every text member; those of the URL are in its
// directory, so that the package keeps its name.
Reply non_utf8_members(const Scene &s)
{
    std::string url = "http://" + s.authority + "/pkg\xFE\xE9/" + kName;
    return ok(s.type, version_document(s, "1.1\xFF", url, "caf\xE9 cr\xE8me \xFF\xC3"));
}

Reply flipped_byte(const Scene &s) { return ok(s.type, with_flipped_byte(s.body)); }
Reply one_byte_short(const Scene &s) { return ok(s.type, s.body.substr(0, s.body.size() - 1)); }
Reply one_byte_long(const Scene &s) { return ok(s.type, s.body + "!"); }
// The release was replaced on the server after the document was sent: the
// package request gets the next one, of the same size.
Reply replaced_after_the_document(const Scene &s) { return ok(s.type, next_release()); }

// ---- what a press ends in ----

enum class Where { document, package };
enum class Promise { verified, plain };  // the document gives "sha256" and "size", or not

enum class Ending {
    installed,          // the script ran on the whole package
    no_document,        // the version document was not fetched
    unusable_document,  // it was fetched but could not be used
    failed_download,    // the package did not arrive whole
    script_missing,     // there is no script to run: nothing is downloaded for it
};

// Everything the user is left with after a press.
struct Outcome {
    std::string said;
    bool button_usable;
    std::string bar;
    double fraction;  // of the bar
    std::string label;
    Names files;  // in the working directory, hidden ones included
    bool script_ran;
};

struct FaultCase {
    const char *name;
    Where where;                      // which response is broken
    Reply (*fault)(const Scene &);    // and how
    Ending ending;
    std::string line;                 // what the fault itself makes the updater say
    std::string bar = "";             // why, on the bar, when no document came or the download
                                      // failed (after "download failed: ")
    Promise promise = Promise::verified;
    std::string version = "1.1";      // in the "last ver" line
    std::string label = "";           // when the script started, when not the usual newer one
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

bool is_own_temporary(const std::string &name) { return name.starts_with(".upgrade-"); }

// Every name created in or removed from a directory while it is watched.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const fs::path &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        const uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), changes) < 0)
            throw std::runtime_error("cannot watch " + dir.string());
    }
    ~DirectoryWatch() { close(fd_); }

    const Names &created() { return collect(), created_; }
    const Names &removed() { return collect(), removed_; }

private:
    void collect()
    {
        alignas(inotify_event) char buffer[16384];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                if (event->len && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                    created_.insert(event->name);
                if (event->len && (event->mask & (IN_DELETE | IN_MOVED_FROM)))
                    removed_.insert(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

    int fd_;
    Names created_, removed_;
};

// Ends the program when a press has not returned long after every limit the
// fixture sets: a step that never ends fails here, by name, rather than in
// ctest's time-out.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds limit)
        : thread_([this, what = std::move(what), limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
                  fprintf(stderr, "%s did not end within %lld s\n", what.c_str(),
                          static_cast<long long>(limit.count()));
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// Makes every write past `bytes` into any file fail with EFBIG, as a full
// disk makes it fail, until it goes out of scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit small{bytes, saved_.rlim_max};
        set_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, saved_handler_);
    }
    bool set() const { return set_; }

private:
    rlimit saved_{};
    sighandler_t saved_handler_;
    bool set_ = false;
};

const char kMarkerText[] = "the user's own notes\n";

class FaultMatrix : public testing::Test {
protected:
    ScopedTempDir root{"fault matrix"};
    fs::path inst = root / "inst";
    fs::path work = root / "work";
    fs::path script = inst / "upgrade_install.sh";
    std::unique_ptr<ScopedChdir> in_work;
    settings_scope restore_settings;
    ClosedPort closed_port;
    std::string said;

    // What the server sends, set before a press.
    std::mutex mutex;
    std::string document_text;
    Where faulted = Where::package;
    std::optional<Reply> fault;

    std::unique_ptr<FaultServer> server;
    std::unique_ptr<DirectoryWatch> watch;
    std::string label_at_install;  // the label when the script started, if it did

    void SetUp() override
    {
        fs::create_directories(inst);
        fs::create_directories(work);
        in_work = std::make_unique<ScopedChdir>(work);
        write_file(inst / "config.ini", std::string("qmx_version\n") + kInstalled + "qmx_version_end\n");
        install_recording_script(inst);
        write_file(work / kMarker, kMarkerText);

        // Stalls end within two or three seconds. libcurl measures the speed
        // once a second, so a stall limit of one second can end a transfer
        // that never stalled; two cannot.
        settings.limits.connect_seconds = 1;
        settings.limits.document_stall_seconds = 2;
        settings.limits.package_stall_seconds = 2;
        settings.limits.document_seconds = 4;

        server = std::make_unique<FaultServer>([this](const std::string &path) { return route(path); });

        use_installation(inst, server->url("/version.json"));
        document_text = scene(Where::document, Promise::verified).body;

        upgrade_init(upgrade_cb);
        console_capture = &said;
    }

    void TearDown() override
    {
        console_capture = nullptr;
        server.reset();
        expected_package = {"", -1, ""};
        close_updater_window();
    }

    Reply route(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (path == "/version.json")
            return fault && faulted == Where::document ? *fault : ok("application/json", document_text);
        if (path.ends_with(std::string("/") + kName))
            return fault && faulted == Where::package ? *fault : ok("application/gzip", the_package());
        return html("404 Not Found");
    }

    std::string package_url() const { return server->url(std::string("/pkg/") + kName); }

    Scene scene(Where where, Promise promise) const
    {
        Scene s;
        s.authority = server->authority();
        s.package_url = package_url();
        if (promise == Promise::verified)
            s.promise = ", \"sha256\": \"" + sha256_hex(the_package()) +
                        "\", \"size\": " + std::to_string(kPackageSize);
        if (where == Where::document) {
            s.type = "application/json";
            s.url = server->url("/version.json");
            s.body = version_document(s, "1.1", s.package_url, "a test release");
        } else {
            s.type = "application/gzip";
            s.url = s.package_url;
            s.body = the_package();
        }
        fs::path copy = root / "copy";
        write_file(copy, s.body);
        s.local_copy = "file://" + copy.string();
        return s;
    }

    // Breaks one response as the case says.
    void arrange(const FaultCase &c)
    {
        Scene s = scene(c.where, c.promise);
        Reply reply = c.fault(s);
        std::string url = reply.refuse ? closed_port.url("") : server->url("");
        std::lock_guard<std::mutex> lock(mutex);
        if (c.where == Where::document)
            g_strlcpy(version_json_url, (url + "/version.json").c_str(), sizeof version_json_url);
        else
            s.package_url = url + "/pkg/" + kName;
        document_text = version_document(s, "1.1", s.package_url, "a test release");
        faulted = c.where;
        fault = std::move(reply);
    }

    // Where the broken response redirects to.
    std::string fault_location()
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string &head = fault->pieces.at(0).bytes;
        size_t from = head.find("Location: ") + 10;
        return head.substr(from, head.find("\r\n", from) - from);
    }

    void press()
    {
        if (!watch)
            watch = std::make_unique<DirectoryWatch>(work);
        Watchdog guard(testing::UnitTest::GetInstance()->current_test_info()->name(), 20s);
        start_upgrade();
        label_at_install = install_running() ? label_text() : "";
        wait_for_install();
    }

    // `bar` is the reason, for the endings that show one.
    static Outcome expected(Ending ending, const std::string &line, const std::string &bar = "",
                            const std::string &version = "1.1")
    {
        const std::string checked = "last ver : " + version + ", cur ver : " + kInstalled + "\n";
        const std::string newer = newer_label("1.1", "a test release");
        switch (ending) {
        case Ending::installed:
            // The installed package stays as the base of the next upgrade,
            // with its index. This script leaves config.ini as it was.
            return {checked + line, false, "installed", 1.0, " The installed version is 1.0 ",
                    {kMarker, kName, ".upgrade-base", ".upgrade-base.index"}, true};
        case Ending::no_document:
            return {line + "version json is NULL\n", true, bar, 0.0, kStartLabel, {kMarker}, false};
        case Ending::unusable_document:
            // Nothing usable was read, and the label says why: the network
            // was not at fault.
            return {line + "last ver : , cur ver : " + kInstalled + "\n", true, "not a version document", 0.0,
                    " The version document could not be used: not a version document ", {kMarker}, false};
        case Ending::failed_download:
            return {checked + line + "downloadfile_from_url fail.\n", true, "download failed: " + bar, 0.0, newer,
                    {kMarker}, false};
        case Ending::script_missing:
            return {checked + line, false, kNoScript, 0.0, newer, {kMarker}, false};
        }
        return {};
    }

    void check(const Outcome &want)
    {
        EXPECT_EQ(want.said, said);
        EXPECT_EQ(want.button_usable, button_usable());
        EXPECT_EQ(want.bar, bar_text());
        EXPECT_EQ(want.fraction, bar_fraction());
        EXPECT_EQ(want.label, label_text());
        EXPECT_EQ(want.files, files_in(work));
        EXPECT_EQ(want.script_ran, script_ran(inst));
        if (want.script_ran) {
            EXPECT_TRUE(same_bytes(script_received(inst), the_package()))
                << "the script got the package whole";
        }
        if (want.files.contains(kName) && fs::is_regular_file(work / kName)) {
            EXPECT_TRUE(same_bytes(read_file(work / kName), the_package())) << "only a whole package takes its name";
        }
        EXPECT_EQ(kMarkerText, read_file(work / kMarker));
        for (const std::string &name : watch->created())
            EXPECT_TRUE(name == kName || is_own_temporary(name)) << "created " << name;
        for (const std::string &name : watch->removed())
            EXPECT_TRUE(is_own_temporary(name)) << "removed " << name;
    }
};

// ---- the table ----

using enum Where;
using enum Ending;

const FaultCase kFaults[] = {
    // name, where, fault, ending, line, bar[, promise, version, label]
    {"document_refused", document, refused, no_document, fetch_error(CURLE_COULDNT_CONNECT), "no connection"},
    {"document_silent", document, silent, no_document, fetch_error(CURLE_OPERATION_TIMEDOUT), "timed out"},
    {"document_headers_then_silence", document, headers_then_silence, no_document,
     fetch_error(CURLE_OPERATION_TIMEDOUT), "timed out"},
    {"document_slow_trickle", document, slow_trickle, installed, ""},
    {"document_cut_short", document, cut_short, no_document, fetch_error(CURLE_PARTIAL_FILE), "connection lost"},
    {"document_length_larger", document, length_larger, no_document, fetch_error(CURLE_OPERATION_TIMEDOUT),
     "timed out"},
    {"document_length_smaller", document, length_smaller, unusable_document, kNotJson},
    {"document_length_negative", document, length_negative, no_document, fetch_error(CURLE_WEIRD_SERVER_REPLY),
     "garbled answer"},
    {"document_length_absurd", document, length_absurd, no_document, fetch_error(CURLE_FILESIZE_EXCEEDED),
     "document too large"},
    {"document_chunked", document, chunked, installed, ""},
    {"document_endless_chunked", document, endless_chunked, no_document, fetch_error(CURLE_FILESIZE_EXCEEDED),
     "document too large"},
    // An error page is no document, whatever its body.
    {"document_404", document, not_found, no_document, "get version json http status 404.\n", "server answered 404"},
    {"document_500", document, server_error, no_document, "get version json http status 500.\n",
     "server answered 500"},
    {"document_503", document, unavailable, no_document, "get version json http status 503.\n",
     "server answered 503"},
    {"document_html_with_200", document, html_with_200, unusable_document, kNotJson},
    // Redirects are not followed, but named with where they point.
    {"document_redirect_loop", document, redirect_loop, no_document, kRedirected, "server answered 302"},
    {"document_redirect_to_file", document, redirect_to_file, no_document, kRedirected, "server answered 302"},
    {"document_redirect_to_ftp", document, redirect_to_ftp, no_document, kRedirected, "server answered 302"},
    {"document_redirect_to_gopher", document, redirect_to_gopher, no_document, kRedirected, "server answered 302"},
    {"document_of_4_mib", document, document_of_4_mib, no_document, fetch_error(CURLE_FILESIZE_EXCEEDED),
     "document too large"},
    {"document_deeply_nested", document, deeply_nested, unusable_document, kNotJson},
    {"document_megabyte_descriptor", document, megabyte_descriptor, installed, "", "", Promise::verified, "1.1",
     newer_label("1.1", repeated("\xC3\xA9", 127))},
    {"document_megabyte_version", document, megabyte_version, unusable_document,
     "version json \"lastest-version\" is longer than 15 bytes.\n"},
    {"document_megabyte_url", document, megabyte_url, unusable_document,
     "version json \"url\" is longer than 511 bytes.\n"},
    {"document_non_utf8_members", document, non_utf8_members, installed, "", "", Promise::verified, "1.1\xFF",
     newer_label(std::string("1.1") + kReplacement,
                 std::string("caf") + kReplacement + " cr" + kReplacement + "me " + kReplacement + kReplacement)},

    {"package_refused", package, refused, failed_download, perform_error(CURLE_COULDNT_CONNECT), "no connection"},
    {"package_silent", package, silent, failed_download, perform_error(CURLE_OPERATION_TIMEDOUT), "timed out"},
    {"package_headers_then_silence", package, headers_then_silence, failed_download,
     perform_error(CURLE_OPERATION_TIMEDOUT), "timed out"},
    {"package_slow_trickle", package, slow_trickle, installed, ""},
    {"package_cut_short", package, cut_short, failed_download, perform_error(CURLE_PARTIAL_FILE), "connection lost"},
    {"package_length_larger", package, length_larger, failed_download, size_exceeded(kPackageSize), "wrong size"},
    {"package_length_smaller", package, length_smaller, failed_download, size_mismatch(kPackageSize, kPackageSize - 100),
     "wrong size"},
    {"package_length_negative", package, length_negative, failed_download, perform_error(CURLE_WEIRD_SERVER_REPLY),
     "garbled answer"},
    {"package_length_absurd", package, length_absurd, failed_download, size_exceeded(kPackageSize), "wrong size"},
    {"package_chunked", package, chunked, installed, ""},
    {"package_endless_chunked", package, endless_chunked, failed_download, size_exceeded(kPackageSize), "wrong size"},
    {"package_404", package, not_found, failed_download, perform_error(CURLE_HTTP_RETURNED_ERROR), "HTTP 404"},
    {"package_500", package, server_error, failed_download, perform_error(CURLE_HTTP_RETURNED_ERROR), "HTTP 500"},
    {"package_503", package, unavailable, failed_download, perform_error(CURLE_HTTP_RETURNED_ERROR), "HTTP 503"},
    {"package_html_with_200", package, html_with_200, failed_download, size_mismatch(kPackageSize, portal_page().size()),
     "wrong size"},
    {"package_redirect_nowhere", package, redirect_nowhere, failed_download, perform_error(CURLE_HTTP_RETURNED_ERROR),
     "HTTP 302"},
    {"package_redirect_loop", package, redirect_loop, failed_download, perform_error(CURLE_TOO_MANY_REDIRECTS),
     "too many redirects"},
    {"package_redirect_to_file", package, redirect_to_file, failed_download, perform_error(CURLE_UNSUPPORTED_PROTOCOL),
     kNotHttp},
    {"package_redirect_to_ftp", package, redirect_to_ftp, failed_download, perform_error(CURLE_UNSUPPORTED_PROTOCOL),
     kNotHttp},
    {"package_redirect_to_gopher", package, redirect_to_gopher, failed_download,
     perform_error(CURLE_UNSUPPORTED_PROTOCOL), kNotHttp},
    {"package_flipped_byte", package, flipped_byte, failed_download, sha256_mismatch(the_package(), with_flipped_byte(the_package())),
     "wrong checksum"},
    {"package_one_byte_short", package, one_byte_short, failed_download, size_mismatch(kPackageSize, kPackageSize - 1),
     "wrong size"},
    {"package_one_byte_long", package, one_byte_long, failed_download, size_exceeded(kPackageSize), "wrong size"},
    {"package_replaced_after_the_document", package, replaced_after_the_document, failed_download,
     sha256_mismatch(the_package(), next_release()), "wrong checksum"},

    // A document that promises nothing: the transfer alone must catch these.
    {"unpromised_package_cut_short", package, cut_short, failed_download, perform_error(CURLE_PARTIAL_FILE),
     "connection lost", Promise::plain},
    {"unpromised_package_headers_then_silence", package, headers_then_silence, failed_download,
     perform_error(CURLE_OPERATION_TIMEDOUT), "timed out", Promise::plain},
    {"unpromised_package_404", package, not_found, failed_download, perform_error(CURLE_HTTP_RETURNED_ERROR), "HTTP 404",
     Promise::plain},
    {"unpromised_package_redirect_nowhere", package, redirect_nowhere, failed_download,
     perform_error(CURLE_HTTP_RETURNED_ERROR), "HTTP 302", Promise::plain},
    {"unpromised_package_see_other_nowhere", package, see_other_nowhere, failed_download,
     perform_error(CURLE_HTTP_RETURNED_ERROR), "HTTP 303", Promise::plain},
    {"unpromised_package_choices_without_body", package, choices_without_body, failed_download,
     perform_error(CURLE_HTTP_RETURNED_ERROR), "HTTP 300", Promise::plain},
    {"unpromised_package_redirect_to_file", package, redirect_to_file, failed_download,
     perform_error(CURLE_UNSUPPORTED_PROTOCOL), kNotHttp, Promise::plain},
    {"unpromised_package_chunked", package, chunked, installed, "", "", Promise::plain},
};

class Faults : public FaultMatrix, public testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, EndWithOneClearLineAndNothingHalfDone)
{
    const FaultCase &c = GetParam();
    arrange(c);
    press();

    std::string line = c.line;
    if (size_t at = line.find("{location}"); at != std::string::npos)
        line.replace(at, 10, fault_location());
    Outcome want = expected(c.ending, line, c.bar, c.version);
    check(want);
    if (!c.label.empty()) {
        EXPECT_EQ(c.label, label_at_install);
    }
    if (c.ending == no_document || c.ending == unusable_document) {
        EXPECT_EQ(0, server->requests(kName)) << "no package is fetched without a usable document";
    }
}

INSTANTIATE_TEST_SUITE_P(Server, Faults, testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- local faults ----

TEST_F(FaultMatrix, UnwritableWorkingDirectory)
{
    // Not even root may create a file in sysfs.
    const Names before = files_in("/sys");
    {
        ScopedChdir in_sysfs("/sys");
        press();
    }
    check(expected(failed_download, "fopen fail.\n", "cannot save the package"));
    EXPECT_EQ(before, files_in("/sys"));
    EXPECT_EQ(0, server->requests(kName)) << "nothing is fetched that cannot be kept";
}

TEST_F(FaultMatrix, FullDisk)
{
    {
        FileSizeLimit full(4096);
        ASSERT_TRUE(full.set());
        press();
    }
    check(expected(failed_download, perform_error(CURLE_WRITE_ERROR), "cannot write to disk"));

    // Once there is room again, the same button installs.
    said.clear();
    press();
    check(expected(installed, ""));
}

TEST_F(FaultMatrix, PackageNameTakenByADirectory)
{
    fs::create_directory(work / kName);
    write_file(work / kName / "inside", "x");
    press();

    Outcome want = expected(failed_download, "fopen fail.\n", "cannot save the package");
    want.files.insert(kName);
    check(want);
    EXPECT_EQ(Names{"inside"}, files_in(work / kName));
    EXPECT_EQ(0, server->requests(kName));
}

TEST_F(FaultMatrix, MissingInstallScript)
{
    fs::remove(script);
    press();
    check(expected(script_missing, ""));
}

TEST_F(FaultMatrix, UnreadableInstallScript)
{
    // Root reads any file, but nobody reads a directory as a script.
    fs::remove(script);
    fs::create_directory(script);
    press();
    Outcome want = expected(script_missing, "");
    // Once a file is put there, pressing again can install.
    want.bar = "install script may not run: not a regular file";
    want.button_usable = true;
    check(want);
}

TEST_F(FaultMatrix, FailingInstallScript)
{
    write_file(script, std::string(kRecordingScript) + "exit 3\n");
    press();
    Outcome want = expected(installed, "upgrade_install.sh failed with exit status 3.\n");
    want.bar = "install failed";
    want.fraction = 0.0;
    want.label = newer_label("1.1", "a test release");
    // Only a successful install is a base: none is kept, nor its index.
    want.files.erase(".upgrade-base");
    want.files.erase(".upgrade-base.index");
    check(want);
    EXPECT_FALSE(bar_pulsing()) << "a failed install does not pulse";
}

}  // namespace
