// What every transfer shares, seen from a real server on 127.0.0.1: the
// name each request gives, the rules of a package's transfers wherever
// they are used, and the stall limit as documented.
#include "bytes.h"
#include "check/version_fetch.h"
#include "chunks.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/upgrade_globals.h"
#include "delta/chunk_index_fetch.h"
#include "delta/range_fetch.h"
#include "download/download.h"
#include "fault_server.h"
#include "http_server.h"
#include "temp_dir.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string kPackage = make_package(300000, 5);
const std::string kIndex = index_text(kPackage);
const char kDocument[] = R"({"lastest-version": "1.1", "url": "http://h/p.tar", "descriptor": "d"})";

// The index that a version document would name at url.
package_facts index_facts(const std::string &url)
{
    package_facts facts{"", -1, ""};
    snprintf(facts.index_url, sizeof facts.index_url, "%s", url.c_str());
    facts.index_size = static_cast<long long>(kIndex.size());
    snprintf(facts.index_sha256, sizeof facts.index_sha256, "%s", sha256_hex(kIndex).c_str());
    return facts;
}

// The first 1000 bytes of the package through the range fetch; the reason
// it failed, or "" when they came.
std::string fetch_front(const std::string &url)
{
    std::string got;
    fetch_result r = fetch_ranges(
        url.c_str(), {{0, 1000}}, kPackage.size(),
        [&got](size_t, uint64_t, const char *data, size_t size) {
            got.append(data, size);
            return true;
        },
        nullptr, nullptr);
    if (r.status != fetch_status::done)
        return r.reason;
    return got == kPackage.substr(0, 1000) ? "" : "other bytes came";
}

std::string fetch_index(const std::string &url)
{
    std::string why;
    return fetch_chunk_index(index_facts(url), &why) ? "" : why;
}

class Transfers : public testing::Test {
protected:
    ScopedTempDir dir{"transfer-test"};
    ScopedChdir cwd{dir.path()};
    std::string said;
    settings_scope restore_settings;

    void SetUp() override { console_capture = &said; }
    void TearDown() override { console_capture = nullptr; }
};

// A server that remembers what each request called itself.
class NamingServer {
public:
    TestServer server;

    NamingServer()
    {
        auto record = [this](const test_http::Request &req) {
            std::lock_guard<std::mutex> lock(mutex_);
            agents_[req.path].push_back(req.get_header_value("User-Agent"));
        };
        server.http().Get("/version.json", [record](const test_http::Request &req, test_http::Response &res) {
            record(req);
            res.set_content(kDocument, "application/json");
        });
        // The package whole, or the range asked for (httplib answers 206).
        server.http().Get("/pkg.tar", [record](const test_http::Request &req, test_http::Response &res) {
            record(req);
            res.set_content(kPackage, "application/x-tar");
        });
        server.http().Get("/pkg.tar.index", [record](const test_http::Request &req, test_http::Response &res) {
            record(req);
            res.set_content(kIndex, "text/plain");
        });
        server.start();
    }

