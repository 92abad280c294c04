#include "bytes.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/upgrade_globals.h"
#include "console_lines.h"
#include "download/download.h"
#include "files/disk_reserve.h"
#include "gui/download_progress.h"
#include "gui/widgets.h"
#include "http_server.h"
#include "temp_dir.h"
#include "transfer/transfer.h"
#include "updater_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <climits>
#include <fstream>

namespace {

using namespace std::chrono_literals;

const char kName[] = "pkg.tar.gz";
const char kNoName[] = "have no find fille name.\n";
const char kFopenFail[] = "fopen fail.\n";

// A little over 3 MiB of bytes that never repeat with a short period, so a
// lost, doubled or reordered chunk shows.
const std::string &package()
{
    static const std::string bytes = make_package(3 * 1024 * 1024 + 4321);
    return bytes;
}

// Everything in the working directory, hidden files included.
Names files_here()
{
    return files_in(".");
}

testing::AssertionResult is_the_package(const std::string &got)
{
    return same_bytes(got, package());
}

// The part of the updater's window that the download works with: a bar
// showing "ready" in a toplevel whose "destroy" drops the widget handles.
// (This program links the download module without the application's window.)
void open_window()
{
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer) { forget_widgets(); }),
                     nullptr);
    progress_bar = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress_bar), TRUE);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_bar), "ready");
    gtk_container_add(GTK_CONTAINER(window), progress_bar);
    gtk_widget_show_all(window);
    window_opened();
}

// A fresh working directory, the window, a server that plays every part a
// package host can play, and short transfer limits.
class Download : public testing::Test {
protected:
    ScopedTempDir dir{"download-test"};
    ScopedChdir cwd{dir.path()};
    std::string said;
    settings_scope restore_settings;
    std::string tls_url;  // where "/to-tls" sends, once a test has an https server
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        serve();
        server.start();
        settings.limits.connect_seconds = 2;
        settings.limits.document_stall_seconds = 1;
        settings.limits.package_stall_seconds = 1;
        open_window();
        console_capture = &said;
    }
    void TearDown() override
    {
        console_capture = nullptr;
        if (progress_bar)
            gtk_widget_destroy(gtk_widget_get_toplevel(progress_bar));
    }

    void serve()
    {
        using test_http::Request, test_http::Response, test_http::DataSink;
        auto &http = server.http();
        http.Get("/pkg.tar.gz", [](const Request &, Response &res) {
            res.set_content(package(), "application/gzip");
        });
        http.Get("/redirect", [this](const Request &, Response &res) {
            res.set_redirect(server.url("/pkg.tar.gz"), 302);
        });
        http.Get("/redirect-missing", [this](const Request &, Response &res) {
            res.set_redirect(server.url("/missing"), 302);
        });
        http.Get("/to-file", [](const Request &, Response &res) {
            res.set_redirect("file:///etc/passwd", 302);
        });
        http.Get("/to-tls", [this](const Request &, Response &res) { res.set_redirect(tls_url, 302); });
        // 64 MiB with no length and no end in sight for a small disk.
        http.Get("/big", [](const Request &, Response &res) {
            res.set_chunked_content_provider("application/gzip", [](size_t offset, DataSink &sink) {
                static const std::string mib(1 << 20, 'x');
                sink.write(mib.data(), mib.size());
                if (offset + mib.size() >= (64u << 20))
                    sink.done();
                return true;
            });
        });
        http.Get("/loop", [](const Request &, Response &res) { res.set_redirect("/loop", 302); });
        // The package only for the query asked and no fragment, which no
        // server is meant to see.
        http.Get("/queried.tar.gz", [](const Request &req, Response &res) {
            if (req.target == "/queried.tar.gz?v=2")
                res.set_content(package(), "application/gzip");
            else
                res.status = 400;
        });
        http.Get("/missing", [](const Request &, Response &res) {
            res.status = 404;
            res.set_content("<html><body>Not Found</body></html>", "text/html");
        });
        http.Get("/broken", [](const Request &, Response &res) {
            res.status = 500;
            res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
        });
        http.Get("/chunked", [](const Request &, Response &res) {
            res.set_chunked_content_provider("application/gzip", [](size_t offset, DataSink &sink) {
                size_t n = std::min<size_t>(40000, package().size() - offset);
                sink.write(package().data() + offset, n);
                if (offset + n == package().size())
                    sink.done();
                return true;
            });
        });
        // Promises the whole package, sends half and hangs up.
        http.Get("/short", [](const Request &, Response &res) {
            res.set_content_provider(package().size(), "application/gzip",
                                     [](size_t offset, size_t, DataSink &sink) {
                if (offset >= package().size() / 2)
                    return false;
                sink.write(package().data() + offset, package().size() / 2);
                return true;
            });
        });
        // Promises the package, then sends nothing. (Bytes sent first would
        // keep libcurl's speed, an average over seconds, up for a while.)
        http.Get("/stall", [this](const Request &, Response &res) {
            res.set_content_provider(package().size(), "application/gzip",
                                     [this](size_t, size_t, DataSink &) {
                server.hold(10s);
                return false;
            });
        });
        // The package in small pieces with pauses between them.
        http.Get("/slow", [this](const Request &, Response &res) {
            res.set_content_provider(package().size(), "application/gzip",
                                     [this](size_t offset, size_t length, DataSink &sink) {
                if (offset > 0 && !server.hold(20ms))
                    return false;
                sink.write(package().data() + offset, std::min<size_t>(length, 16384));
                return true;
            });
        });
    }

    // "/path" on the test server, or a whole URL as it stands.
    std::string url(const std::string &where) const
    {
        return where.starts_with("/") ? server.url(where) : where;
    }
    static double bar_fraction() { return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progress_bar)); }
};

