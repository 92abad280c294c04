// An interrupted download continues where it stopped when the button is
// pressed again, and only while the package is the same.
#include "bytes.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/upgrade_globals.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "installation.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "transfer/transfer.h"
#include "updater_window.h"
#include "upgrade/upgrade_action.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The package server's side of one request, as this test scripts it.
struct Request {
    std::string path;
    long long range_from = -1;  // from "Range: bytes=N-"
    std::string if_range;
};

struct Reply {
    int status = 200;
    std::string headers;   // extra header lines, each ending in \r\n
    std::string body;      // what Content-Length announces
    long long cut_at = -1; // close the connection after this many body bytes
};

// A small HTTP/1.1 server on 127.0.0.1 that answers each request from a
// function and counts the body bytes it really sent.
class RangeServer {
public:
    explicit RangeServer(std::function<Reply(const Request &)> handler) : handler_(std::move(handler))
    {
        fd_ = bound_socket(0);
        listen(fd_, 8);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RangeServer()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        close(fd_);
    }

    // Connections are refused until come_up(). The port stays ours all the
    // while: a socket bound to it, not listening, takes the listener's place.
    void go_down()
    {
        int spare = bound_socket(port_);
        stop_ = true;
        thread_.join();
        close(fd_);
        fd_ = spare;
    }
    void come_up()
    {
        listen(fd_, 8);
        stop_ = false;
        thread_ = std::thread([this] { serve(); });
    }
    // Requests are read and never answered (the client gives up first).
    void set_silent(bool silent) { silent_ = silent; }

    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Of package replies only.
    long long body_bytes_sent() const { return sent_; }

private:
    static int bound_socket(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        return fd;
    }

    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                answer(client);
                close(client);
            }
        }
    }

    void answer(int client)
    {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1)
            head += c;
        Request req;
        req.path = head.substr(4, head.find(' ', 4) - 4);
        for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
            size_t end = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, end - at - 2);
            if (strncasecmp(line.c_str(), "Range: bytes=", 13) == 0)
                req.range_from = std::stoll(line.substr(13));
            if (strncasecmp(line.c_str(), "If-Range: ", 10) == 0)
                req.if_range = line.substr(10);
            at = end;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        if (silent_) {
            pollfd p{client, POLLIN, 0};
            poll(&p, 1, 10000);
            return;
        }
        Reply reply = handler_(req);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                          reply.headers + "\r\n";
        send(client, out.data(), out.size(), MSG_NOSIGNAL);
        size_t length = reply.cut_at >= 0 ? reply.cut_at : reply.body.size();
        ssize_t n = send(client, reply.body.data(), length, MSG_NOSIGNAL);
        if (n > 0 && req.path.rfind("/pkg/", 0) == 0)
            sent_ += n;
    }

    std::function<Reply(const Request &)> handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<long long> sent_{0};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};


// How the package server behaves in one case.
struct Behaviour {
    bool honours_range = true;
    std::string validator_header;  // e.g. "ETag: \"v1\"\r\n"
    std::string validator;         // what If-Range must carry to get a range
};

class Resume : public testing::Test {
protected:
    ScopedTempDir root{"resume"};
    fs::path inst = root / "inst";
    fs::path work = root / "work";
    std::unique_ptr<ScopedChdir> in_work;
    std::mutex mutex;
    std::string package = make_package(4 << 20, 1);
    long long cut = -1;  // bytes after which the next package reply is cut
    Behaviour behaviour{true, "ETag: \"v1\"\r\n", "\"v1\""};
    std::string document;
    RangeServer server{[this](const Request &req) { return reply_to(req); }};
    RangeServer packages{[this](const Request &req) { return reply_to(req); }};
    std::string said;

    void SetUp() override
    {
        fs::create_directories(inst);
        fs::create_directories(work);
        in_work = std::make_unique<ScopedChdir>(work);
        write_file(inst / "config.ini", "qmx_version\n1.0\nqmx_version_end\n");
        install_recording_script(inst);
        use_installation(inst, server.url("/version.json"));
        publish("1.1", package);
        upgrade_init(upgrade_cb);
        console_capture = &said;
    }
    void TearDown() override
    {
        console_capture = nullptr;
        close_updater_window();
    }

