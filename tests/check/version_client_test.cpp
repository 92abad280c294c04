/*
 * Checks two steps: turning the JSON text of a version document into three fixed-size fields, and
 * downloading that text. The parsing half runs a table of documents against buffers that already
 * hold old values and compares the return value, the fields and the console text. The fetching
 * half calls get_version_jsonstr_from_url, mostly against a server on this machine whose handlers
 * stall, redirect, fail or send too much. Both halves read the console through the global
 * console_capture, which is pointed at a string of the test and must be null again before that
 * string is destroyed.
 */
#include "check/version_document.h"
#include "check/version_fetch.h"
#include "common/console.h"
#include "common/settings.h"
#include "console_lines.h"
#include "http_server.h"
#include "loopback.h"
#include "temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// parse_upgrade_json

// The three fields as a previous document left them.
struct Fields {
    std::string version, url, descriptor;
};
// The fixture writes these texts into the output buffers before each parse, and a case that
// expects a refusal names them again as its result, so a field written too early shows up as a
// mismatch.
const Fields kOld{"OLD-VER", "http://old.example/pkg/old.run", "old description"};

// Pastes the values into the JSON text without escaping them. A case can therefore pass JSON
// escapes or raw non-UTF-8 bytes, but a bare quote inside a value would end the string early and
// break the document.
std::string doc(const std::string &version, const std::string &url,
                const std::string &descriptor)
{
    return R"({"lastest-version": ")" + version + R"(", "url": ")" + url +
           R"(", "descriptor": ")" + descriptor + R"("})";
}

// The same document as text and as the fields expected from it, so the two change together. They
// must stay above the table that copies them: objects at namespace scope in one source file are
// initialised in the order of their definitions, and a table placed higher would copy strings not
// yet constructed.
const std::string kGood = doc("5.7.4", "http://h/pkg/upgrade-5.7.4.run", "bug fixes");
const Fields kGoodFields{"5.7.4", "http://h/pkg/upgrade-5.7.4.run", "bug fixes"};

struct ParseCase {
    const char *name;
    std::string text;
    // 0 when the document is taken, -1 when it is refused.
    int result;
    Fields fields;  // afterwards; kOld where the document is refused
    // The exact console text. It is empty for each accepted document, even where the descriptor
    // had to be cut.
    std::string said;
};

// googletest finds this by argument-dependent lookup and prints the case name in its messages.
// Without it a failure would dump the bytes of the struct.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kNotJson = "cJSON_Parse fail.\n";
const std::string kNotObject = "version json is not an object.\n";
std::string no_string(const char *name)
{
    // Also expected when the member is present with another type: the number 5.74 as version and
    // null as descriptor get the same line as a missing member.
    return std::string("version json has no string \"") + name + "\".\n";
}

const std::string kUrl511 = "http://h/" + std::string(502, 'u');
// The descriptor has room for 255 bytes and a NUL. A two-byte character after these 254 would end
// at byte 256, so it is left out whole and 254 bytes remain.
const std::string k254 = std::string(254, 'a');