    std::vector<std::string> agents(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return agents_[path];
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> agents_;
};

TEST_F(Transfers, EveryRequestNamesTheUpdaterAndItsVersion)
{
    const std::string expected = std::string("upgrade/") + UPGRADE_VERSION;
    EXPECT_STREQ(expected.c_str(), user_agent());
    NamingServer names;

    EXPECT_TRUE(get_version_jsonstr_from_url(names.server.url("/version.json").c_str())) << said;
    EXPECT_EQ(0, downloadfile_from_url(names.server.url("/pkg.tar").c_str(), "pkg.tar")) << said;
    EXPECT_EQ("", fetch_front(names.server.url("/pkg.tar")));
    EXPECT_EQ("", fetch_index(names.server.url("/pkg.tar.index")));

    EXPECT_EQ(std::vector<std::string>{expected}, names.agents("/version.json")) << "the version document";
    EXPECT_EQ((std::vector<std::string>{expected, expected}), names.agents("/pkg.tar"))
        << "the whole package, then a range of it";
    EXPECT_EQ(std::vector<std::string>{expected}, names.agents("/pkg.tar.index")) << "the chunk index";
}

// A redirect that names no place to go ends the transfer with its own page:
// even when that page holds the very bytes named, it is no index.
TEST_F(Transfers, AnswerThatIsNoSuccessIsNoIndex)
{
    TestServer server;
    server.http().Get("/moved", [](const test_http::Request &, test_http::Response &res) {
        res.status = 302;
        res.set_content(kIndex, "text/plain");
    });
    server.start();
    EXPECT_EQ("the index was answered with status 302", fetch_index(server.url("/moved")));
}

struct RedirectCase {
    const char *name;
    std::string (*fetch)(const std::string &url);
    const char *where;   // on the https server
    std::string reason;  // why the fetch fails; "" when it succeeds
};

void PrintTo(const RedirectCase &c, std::ostream *os) { *os << c.name; }

const RedirectCase kRedirects[] = {
    {"range_https_to_https", fetch_front, "/to-https-package", ""},
    {"range_https_to_http", fetch_front, "/to-http-package", "perform error : 1 Unsupported protocol"},
    {"index_https_to_https", fetch_index, "/to-https-index", ""},
    {"index_https_to_http", fetch_index, "/to-http-index", "the index could not be fetched (1 Unsupported protocol)"},
};

// The pieces and the index of an https package come over https only: a
// redirect may not take them down to plain http.
class TlsRedirect : public Transfers, public testing::WithParamInterface<RedirectCase> {
protected:
    ScopedTempDir certs{"tls"};
    std::string cert, key;
    std::unique_ptr<TestServer> tls;
    NamingServer plain;