    void publish(const std::string &version, const std::string &bytes, bool with_sha256 = true)
    {
        std::lock_guard<std::mutex> lock(mutex);
        package = bytes;
        std::string hash = with_sha256 ? "\"sha256\": \"" + sha256_hex(bytes) + "\", " : "";
        document = "{\"lastest-version\": \"" + version + "\", \"url\": \"" +
                   packages.url("/pkg/tool.tar.gz") + "\", \"descriptor\": \"d\", " + hash +
                   "\"size\": " + std::to_string(bytes.size()) + "}";
    }
    // Where a kept download of the package URL lies, as the updater names it.
    fs::path kept(const std::string &extension) const
    {
        return work / (".upgrade-" + sha256_hex(packages.url("/pkg/tool.tar.gz")).substr(0, 16) + extension);
    }

    Reply reply_to(const Request &req)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (req.path == "/version.json")
            return {200, "", document, -1};
        Reply reply{200, behaviour.validator_header, package, cut};
        cut = -1;
        bool ranged = req.range_from >= 0 && behaviour.honours_range &&
                      (req.if_range.empty() || req.if_range == behaviour.validator) &&
                      req.range_from < static_cast<long long>(package.size());
        if (ranged) {
            reply.status = 206;
            reply.headers += "Content-Range: bytes " + std::to_string(req.range_from) + "-" +
                             std::to_string(package.size() - 1) + "/" + std::to_string(package.size()) + "\r\n";
            reply.body = package.substr(req.range_from);
        }
        return reply;
    }

    void press() { click_upgrade(); }

    // Presses once with the package reply cut at 60 %: the press fails and
    // keeps what arrived; returns the bytes sent so far.
    long long press_and_cut()
    {
        cut = package.size() * 6 / 10;
        press();
        EXPECT_NE(std::string::npos, said.find("downloadfile_from_url fail.\n")) << said;
        EXPECT_TRUE(gtk_widget_get_sensitive(upgrade_btn));
        EXPECT_FALSE(fs::exists(work / "tool.tar.gz"));
        return packages.body_bytes_sent();
    }

    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(work))
            // The base of the next upgrade and its index are kept on purpose.
            if (entry.path().filename() != "tool.tar.gz" && entry.path().filename() != ".upgrade-base" &&
                entry.path().filename() != ".upgrade-base.index")
                names.push_back(entry.path().filename().string());
        return names;
    }
    testing::AssertionResult installed_whole() const { return same_bytes(script_received(inst), package); }
};

TEST_F(Resume, RetryFetchesOnlyTheRest)
{
    long long first = press_and_cut();
    EXPECT_EQ(static_cast<long long>(package.size() * 6 / 10), first);
    EXPECT_EQ(2u, leftovers().size()) << "the part and its validator are kept";

    press();
    long long retry = packages.body_bytes_sent() - first;
    EXPECT_EQ(static_cast<long long>(package.size()) - first, retry) << said;
    Request last = packages.requests().back();
    EXPECT_EQ(first, last.range_from);
    EXPECT_EQ("\"v1\"", last.if_range);
    EXPECT_TRUE(installed_whole()) << "checked whole against size and sha256";
    EXPECT_TRUE(leftovers().empty());
}

// ---- what a failed press keeps for the next one ----

enum class Outage {
    none,
    refused,  // the package host is down when the button is pressed again
    silent,   // it takes the request and never answers
};

struct KeepCase {
    const char *name;
    std::string validator_header;  // the package server's, each line ending in \r\n
    std::string validator;         // what If-Range must carry for a range
    Outage outage;                 // a failed retry between the cut and the last press
    bool kept;                     // the part and its tag outlive the failures
};

void PrintTo(const KeepCase &c, std::ostream *os) { *os << c.name; }

const char kEtag[] = "ETag: \"v1\"\r\n";
const char kDate[] = "Tue, 15 Dec 2026 10:00:00 GMT";