// Names match without regard to case, the first match in document order wins, and nested objects
// are not searched. Text after the first complete JSON value is ignored, so "404 Not Found" reads
// as the number 404 and is refused for not being an object, not as bad JSON. The object cut to 40
// bytes ends inside the url value, so it does not parse at all.
const ParseCase kParseCases[] = {
    {"good_document", kGood, 0, kGoodFields, ""},
    {"names_in_capitals",
     R"({"LASTEST-VERSION": "5.7.4", "URL": "http://h/pkg/upgrade-5.7.4.run",
         "Descriptor": "bug fixes"})",
     0, kGoodFields, ""},
    {"misspelled_name_is_missing",
     R"({"latest-version": "5.7.4", "url": "http://h/p.run", "descriptor": "d"})", -1, kOld,
     no_string("lastest-version")},
    {"first_match_wins",
     R"({"lastest-version": "5.7.4", "url": "http://first/a.run", "URL": "http://second/b.run",
         "descriptor": "d", "lastest-version": "9.9"})",
     0, {"5.7.4", "http://first/a.run", "d"}, ""},
    {"other_members_ignored",
     R"({"name": "qmx", "size": 1234, "extra": {"url": "http://nested/x.run"},
         "lastest-version": "5.7.4", "url": "http://h/pkg/upgrade-5.7.4.run",
         "tags": [1, 2], "descriptor": "bug fixes"})",
     0, kGoodFields, ""},
    {"member_order_free",
     R"({"descriptor": "bug fixes", "url": "http://h/pkg/upgrade-5.7.4.run",
         "lastest-version": "5.7.4"})",
     0, kGoodFields, ""},
    {"escapes_decoded", doc("5.7.4", R"(http:\/\/h\/p.run)", R"(caf\u00e9 \"new\")"), 0,
     {"5.7.4", "http://h/p.run", "caf\xc3\xa9 \"new\""}, ""},
    {"second_object_after_ignored", kGood + doc("9.9", "http://x/y.run", "other"), 0,
     kGoodFields, ""},
    {"stray_line_after_ignored", kGood + "\n<!-- served by cache -->\n", 0, kGoodFields, ""},
    {"leading_whitespace", " \r\n\t " + kGood, 0, kGoodFields, ""},
    {"html_page", "<html><body><h1>404 Not Found</h1></body></html>", -1, kOld, kNotJson},
    {"empty_text", "", -1, kOld, kNotJson},
    {"truncated_object", kGood.substr(0, 40), -1, kOld, kNotJson},
    {"deeply_nested", std::string(100000, '['), -1, kOld, kNotJson},
    {"number_then_text", "404 Not Found", -1, kOld, kNotObject},
    {"true", "true", -1, kOld, kNotObject},
    {"null", "null", -1, kOld, kNotObject},
    {"array_of_document", "[" + kGood + "]", -1, kOld, kNotObject},
    {"string", R"("5.7.4")", -1, kOld, kNotObject},
    // The members that are fine must not be copied either.
    {"url_missing", R"({"lastest-version": "5.7.4", "descriptor": "d"})", -1, kOld,
     no_string("url")},
    {"descriptor_missing", R"({"lastest-version": "5.7.4", "url": "http://h/p.run"})", -1, kOld,
     no_string("descriptor")},
    {"version_is_number",
     R"({"lastest-version": 5.74, "url": "http://h/p.run", "descriptor": "d"})", -1, kOld,
     no_string("lastest-version")},
    {"descriptor_is_null",
     R"({"lastest-version": "5.7.4", "url": "http://h/p.run", "descriptor": null})", -1, kOld,
     no_string("descriptor")},
    {"version_of_15_fits", doc("123456789012345", "http://h/p.run", "d"), 0,
     {"123456789012345", "http://h/p.run", "d"}, ""},
    {"version_of_16_refused", doc("1234567890123456", "http://h/p.run", "d"), -1, kOld,
     "version json \"lastest-version\" is longer than 15 bytes.\n"},
    {"url_of_511_fits", doc("5.7.4", kUrl511, "d"), 0, {"5.7.4", kUrl511, "d"}, ""},
    {"url_of_512_refused", doc("5.7.4", kUrl511 + "u", "d"), -1, kOld,
     "version json \"url\" is longer than 511 bytes.\n"},
    {"descriptor_of_300_cut", doc("5.7.4", "http://h/p.run", std::string(300, 'd')), 0,
     {"5.7.4", "http://h/p.run", std::string(255, 'd')}, ""},
    // Multi-byte characters around the last byte of the field.
    {"two_byte_char_straddles", doc("5.7.4", "http://h/p.run", k254 + "\xc3\xa9 more"), 0,
     {"5.7.4", "http://h/p.run", k254}, ""},
    {"three_byte_char_straddles",
     doc("5.7.4", "http://h/p.run", std::string(253, 'a') + "\xe2\x82\xac more"), 0,
     {"5.7.4", "http://h/p.run", std::string(253, 'a')}, ""},
    {"four_byte_char_straddles",
     doc("5.7.4", "http://h/p.run", std::string(253, 'a') + "\xf0\x9f\x98\x80"), 0,
     {"5.7.4", "http://h/p.run", std::string(253, 'a')}, ""},
    {"char_ending_at_last_byte_kept",
     doc("5.7.4", "http://h/p.run", std::string(253, 'a') + "\xc3\xa9" + "zz"), 0,
     {"5.7.4", "http://h/p.run", std::string(253, 'a') + "\xc3\xa9"}, ""},
    {"non_utf8_bytes_copied", doc("5.7.\xff", "http://h/\x80.run", "caf\xe9 \xc3\x28"), 0,
     {"5.7.\xff", "http://h/\x80.run", "caf\xe9 \xc3\x28"}, ""},
};