    void SetUp() override
    {
        Transfers::SetUp();
        ASSERT_TRUE(make_self_signed_certificate(certs.str(), &cert, &key));
        tls = std::make_unique<TestServer>(cert, key);
        auto &http = tls->http();
        http.Get("/pkg.tar", [](const test_http::Request &, test_http::Response &res) {
            res.set_content(kPackage, "application/x-tar");
        });
        http.Get("/pkg.tar.index", [](const test_http::Request &, test_http::Response &res) {
            res.set_content(kIndex, "text/plain");
        });
        for (const char *what : {"package", "index"}) {
            const std::string path = std::string("/pkg.tar") + (strcmp(what, "index") == 0 ? ".index" : "");
            http.Get(std::string("/to-http-") + what, [this, path](const test_http::Request &, test_http::Response &res) {
                res.set_redirect(plain.server.url(path), 302);
            });
            http.Get(std::string("/to-https-") + what, [this, path](const test_http::Request &, test_http::Response &res) {
                res.set_redirect(tls->url(path), 302);
            });
        }
        tls->start();
        settings.package_ca_file = cert;
    }
};

TEST_P(TlsRedirect, NeverFollowedDownToHttp)
{
    const RedirectCase &c = GetParam();
    EXPECT_EQ(c.reason, c.fetch(tls->url(c.where)));
    EXPECT_EQ(0, plain.server.requests()) << "the plain http server is never asked";
}

INSTANTIATE_TEST_SUITE_P(Redirects, TlsRedirect, testing::ValuesIn(kRedirects),
                         [](const auto &info) { return std::string(info.param.name); });

// The stall limit, shortened for the test.
constexpr long kStall = 3;

std::string head_of(size_t length)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Half the package at once, then nothing.
Reply package_stops()
{
    Reply reply;
    reply.pieces.push_back({head_of(kPackage.size()) + kPackage.substr(0, kPackage.size() / 2)});
    reply.hold = true;
    return reply;
}

// Half the package at once, then a byte every 2.5 s: under 1 byte/s, but
// never silent for the whole limit.
Reply package_trickles()
{
    Reply reply = package_stops();
    reply.repeat = {"x", 2500ms};
    return reply;
}

// Half the document at once, then nothing.
Reply document_stops()
{
    const std::string document = kDocument;
    Reply reply;
    reply.pieces.push_back({head_of(document.size()) + document.substr(0, document.size() / 2)});
    reply.hold = true;
    return reply;
}

bool fetch_package(const std::string &url) { return downloadfile_from_url(url.c_str(), "pkg.tar") == 0; }
bool fetch_document(const std::string &url) { return get_version_jsonstr_from_url(url.c_str()).has_value(); }

struct StallCase {
    const char *name;
    Reply (*reply)();
    bool (*fetch)(const std::string &url);
    const char *line;  // what the updater says
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

const StallCase kStalls[] = {
    {"package_stops_mid_body", package_stops, fetch_package, "perform error : 28 Timeout was reached\n"},
    {"package_trickles_mid_body", package_trickles, fetch_package, "perform error : 28 Timeout was reached\n"},
    {"document_stops_mid_body", document_stops, fetch_document,
     "get version json perform error : 28 Timeout was reached\n"},
};

class Stall : public Transfers, public testing::WithParamInterface<StallCase> {};

// A transfer under 1 byte/s ends once the limit has passed, and no later
// window is added on top of it (libcurl's own check would wait for its
// average over the last seconds to fall first).
TEST_P(Stall, EndsWithinTheLimit)
{
    const StallCase &c = GetParam();
    settings.limits.package_stall_seconds = settings.limits.document_stall_seconds = kStall;
    settings.limits.document_seconds = 10 * kStall;
    FaultServer server([&c](const std::string &) { return c.reply(); });

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.fetch(server.url("/slow")));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(c.line, said);
    EXPECT_GE(took, std::chrono::seconds(kStall)) << "never before the limit";
    EXPECT_LT(took, std::chrono::seconds(2 * kStall)) << "the limit and a little slack, no more";
}

INSTANTIATE_TEST_SUITE_P(Servers, Stall, testing::ValuesIn(kStalls),
                         [](const auto &info) { return std::string(info.param.name); });

// A transfer's bytes by the milliseconds since it began, and the moment
// from which it runs under 1 byte/s (-1: never).
struct Flow {
    const char *name;
    long long (*bytes)(long long ms);
    long long slow_from_ms;
};

const Flow kFlows[] = {
    {"stops_after_a_second", [](long long ms) { return std::min(ms, 1000LL) * 10; }, 1000},
    {"trickles_at_half_a_byte_a_second", [](long long ms) { return ms / 2000; }, 0},
    {"steady_at_two_bytes_a_second", [](long long ms) { return ms / 500; }, -1},
};

// The watch is asked as often as its caller likes: the range fetch asks
// every 100 ms, a busy transfer every millisecond, an idle libcurl once a
// second. Whatever the rate, a stall ends within the limit, a sample's
// spacing and two looks, and a transfer at over 1 byte/s never does.
TEST(StallWatch, FiresAtAnyRateOfAsking)
{
    settings_scope restore_settings;
    settings.limits.package_stall_seconds = kStall;
    const long long limit_ms = kStall * 1000, spacing_ms = 250;
    for (long long every_ms : {1LL, 100LL, 250LL, 1000LL}) {
        for (const Flow &flow : kFlows) {
            SCOPED_TRACE(std::string(flow.name) + ", asked every " + std::to_string(every_ms) + " ms");
            const stall_watch::clock::time_point start{};
            stall_watch watch(transfer_kind::package, start);
            long long fired_ms = -1;
            for (long long ms = every_ms; ms <= 10 * limit_ms && fired_ms < 0; ms += every_ms) {
                if (watch.stalled(flow.bytes(ms), start + std::chrono::milliseconds(ms)))
                    fired_ms = ms;
            }
            if (flow.slow_from_ms < 0) {
                EXPECT_EQ(-1, fired_ms);
                continue;
            }
            EXPECT_TRUE(watch.fired());
            EXPECT_GE(fired_ms, flow.slow_from_ms + limit_ms - 1) << "never before the limit";
            EXPECT_LE(fired_ms, flow.slow_from_ms + limit_ms + spacing_ms + 2 * every_ms);
        }
    }
}

}  // namespace