const KeepCase kKeepCases[] = {
    {"strong_etag", kEtag, "\"v1\"", Outage::none, true},
    // Without an ETag the date serves.
    {"last_modified", std::string("Last-Modified: ") + kDate + "\r\n", kDate, Outage::none, true},
    {"etag_through_a_refused_retry", kEtag, "\"v1\"", Outage::refused, true},
    {"last_modified_through_a_refused_retry", std::string("Last-Modified: ") + kDate + "\r\n", kDate,
     Outage::refused, true},
    {"etag_through_a_silent_retry", kEtag, "\"v1\"", Outage::silent, true},
    {"weak_etag", "ETag: W/\"weak\"\r\n", "W/\"weak\"", Outage::none, false},
    {"no_validator", "", "", Outage::none, false},
    // Blank validators: an If-Range made of them would be dropped or match
    // anything, and a range would be spliced onto bytes of another package.
    {"empty_etag", "ETag:\r\n", "", Outage::none, false},
    {"white_space_etag", "ETag:  \t \r\n", "", Outage::none, false},
    {"empty_quoted_etag", "ETag: \"\"\r\n", "\"\"", Outage::none, false},
    {"empty_last_modified", "Last-Modified:\r\n", "", Outage::none, false},
    {"white_space_last_modified", "Last-Modified:   \r\n", "", Outage::none, false},
    // A blank ETag is as good as none: the date still serves.
    {"empty_etag_beside_a_date", std::string("ETag:\r\nLast-Modified: ") + kDate + "\r\n", kDate,
     Outage::none, true},
};

class KeepTable : public Resume, public testing::WithParamInterface<KeepCase> {
protected:
    settings_scope restore_settings;

    // Presses while the package host is out of reach: the press fails.
    void press_during(Outage outage)
    {
        settings.limits.package_stall_seconds = 1;
        if (outage == Outage::refused)
            packages.go_down();
        packages.set_silent(outage == Outage::silent);
        said.clear();
        press();
        packages.set_silent(false);
        if (outage == Outage::refused)
            packages.come_up();
        CURLcode code = outage == Outage::refused ? CURLE_COULDNT_CONNECT : CURLE_OPERATION_TIMEDOUT;
        EXPECT_NE(std::string::npos, said.find("perform error : " + std::to_string(code) + " ")) << said;
        EXPECT_NE(std::string::npos, said.find("downloadfile_from_url fail.\n")) << said;
    }
};