class ParseUpgradeJson : public testing::TestWithParam<ParseCase> {
protected:
    std::string said;
    // The array sizes go with the limits in the table: 15, 511 and 255 bytes of text, each with
    // one byte more for the NUL.
    char version[16];
    char url[512];
    char descriptor[256];

    void SetUp() override
    {
        console_capture = &said;
        // Bytes past each old text are marked, so that any write shows.
        memset(version, '#', sizeof version);
        memset(url, '#', sizeof url);
        memset(descriptor, '#', sizeof descriptor);
        strcpy(version, kOld.version.c_str());
        strcpy(url, kOld.url.c_str());
        strcpy(descriptor, kOld.descriptor.c_str());
    }
    // The capture string is a member of the fixture, so the global pointer would dangle once the
    // fixture is destroyed.
    void TearDown() override { console_capture = nullptr; }
};

TEST_P(ParseUpgradeJson, FillsAllThreeFieldsOrNone)
{
    const ParseCase &c = GetParam();
    // Whole arrays are copied, not just the strings, so that a refusal that wrote behind the old
    // NUL is noticed too.
    char old_version[16], old_url[512], old_descriptor[256];
    memcpy(old_version, version, sizeof version);
    memcpy(old_url, url, sizeof url);
    memcpy(old_descriptor, descriptor, sizeof descriptor);

    package_facts facts{};
    // The empty rules ask for neither a signature nor a bound URL: the good document has neither
    // and is accepted.
    EXPECT_EQ(c.result, parse_upgrade_json(c.text.c_str(), version, url, descriptor, facts, {}));
    EXPECT_EQ(c.said, said);
    EXPECT_EQ(c.fields.version, version);
    EXPECT_EQ(c.fields.url, url);
    EXPECT_EQ(c.fields.descriptor, descriptor);
    // The string comparisons above stop at the first NUL. For a refusal the complete arrays must
    // match, including the '#' filler.
    if (c.result != 0) {
        EXPECT_EQ(0, memcmp(old_version, version, sizeof version));
        EXPECT_EQ(0, memcmp(old_url, url, sizeof url));
        EXPECT_EQ(0, memcmp(old_descriptor, descriptor, sizeof descriptor));
    }
    // Valid input must give a valid descriptor, which fails if the cut falls between the bytes of
    // one character. Input that is not UTF-8 to begin with is copied byte for byte, so it is
    // exempt.
    if (g_utf8_validate(c.text.data(), static_cast<gssize>(c.text.size()), nullptr)) {
        EXPECT_TRUE(g_utf8_validate(descriptor, -1, nullptr)) << "cut inside a character";
    }
}

// googletest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Documents, ParseUpgradeJson, testing::ValuesIn(kParseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The result is the longest prefix of at most `room` bytes that does not split a character. For
// "a\xc3\xa9" and room 2 the cut would fall before \xa9, so the answer goes back to 1; with room 3
// all three bytes stay. In a run of continuation bytes there is no start to go back to, and the
// cut stays at the room.
TEST(Utf8PrefixLength, StopsBeforeACharacterThatDoesNotFit)
{
    struct {
        // Some literals below are split before "b" because a hex escape takes every hex digit that
        // follows: "\xacb" would be one escape too large for a char.
        const char *text;
        size_t room;
        size_t expected;
    } cases[] = {
        {"", 10, 0},
        {"abc", 10, 3},
        {"abc", 3, 3},
        {"abcdef", 3, 3},
        {"abcdef", 0, 0},
        {"a\xc3\xa9", 2, 1},               // é would be split
        {"a\xc3\xa9", 3, 3},               // é just fits
        {"abc\xc3\xa9", 3, 3},             // é starts right after the room
        {"\xe2\x82\xac", 2, 0},            // € would be split
        {"a\xe2\x82\xac" "b", 3, 1},       // ... after one ASCII byte
        {"a\xf0\x9f\x98\x80", 4, 1},       // four-byte character
        {"a\xf0\x9f\x98\x80" "b", 5, 5},   // it just fits
        {"\x80\x80\x80\x80\x80\x80", 4, 4},  // no character start near: cut at the room
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" room " << c.room);
        EXPECT_EQ(c.expected, utf8_prefix_length(c.text, c.room));
    }
}