// ---- the package's file name ----

struct NameCase {
    const char *name;
    std::string url;
    int result;
    std::string file;  // name_out when the result is 0
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

const NameCase kNameCases[] = {
    {"package_url", "https://downloads.example.com/releases/5.7.4/tool-5.7.4.tar.gz", 0,
     "tool-5.7.4.tar.gz"},
    {"slash_in_query", "http://h/get?file=dir/pkg.tar.gz", 0, "pkg.tar.gz"},
    {"query_kept_as_typed", "http://h/pkg.tar.gz?v=2&x=%41", 0, "pkg.tar.gz?v=2&x=%41"},
    {"scheme_and_host", "http://127.0.0.1:8080", 0, "127.0.0.1:8080"},
    {"trailing_slash", "http://h/releases/", 0, ""},
    {"no_slash", "pkg.tar.gz", -1, ""},
    {"empty_url", "", -1, ""},
    {"longest_file_name", "http://h/" + std::string(255, 'a'), 0, std::string(255, 'a')},
    {"one_byte_too_long", "http://h/" + std::string(256, 'a'), -1, ""},
};

class NameTable : public testing::TestWithParam<NameCase> {};

TEST_P(NameTable, TakesTheTextAfterTheLastSlash)
{
    const NameCase &c = GetParam();
    std::string said;
    console_capture = &said;
    char name[package_name_size];
    strcpy(name, "untouched");
    int result = get_download_filename_from_url(c.url.c_str(), name);
    console_capture = nullptr;

    EXPECT_EQ(c.result, result);
    if (c.result == 0) {
        EXPECT_EQ(c.file, name);
        EXPECT_EQ("", said);
    } else {
        EXPECT_EQ(kNoName, said);
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, NameTable, testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the bar's text ----

struct TextCase {
    double now, total;
    const char *text;
};

TEST(ProgressText, WholePercentPaddedToTwoPlaces)
{
    const TextCase cases[] = {
        {5, 100, "download  5%"},
        {50, 100, "download 50%"},
        {100, 100, "download 100%"},
        {29, 100, "download 29%"},           // 29 / 100 * 100 would give 28
        {2, 3, "download 66%"},              // truncated, not rounded
        {1, 3 * 1024 * 1024, "download  0%"},
        {1, 0, "download"},                  // no length sent
        {4096, 0, "download"},
        {150, 100, "download 100%"},         // never more than all of it
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(c.text, progress_text(c.now, c.total)) << c.now << " of " << c.total;
}

// ---- the progress callback on the window ----

struct ReportCase {
    const char *name;
    double total, now;
    std::string text;
    std::optional<double> fraction;  // unchecked where the bar's fill has no meaning
    bool drains;                     // pending events handled
};

void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

const ReportCase kReports[] = {
    {"nothing_received_yet", 100, 0, "ready", 0.0, false},
    {"nothing_received_no_length", 0, 0, "ready", 0.0, false},
    {"five_percent", 100, 5, "download  5%", 0.05, true},
    {"half", 100, 50, "download 50%", 0.5, true},
    {"all", 100, 100, "download 100%", 1.0, true},
    {"no_length_sent", 0, 4096, "download", std::nullopt, true},
};

class ReportTable : public Download, public testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTable, ShowsProgressOnceDataArrives)
{
    const ReportCase &c = GetParam();
    bool drained = false;
    guint idle = g_idle_add([](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &drained);

    EXPECT_EQ(0, progress_callback(nullptr, c.total, c.now, 0, 0));
    EXPECT_EQ(c.text, bar_text());
    if (c.fraction) {
        EXPECT_DOUBLE_EQ(*c.fraction, bar_fraction());
    }
    EXPECT_TRUE(std::isfinite(bar_fraction()));
    EXPECT_EQ(c.drains, drained);
    if (!drained)
        g_source_remove(idle);
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportTable, testing::ValuesIn(kReports),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Download, ClosedWindowStopsTheTransferAndIsLeftAlone)
{
    gtk_widget_destroy(gtk_widget_get_toplevel(progress_bar));
    ASSERT_TRUE(window_closed());
    bool drained = false;
    guint idle = g_idle_add([](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &drained);

    EXPECT_NE(0, progress_callback(nullptr, 100, 50, 0, 0));
    EXPECT_NE(0, progress_callback(nullptr, 100, 0, 0, 0));
    EXPECT_FALSE(drained) << "no events are handled for a closed window";
    if (!drained)
        g_source_remove(idle);
}

// ---- downloads from a real server ----

struct FetchCase {
    const char *name;
    std::string where;  // see Download::url
    CURLcode code;      // CURLE_OK: stored as the package, nothing said
};

void PrintTo(const FetchCase &c, std::ostream *os) { *os << c.name; }

const FetchCase kFetches[] = {
    {"package", "/pkg.tar.gz", CURLE_OK},
    {"redirect_followed", "/redirect", CURLE_OK},
    {"chunked_without_length", "/chunked", CURLE_OK},
    {"redirect_to_file_url", "/to-file", CURLE_UNSUPPORTED_PROTOCOL},
    {"file_url", "file:///etc/passwd", CURLE_UNSUPPORTED_PROTOCOL},
    {"ftp_url", "ftp://127.0.0.1:9/pkg.tar.gz", CURLE_UNSUPPORTED_PROTOCOL},
    {"not_found", "/missing", CURLE_HTTP_RETURNED_ERROR},
    {"server_error", "/broken", CURLE_HTTP_RETURNED_ERROR},
    {"redirect_to_not_found", "/redirect-missing", CURLE_HTTP_RETURNED_ERROR},
    {"cut_short", "/short", CURLE_PARTIAL_FILE},
    {"redirect_loop", "/loop", CURLE_TOO_MANY_REDIRECTS},
    {"stalled", "/stall", CURLE_OPERATION_TIMEDOUT},
};

class FetchTable : public Download, public testing::WithParamInterface<FetchCase> {};

TEST_P(FetchTable, StoresOnlyAWholePackage)
{
    const FetchCase &c = GetParam();
    int result = downloadfile_from_url(url(c.where).c_str(), kName);

    if (c.code == CURLE_OK) {
        EXPECT_EQ(0, result);
        EXPECT_EQ("", said);
        EXPECT_EQ(Names{kName}, files_here());
        EXPECT_TRUE(is_the_package(read_file(kName)));
    } else {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(perform_error(c.code), said);
        EXPECT_EQ(Names{}, files_here()) << "neither the name nor a temporary file is left";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, FetchTable, testing::ValuesIn(kFetches),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Download, ProgressReachesTheBar)
{
    ASSERT_EQ(0, downloadfile_from_url(server.url("/pkg.tar.gz").c_str(), kName, nullptr, progress_callback));
    EXPECT_EQ("download 100%", bar_text());
    EXPECT_DOUBLE_EQ(1.0, bar_fraction());
}

// What a progress hook saw: its data pointer is one of these.
struct SeenProgress {
    double total = -1, now = -1;
    int calls = 0;
};

int record_progress(void *data, double total, double now, double, double)
{
    auto *seen = static_cast<SeenProgress *>(data);
    seen->total = total;
    seen->now = now;
    ++seen->calls;
    return 0;
}

TEST_F(Download, ProgressHookGetsItsCallersData)
{
    SeenProgress seen;
    ASSERT_EQ(0, downloadfile_from_url(server.url("/pkg.tar.gz").c_str(), kName, nullptr, record_progress, &seen));
    EXPECT_GT(seen.calls, 0);
    EXPECT_EQ(static_cast<double>(package().size()), seen.total);
    EXPECT_EQ(seen.total, seen.now);
}

TEST_F(Download, RepeatedDownloadsLeaveOneWholeCopy)
{
    write_file(kName, "an older package");
    const std::string where = server.url("/pkg.tar.gz");

    ASSERT_EQ(0, downloadfile_from_url(where.c_str(), kName));
    EXPECT_TRUE(is_the_package(read_file(kName))) << "replaced, not appended to";
    ASSERT_EQ(0, downloadfile_from_url(where.c_str(), kName));
    EXPECT_TRUE(is_the_package(read_file(kName))) << "one copy, not two back to back";

    for (const char *failing : {"/short", "/missing"}) {
        said.clear();
        EXPECT_EQ(-1, downloadfile_from_url(server.url(failing).c_str(), kName)) << failing;
        EXPECT_TRUE(is_the_package(read_file(kName))) << failing << " keeps the earlier package";
        EXPECT_EQ(Names{kName}, files_here()) << failing;
    }
}

TEST_F(Download, SendsTheQueryButNeverTheFragment)
{
    EXPECT_EQ(0, downloadfile_from_url(server.url("/queried.tar.gz?v=2#top").c_str(), kName)) << said;
    EXPECT_TRUE(is_the_package(read_file(kName)));
}

TEST_F(Download, NameThatCannotBeAFileDownloadsNothing)
{
    std::filesystem::create_directory("sub");
    // The last is a path into a directory where not even root may create a
    // file: an unwritable working directory for the temporary file.
    for (const char *name : {".", "..", "", "sub", "/proc/pkg.tar.gz"}) {
        said.clear();
        EXPECT_EQ(-1, downloadfile_from_url(server.url("/pkg.tar.gz").c_str(), name)) << name;
        EXPECT_EQ(kFopenFail, said) << name;
        EXPECT_EQ(Names{"sub"}, files_here()) << name;
        EXPECT_TRUE(std::filesystem::is_empty("sub")) << name;
    }
    EXPECT_EQ(0, server.requests());
    EXPECT_EQ("ready", bar_text());
}

TEST_F(Download, WindowClosedMidDownloadAbandonsIt)
{
    guint timer = g_timeout_add(100, [](gpointer) -> gboolean {
        gtk_widget_destroy(gtk_widget_get_toplevel(progress_bar));
        return G_SOURCE_REMOVE;
    }, nullptr);

    EXPECT_EQ(-1, downloadfile_from_url(server.url("/slow").c_str(), kName, nullptr, progress_callback));
    if (!window_closed())
        g_source_remove(timer);
    EXPECT_TRUE(window_closed()) << "the close was handled during the transfer";
    EXPECT_EQ(perform_error(CURLE_ABORTED_BY_CALLBACK), said);
    EXPECT_EQ(Names{}, files_here());
    EXPECT_EQ(nullptr, progress_bar);
}

}  // namespace

namespace {

// ---- what the transfer may not do ----

TEST_F(Download, PackageOfNoSizeStopsAboveTheDiskReserve)
{
    struct statvfs fs;
    ASSERT_EQ(0, statvfs(".", &fs));
    long long free = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    // A disk with 4 MiB to spare, for a body of 64 MiB that names no size.
    settings.disk_reserve = {free - (4 << 20), 0, 100, LLONG_MAX};

    EXPECT_EQ(-1, downloadfile_from_url(server.url("/big").c_str(), kName));
    EXPECT_EQ("package download stopped: the disk would drop below its reserve of " +
                  std::to_string(settings.disk_reserve.floor_bytes >> 20) + " MiB.\n",
              said);
    EXPECT_EQ(Names{}, files_here()) << "the partial file is removed";
}

// A differential download that stopped short leaves its part; a whole
// download that needs the room takes it back, whether it knows the
// package's size before it starts or meets the reserve on the way.
TEST_F(Download, AKeptDifferentialPartMakesRoomForTheWholePackage)
{
    struct {
        const char *name;
        std::string where;
        long long promised;
    } cases[] = {
        {"size_promised", "/pkg.tar.gz", static_cast<long long>(package().size())},
        {"no_size", "/chunked", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kName);
        said.clear();
        {
            // Written through to the disk, so that the free space shows it.
            std::ofstream part(".upgrade-differential.part", std::ios::binary);
            part << std::string(32 << 20, 'd');
        }
        sync();
        struct statvfs disk;
        ASSERT_EQ(0, statvfs(".", &disk));
        long long free = static_cast<long long>(disk.f_bavail) * static_cast<long long>(disk.f_frsize);
        // 1 MiB to spare beside the part: not enough for the package.
        settings.disk_reserve = {free - (1 << 20), 0, 100, LLONG_MAX};
        package_facts facts{"", c.promised, ""};

        EXPECT_EQ(0, downloadfile_from_url(url(c.where).c_str(), kName, &facts)) << said;
        EXPECT_EQ("", said);
        EXPECT_TRUE(is_the_package(read_file(kName)));
        EXPECT_EQ(Names{kName}, files_here()) << "the part is gone";
    }
}

// With no room even so, a package of promised size is not begun.
TEST_F(Download, APromisedPackageWithoutRoomIsNotBegun)
{
    struct statvfs disk;
    ASSERT_EQ(0, statvfs(".", &disk));
    settings.disk_reserve = {1LL << 50, 0, 100, LLONG_MAX};
    const long long reserve =
        reserve_for(static_cast<long long>(disk.f_blocks) * static_cast<long long>(disk.f_frsize), settings.disk_reserve);
    package_facts facts{"", static_cast<long long>(package().size()), ""};
    const int before = server.requests();

    EXPECT_EQ(-1, downloadfile_from_url(url("/pkg.tar.gz").c_str(), kName, &facts));
    EXPECT_EQ("package download stopped: the disk would drop below its reserve of " +
                  std::to_string(reserve >> 20) + " MiB.\n",
              said);
    EXPECT_EQ(before, server.requests()) << "nothing was asked of the server";
    EXPECT_EQ(Names{}, files_here());
}

// The reserve: neither a small file system nor a large one is held to a
// share it cannot spare.
TEST(DiskReserve, FitsSmallAndLargeFileSystems)
{
    constexpr long long MiB = 1LL << 20, GiB = 1LL << 30;
    struct {
        const char *name;
        long long size;
        long long reserve;
    } cases[] = {
        {"a_10_MiB_file_system_keeps_a_tenth", 10 * MiB, 10 * MiB / 100 * 10},
        {"a_100_MiB_file_system_keeps_a_tenth", 100 * MiB, 100 * MiB / 100 * 10},
        {"at_640_MiB_a_tenth_is_the_floor", 640 * MiB, 640 * MiB / 100 * 10},
        {"a_4_GiB_file_system_keeps_the_floor", 4 * GiB, 64 * MiB},
        {"a_10_GiB_file_system_keeps_1_percent", 10 * GiB, 10 * GiB / 100},
        {"a_2_TB_disk_keeps_1_GiB", 2000000000000LL, GiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reserve, reserve_for(c.size, settings.disk_reserve));
    }
    // A small disk: 62 MiB free on 100 MiB leaves room for a
    // small package.
    EXPECT_LT(reserve_for(100 * MiB, settings.disk_reserve), 62 * MiB - 181);
}

struct TlsCase {
    const char *name;
    bool from_tls;      // the package URL is the https server's
    std::string where;  // the path asked for
    CURLcode code;
};

void PrintTo(const TlsCase &c, std::ostream *os) { *os << c.name; }

// An https package: a redirect may lead to https, never down to plain http.
class TlsDownload : public Download, public testing::WithParamInterface<TlsCase> {
protected:
    ScopedTempDir certs{"tls"};
    std::string cert, key;
    std::unique_ptr<TestServer> tls;

    void SetUp() override
    {
        Download::SetUp();
        ASSERT_TRUE(make_self_signed_certificate(certs.str(), &cert, &key));
        tls = std::make_unique<TestServer>(cert, key);
        tls->http().Get("/pkg.tar.gz", [](const test_http::Request &, test_http::Response &res) {
            res.set_content(package(), "application/gzip");
        });
        tls->http().Get("/to-http", [this](const test_http::Request &, test_http::Response &res) {
            res.set_redirect(server.url("/pkg.tar.gz"), 302);
        });
        tls->http().Get("/to-https", [this](const test_http::Request &, test_http::Response &res) {
            res.set_redirect(tls->url("/pkg.tar.gz"), 302);
        });
        tls->start();
        tls_url = tls->url("/pkg.tar.gz");
        settings.package_ca_file = cert;
        // These cases are about where a redirect may lead, not about stalls:
        // a TLS handshake under a sanitizer can outlast the fixture's 1 s.
        settings.limits.connect_seconds = 10;
        settings.limits.package_stall_seconds = 10;
    }
};

const TlsCase kTlsCases[] = {
    {"https_package", true, "/pkg.tar.gz", CURLE_OK},
    {"https_to_https", true, "/to-https", CURLE_OK},
    {"http_to_https", false, "/to-tls", CURLE_OK},
    {"https_to_http", true, "/to-http", CURLE_UNSUPPORTED_PROTOCOL},
};

TEST_P(TlsDownload, NeverFollowedDownToHttp)
{
    const TlsCase &c = GetParam();
    std::string where = c.from_tls ? tls->url(c.where) : server.url(c.where);
    int result = downloadfile_from_url(where.c_str(), kName);

    if (c.code == CURLE_OK) {
        EXPECT_EQ(0, result) << said;
        EXPECT_TRUE(is_the_package(read_file(kName)));
    } else {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(perform_error(c.code), said);
        EXPECT_EQ(Names{}, files_here());
        EXPECT_EQ(0, server.requests()) << "the plain http server is never asked";
    }
}

INSTANTIATE_TEST_SUITE_P(Redirects, TlsDownload, testing::ValuesIn(kTlsCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