TEST_P(KeepTable, NextPressResumesOnlyWhatIsKept)
{
    const KeepCase &c = GetParam();
    behaviour = {true, c.validator_header, c.validator};
    long long first = press_and_cut();
    // Without a strong validator a part could not be resumed safely: it goes.
    ASSERT_EQ(c.kept ? 2u : 0u, leftovers().size()) << "after the cut";
    std::string part = read_file(kept(".part"));
    std::string tag = read_file(kept(".tag"));
    if (c.kept) {
        EXPECT_EQ(c.validator + "\n", tag);
    }

    if (c.outage != Outage::none) {
        press_during(c.outage);
        EXPECT_EQ(2u, leftovers().size()) << "a retry that reached nobody keeps what was kept";
        EXPECT_TRUE(part == read_file(kept(".part"))) << "the kept bytes are left as they were";
        EXPECT_EQ(tag, read_file(kept(".tag")));
    }

    said.clear();
    long long before = packages.body_bytes_sent();
    press();
    ASSERT_TRUE(installed_whole()) << said;
    Request last = packages.requests().back();
    if (c.kept) {
        EXPECT_EQ(first, last.range_from);
        EXPECT_EQ(c.validator, last.if_range);
        EXPECT_EQ(static_cast<long long>(package.size()) - first, packages.body_bytes_sent() - before);
    } else {
        EXPECT_EQ(-1, last.range_from) << "nothing to resume: the whole package is asked for";
        EXPECT_EQ(static_cast<long long>(package.size()), packages.body_bytes_sent() - before);
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Validators, KeepTable, testing::ValuesIn(kKeepCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Resume, ServerThatIgnoresRangesGetsAFreshDownload)
{
    behaviour.honours_range = false;
    long long first = press_and_cut();
    press();
    EXPECT_GE(packages.body_bytes_sent() - first, static_cast<long long>(package.size()));
    EXPECT_TRUE(installed_whole()) << said;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Resume, ChangedPackageStartsOver)
{
    long long first = press_and_cut();
    // A new release at the same URL, with a new validator.
    publish("1.2", make_package(3 << 20, 2));
    behaviour = {true, "ETag: \"v2\"\r\n", "\"v2\""};
    press();
    EXPECT_EQ(static_cast<long long>(package.size()), packages.body_bytes_sent() - first) << said;
    EXPECT_TRUE(installed_whole());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Resume, DamagedPartFailsTheCheckAndIsDropped)
{
    press_and_cut();
    for (const auto &entry : fs::directory_iterator(work)) {
        if (entry.path().extension() == ".part") {
            std::string bytes = read_file(entry.path());
            bytes[1000] ^= 0x40;
            write_file(entry.path(), bytes);
        }
    }
    said.clear();
    press();
    EXPECT_NE(std::string::npos, said.find("package sha256 mismatch")) << said;
    EXPECT_FALSE(fs::exists(inst / "received"));
    EXPECT_TRUE(leftovers().empty());
    press();
    EXPECT_TRUE(installed_whole()) << "the next press downloads afresh";
}

TEST_F(Resume, BarCountsTheWholePackage)
{
    long long first = press_and_cut();
    double smallest_fraction = 2;
    // Reports of the resumed transfer never show less than what was kept.
    guint watch = g_timeout_add(1, [](gpointer smallest) -> gboolean {
        double &fraction = *static_cast<double *>(smallest);
        if (progress_bar && std::string(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(progress_bar))) != "ready")
            fraction = std::min(fraction, gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progress_bar)));
        return G_SOURCE_CONTINUE;
    }, &smallest_fraction);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_bar), "ready");
    press();
    g_source_remove(watch);
    ASSERT_TRUE(installed_whole());
    ASSERT_LE(smallest_fraction, 1.0) << "no report of the resumed transfer was seen";
    EXPECT_GE(smallest_fraction, static_cast<double>(first) / package.size() - 0.01);
}

TEST_F(Resume, WithoutAHashNothingIsKeptOrResumed)
{
    publish("1.1", package, false);
    press_and_cut();
    EXPECT_TRUE(leftovers().empty()) << "the size alone cannot show that kept bytes are good";

    // Someone else's bytes where a kept download would be, under the
    // server's own validator: only the rest would be asked for and
    // spliced onto them.
    write_file(kept(".part"), std::string(package.size() / 2, 'E'));
    write_file(kept(".tag"), "\"v1\"\n");
    said.clear();
    press();
    EXPECT_TRUE(installed_whole()) << said;
    for (const Request &req : packages.requests())
        EXPECT_EQ(-1, req.range_from) << "no range is asked for";
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Resume, CompletedDownloadClearsOtherKeptDownloads)
{
    const fs::path victim = root / "victim";
    write_file(victim, "the user's own notes\n");
    write_file(work / ".upgrade-0123456789abcdef.part", "bytes of another package");
    write_file(work / ".upgrade-0123456789abcdef.tag", "\"other\"\n");
    fs::create_symlink(victim, work / ".upgrade-fedcba9876543210.part");
    ASSERT_EQ(0, mkfifo((work / ".upgrade-aaaaaaaaaaaaaaaa.tag").c_str(), 0600));
    fs::create_directory(work / ".upgrade-bbbbbbbbbbbbbbbb.part");
    write_file(work / ".upgrade-bbbbbbbbbbbbbbbb.part" / "inside", "x");
    write_file(work / ".upgrade-notes", "not a kept download");
    write_file(work / "notes.txt", "the user's");

    press();
    ASSERT_TRUE(installed_whole()) << said;
    std::vector<std::string> left = leftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{".upgrade-aaaaaaaaaaaaaaaa.tag", ".upgrade-bbbbbbbbbbbbbbbb.part",
                                        ".upgrade-notes", "notes.txt"}),
              left) << "only kept downloads (files and links) go";
    EXPECT_EQ("the user's own notes\n", read_file(victim)) << "a link goes, not what it points to";
    EXPECT_EQ("x", read_file(work / ".upgrade-bbbbbbbbbbbbbbbb.part" / "inside"));
}

}  // namespace