// ---------------------------------------------------------------------------
// get_version_jsonstr_from_url

using Request = test_http::Request;
using Response = test_http::Response;
using Sink = test_http::DataSink;

// A body sent in chunks, without a Content-Length.
void send_chunked(Response &res, std::function<bool(size_t offset, Sink &sink)> provider)
{
    // The tests rely on the provider being called again, with the bytes sent so far as offset,
    // until it calls sink.done() or returns false.
    res.set_chunked_content_provider("application/json", std::move(provider));
}

class VersionFetch : public testing::Test {
protected:
    // Declared first and so destroyed last, after the server has gone. SetUp and one of the tests
    // change the global limits.
    settings_scope restore_settings;
    std::string said;
    // Atomic because handlers run on a server thread while the test thread waits in the fetch.
    std::atomic<int> target_hits{0};
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        // The stall limit has to stay well below the limit for the whole fetch, or the stall test
        // could not tell which of them ended the transfer. Short values also keep the tests quick
        // that run into them.
        settings.limits.connect_seconds = 2;
        settings.limits.document_stall_seconds = 1;
        settings.limits.document_seconds = 5;
        console_capture = &said;
    }
    void TearDown() override { console_capture = nullptr; }

    void serve(const test_http::Handler &handler)
    {
        // The route is in place before the server starts. Tests that need several routes register
        // them directly and call start() themselves.
        server.http().Get("/version.json", handler);
        server.start();
    }
    std::optional<std::string> fetch(const std::string &path = "/version.json")
    {
        // The temporary string from url() lives until the end of the full expression, so the
        // pointer stays valid during the call.
        return get_version_jsonstr_from_url(server.url(path).c_str());
    }
};

TEST_F(VersionFetch, BodyInSeveralChunksComesBackWhole)
{
    serve([this](const Request &, Response &res) {
        send_chunked(res, [this](size_t, Sink &sink) {
            for (std::string piece : {R"({"lastest-version": )", R"("5.7.4", "url": )",
                                      R"("http://h/p.run", )", R"("descriptor": "d"})"}) {
                sink.write(piece.data(), piece.size());
                // The pause lets the pieces arrive separately and is far below the stall limit of
                // 1 s.
                server.hold(20ms);
            }
            sink.done();
            return true;
        });
    });
    EXPECT_EQ(doc("5.7.4", "http://h/p.run", "d"), fetch());
    EXPECT_EQ("", said);
}

// An empty answer gives no document and no console line, unlike the failures tested below, which
// each name their cause.
TEST_F(VersionFetch, EmptyBodyIsNothingWithoutAMessage)
{
    serve([](const Request &, Response &res) { res.set_content("", "application/json"); });
    EXPECT_EQ(std::nullopt, fetch());
    EXPECT_EQ("", said);
}

TEST_F(VersionFetch, ErrorStatusIsAFailedFetch)
{
    const std::string page = "<html><body><h1>404 Not Found</h1></body></html>";
    serve([page](const Request &req, Response &res) {
        // The wanted status travels in the query, so one handler serves all six. Without the
        // parameter std::stoi would throw.
        res.status = std::stoi(req.get_param_value("status"));
        res.set_content(page, "text/html");
    });
    for (int status : {400, 403, 404, 410, 500, 503}) {
        SCOPED_TRACE(status);
        said.clear();
        EXPECT_EQ(std::nullopt, fetch("/version.json?status=" + std::to_string(status)));
        EXPECT_EQ("get version json http status " + std::to_string(status) + ".\n", said);
    }
}

// The target holds a good document, so following the redirect would show both in the result and in
// target_hits. Each status is tried with and without a body, because an empty body alone would
// give nothing and say nothing, and the redirect must be named even then.
TEST_F(VersionFetch, RedirectsAreNotFollowedButNamed)
{
    server.http().Get("/target", [this](const Request &, Response &res) {
        ++target_hits;
        res.set_content(kGood, "application/json");
    });
    // /moved/STATUS/BODY
    server.http().Get(R"(/moved/(\d+)/(\w*))", [this](const Request &req, Response &res) {
        res.set_redirect(server.url("/target"), std::stoi(req.matches[1]));
        // BODY may be empty in the route's pattern: "/moved/301/" answers with a redirect and no
        // content.
        if (req.matches[2].length() > 0)
            res.set_content(req.matches[2], "text/plain");
    });
    server.start();
    for (int status : {301, 302, 307}) {
        SCOPED_TRACE(status);
        std::string moved = "/moved/" + std::to_string(status);
        const std::string line = "get version json http status " + std::to_string(status) +
                                 ": redirected to " + server.url("/target") + ", not followed.\n";
        said.clear();
        EXPECT_EQ(std::nullopt, fetch(moved + "/elsewhere"));
        EXPECT_EQ(line, said);
        said.clear();
        EXPECT_EQ(std::nullopt, fetch(moved + "/"));
        EXPECT_EQ(line, said);
    }
    EXPECT_EQ(0, target_hits);
}

TEST_F(VersionFetch, ConnectionRefused)
{
    ClosedPort nobody;
    EXPECT_EQ(std::nullopt, get_version_jsonstr_from_url(nobody.url("/version.json").c_str()));
    EXPECT_EQ(fetch_error(CURLE_COULDNT_CONNECT), said);
}

// Only http and https are fetched, as for the package, whoever names the
// URL. Each of these would give an answer, or wait for one, if it were
// tried.
TEST_F(VersionFetch, OnlyHttpAndHttpsAreFetched)
{
    ScopedTempDir dir;
    write_file(dir / "version.json", kGood);
    serve([](const Request &, Response &res) { res.set_content(kGood, "application/json"); });
    const std::string here = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string &url : {"file://" + (dir / "version.json").string(), "FILE://" + (dir / "version.json").string(),
                                   "gopher://" + here + "/0/version.json", "dict://" + here + "/d:version",
                                   "ftp://" + here + "/version.json", "scp://" + here + "/version.json"}) {
        SCOPED_TRACE(url);
        said.clear();
        EXPECT_EQ(std::nullopt, get_version_jsonstr_from_url(url.c_str()));
        EXPECT_EQ(fetch_error(CURLE_UNSUPPORTED_PROTOCOL), said);
    }
    said.clear();
    EXPECT_EQ(kGood, get_version_jsonstr_from_url(("HTTP://" + here + "/version.json").c_str()));
    EXPECT_EQ("", said);
}

TEST_F(VersionFetch, StalledServerIsLeft)
{
    // Headers, then silence. The server gives up after 4 s, before the 5 s
    // fetch limit: only the stall limit can end the transfer with a time-out.
    serve([this](const Request &, Response &res) {
        send_chunked(res, [this](size_t, Sink &) {
            server.hold(4s);
            return false;
        });
    });
    EXPECT_EQ(std::nullopt, fetch());
    // Both time limits end in this same error code, so only the timing chosen above shows that it
    // was the stall limit.
    EXPECT_EQ(fetch_error(CURLE_OPERATION_TIMEDOUT), said);
}

TEST_F(VersionFetch, TrickleIsEndedByTheFetchLimit)
{
    // Ten bytes a second keep clear of the stall limit but not of the 2 s
    // fetch limit; the server would end a good document after 6 s.
    settings.limits.document_seconds = 2;
    serve([this](const Request &, Response &res) {
        send_chunked(res, [this](size_t, Sink &sink) {
            for (int i = 0; i < 60; ++i)
                if (!sink.write(" ", 1) || !server.hold(100ms))
                    return false;
            // Leading whitespace is allowed in JSON, so without the limit this would arrive as a
            // good document.
            sink.write(kGood.data(), kGood.size());
            sink.done();
            return true;
        });
    });
    EXPECT_EQ(std::nullopt, fetch());
    EXPECT_EQ(fetch_error(CURLE_OPERATION_TIMEDOUT), said);
}

TEST_F(VersionFetch, EndlessBodyIsAborted)
{
    serve([](const Request &, Response &res) {
        send_chunked(res, [](size_t offset, Sink &sink) {
            // The largest document taken is 1 MiB, or 16 pieces of 65536 bytes, so the 17th is
            // already too much. This stop at 64 MiB only keeps a broken limit from running
            // forever.
            if (offset >= (64u << 20)) {  // should the limit fail
                sink.done();
                return true;
            }
            std::string piece(65536, ' ');
            return sink.write(piece.data(), piece.size());
        });
    });
    EXPECT_EQ(std::nullopt, fetch());
    EXPECT_EQ(fetch_error(CURLE_FILESIZE_EXCEEDED), said);
}

struct SizeCase {
    const char *name;
    bool chunked;  // else sent with a Content-Length
    size_t size;
    bool taken;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class VersionFetchSize : public VersionFetch, public testing::WithParamInterface<SizeCase> {};

// With a Content-Length the size is known before the body arrives; in chunks it shows only by
// counting. Both ways must draw the line at the same byte and end in the same error.
TEST_P(VersionFetchSize, OneMebibyteIsTheLargestDocument)
{
    const SizeCase c = GetParam();
    serve([c](const Request &, Response &res) {
        if (!c.chunked)
            return res.set_content(std::string(c.size, 'x'), "application/json");
        send_chunked(res, [c](size_t offset, Sink &sink) {
            if (offset >= c.size) {
                sink.done();
                return true;
            }
            // The last piece is shortened to what is left: for 1 MiB + 1 that is 64 pieces of
            // 16384 bytes and then a single byte.
            std::string piece(std::min<size_t>(16384, c.size - offset), 'x');
            return sink.write(piece.data(), piece.size());
        });
    });
    std::optional<std::string> body = fetch();
    if (c.taken) {
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(c.size, body->size());
        // Any other character would mean that the chunk framing or some foreign data got into the
        // body.
        EXPECT_EQ(std::string::npos, body->find_first_not_of('x'));
        EXPECT_EQ("", said);
    } else {
        EXPECT_EQ(std::nullopt, body);
        EXPECT_EQ(fetch_error(CURLE_FILESIZE_EXCEEDED), said);
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, VersionFetchSize,
                         testing::Values(SizeCase{"length_1MiB", false, 1 << 20, true},
                                         SizeCase{"length_over", false, (1 << 20) + 1, false},
                                         SizeCase{"chunked_1MiB", true, 1 << 20, true},
                                         SizeCase{"chunked_over", true, (1 << 20) + 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Needs a server of its own, started with a certificate, so it stands outside the fixture and
// handles the console capture by hand.
TEST(VersionFetchTls, SelfSignedCertificateIsRefused)
{
    ScopedTempDir dir;
    std::string cert, key;
    ASSERT_TRUE(make_self_signed_certificate(dir.str(), &cert, &key));
    // Declared before the server, whose handler holds a reference to it.
    std::atomic<int> served{0};
    TestServer server(cert, key);
    server.http().Get("/version.json", [&served](const Request &, Response &res) {
        ++served;
        res.set_content(kGood, "application/json");
    });
    server.start();

    std::string said;
    console_capture = &said;
    std::optional<std::string> body =
        get_version_jsonstr_from_url(server.url("/version.json").c_str());
    // Reset before the checks, and with no ASSERT in between that could return early and leave the
    // pointer to a dead string.
    console_capture = nullptr;
    EXPECT_EQ(std::nullopt, body);
    EXPECT_EQ(fetch_error(CURLE_PEER_FAILED_VERIFICATION), said);
    // The connection has to fail in the TLS handshake, before any request is sent.
    EXPECT_EQ(0, served);
}

}  // namespace
