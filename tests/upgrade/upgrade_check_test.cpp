/*
 * Runs the version check end to end against a local HTTP server and a real GTK window, and
 * compares the result, the label, the bar and the console output with exact texts. A test writes
 * config.ini and perhaps a key file into a temporary installation, sets the server's answer with
 * serve(), calls check_has_upgrade() and looks at what changed. The global upgrade record lives on
 * between checks, so many tests first have a good document accepted and then see whether its kept
 * values still count. Console text gathers in one string, which has to be cleared before a check
 * whose output is compared alone.
 */
#include "check/expiry.h"
#include "check/rollout.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/upgrade_globals.h"
#include "console_lines.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "http_server.h"
#include "installation.h"
#include "loopback.h"
#include "publish/release_tool.h"
#include "release_keys.h"
#include "temp_dir.h"
#include "updater_window.h"
#include "upgrade/upgrade_action.h"
#include "upgrade/window_check.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

namespace {

// The leading and trailing spaces belong to the text, since labels are compared whole.
const char kUpToDate[] = " The current version is the latest version ";
// A new window already shows this text: EmptyAnswerChangesNothing expects it without setting it
// first.
const char kInitialLabel[] = "check version\nCheck whether the network connection is normal\n";

// What the label says of a document that came and could not be used.
std::string unusable_label(const std::string &reason)
{
    return " The version document could not be used: " + reason + " ";
}

// Built at start-up, and kCases copies it at start-up too. Objects in one source file are
// initialised in order of definition, so this must stay above the table.
const std::string kNotADocumentLabel = unusable_label("not a version document");

// The values are pasted in without JSON escaping, so a quote or backslash in an argument would
// break the document. The member is spelled "lastest-version" because that is the name the check
// looks for; the misspelled_member row shows "latest-version" being refused.
std::string document(const std::string &version, const std::string &url = "http://127.0.0.1/p.tar.gz",
                     const std::string &descriptor = "fixes")
{
    return "{\"lastest-version\": \"" + version + "\", \"url\": \"" + url +
           "\", \"descriptor\": \"" + descriptor + "\"}";
}

// The installed version goes in exactly as read, line end included: "5.7.3\n" gives an empty line
// before " lastest version". Callers must pass that terminator whenever config.ini has one.
std::string newer_label(const std::string &current, const std::string &latest,
                        const std::string &descriptor = "fixes")
{
    return " current version : " + current + "\n lastest version : " + latest +
           "\n version description : " + descriptor + "\n To upgrade, click button upgrade\n";
}

// A server whose version document the test can change between checks, an
// installation directory with config.ini, and the window.
class Check : public testing::Test {
protected:
    // Members are destroyed in reverse order, so the directory outlives the server and the
    // captured text.
    ScopedTempDir dir;
    // Guards body and status, which serve() writes and the request handler reads.
    std::mutex mutex;
    std::string body;
    int status = 200;
    // Console output is appended here through console_capture; nothing empties it between two
    // checks of the same test.
    std::string said;
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    // The handler is registered before the server starts, and the server starts before its URL
    // goes into the installation. Capture is switched on last, so anything printed while the
    // window is set up stays out of the expected texts.
    void SetUp() override
    {
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            std::lock_guard<std::mutex> lock(mutex);
            res.status = status;
            // Only redirects carry a Location. It names another host, so the expected "not
            // followed" line also shows that the check stayed with the first answer.
            if (status >= 300 && status < 400)
                res.set_header("Location", "https://mirror.example/version.json");
            res.set_content(body, "application/json");
        });
        server.start();
        use_installation(dir.path(), server.url("/version.json"));
        upgrade_init(upgrade_cb);
        console_capture = &said;
    }
    void TearDown() override
    {
        // The capture points at a member of this fixture, so it is taken away before the fixture
        // dies, and before closing the window can print into it.
        console_capture = nullptr;
        close_updater_window();
    }

    // Sets the answer for later requests until the next call, so checking twice without a new
    // serve() replays the same document. Text and status change under one lock, so a request
    // cannot see one without the other.
    void serve(const std::string &text, int answer = 200)
    {
        std::lock_guard<std::mutex> lock(mutex);
        body = text;
        status = answer;
    }
};

struct CheckCase {
    const char *name;
    std::string config;    // config.ini; "" for none at all
    std::string document;  // the server's answer
    int result;
    std::string label;
    std::string console;  // {config} stands for config.ini's path
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in a failure
// instead of dumping its bytes. It has to stay in the namespace of CheckCase.
void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

// The installed version is the line after "qmx_version", kept with its line end, and an upgrade is
// offered only when the server's text sorts after it byte by byte. So 5.7.10 is not newer than
// 5.7.9, because '1' sorts before '9' at the third number, while 2.0 is newer than 10.0. With
// "5.7.3\n" installed, 5.7.3 is a prefix and sorts first, so it is not offered. The console adds
// its own newline, hence the doubled ones. A refused document leaves "last ver" empty, since
// nothing was stored before it.
const CheckCase kCases[] = {
    {"equal", "qmx_version\n5.7.3", document("5.7.3"), 0, kUpToDate,
     "last ver : 5.7.3, cur ver : 5.7.3\n"},
    {"newer", "qmx_version\n5.7.3\nqmx_version_end\n", document("5.7.4"), 1,
     newer_label("5.7.3\n", "5.7.4"), "last ver : 5.7.4, cur ver : 5.7.3\n\n"},
    {"windows_line_end_shows_in_label", "qmx_version\r\n5.7.3\r\n", document("5.7.4"), 1,
     newer_label("5.7.3\r\n", "5.7.4"), "last ver : 5.7.4, cur ver : 5.7.3\r\n\n"},
    {"same_text_before_its_terminator", "qmx_version\n5.7.3\n", document("5.7.3"), 0, kUpToDate,
     "last ver : 5.7.3, cur ver : 5.7.3\n\n"},
    {"bytes_not_numbers_5_7_10", "qmx_version\n5.7.9", document("5.7.10"), 0, kUpToDate,
     "last ver : 5.7.10, cur ver : 5.7.9\n"},
    {"bytes_not_numbers_10_0", "qmx_version\n9.0", document("10.0"), 0, kUpToDate,
     "last ver : 10.0, cur ver : 9.0\n"},
    {"bytes_not_numbers_2_0", "qmx_version\n10.0", document("2.0"), 1, newer_label("10.0", "2.0"),
     "last ver : 2.0, cur ver : 10.0\n"},
    {"older_on_server", "qmx_version\n5.7.3", document("5.7.2"), 0, kUpToDate,
     "last ver : 5.7.2, cur ver : 5.7.3\n"},
    {"no_block_is_empty_installed", "[host]\nname tool\n", document("1.0"), 1,
     newer_label("", "1.0"), "last ver : 1.0, cur ver : \n"},
    {"terminator_alone_installed", "qmx_version\n\n5.7.3\n", document("5.7.4"), 1,
     newer_label("\n", "5.7.4"), "last ver : 5.7.4, cur ver : \n\n"},
    {"no_config_file", "", document("1.0"), 1, newer_label("", "1.0"),
     "fopen config file fail.\ncannot read {config}: No such file or directory.\n"
     "last ver : 1.0, cur ver : \n"},
    {"members_in_capitals", "qmx_version\n1.0",
     R"({"LASTEST-VERSION": "1.1", "Url": "http://h/p", "DESCRIPTOR": "caps"})", 1,
     newer_label("1.0", "1.1", "caps"), "last ver : 1.1, cur ver : 1.0\n"},
    {"misspelled_member", "qmx_version\n1.0",
     R"({"latest-version": "9.9", "url": "http://h/p", "descriptor": "d"})", 0, kNotADocumentLabel,
     "version json has no string \"lastest-version\".\nlast ver : , cur ver : 1.0\n"},
    {"version_as_number", "qmx_version\n1.0",
     R"({"lastest-version": 9.9, "url": "http://h/p", "descriptor": "d"})", 0, kNotADocumentLabel,
     "version json has no string \"lastest-version\".\nlast ver : , cur ver : 1.0\n"},
    {"not_an_object", "qmx_version\n1.0", "404 Not Found", 0, kNotADocumentLabel,
     "version json is not an object.\nlast ver : , cur ver : 1.0\n"},
    {"html_error_page", "qmx_version\n1.0", "<html><body>Not Found</body></html>", 0, kNotADocumentLabel,
     "cJSON_Parse fail.\nlast ver : , cur ver : 1.0\n"},
    {"trailing_text_ignored", "qmx_version\n1.0",
     document("1.2") + "\n{\"lastest-version\": \"0.1\"} trailing", 1, newer_label("1.0", "1.2"),
     "last ver : 1.2, cur ver : 1.0\n"},
    {"description_shown_as_typed", "qmx_version\n1.0",
     document("1.2", "http://h/p", "<b>bold</b> & more"), 1,
     newer_label("1.0", "1.2", "<b>bold</b> & more"), "last ver : 1.2, cur ver : 1.0\n"},
    {"invalid_utf8_replaced", "qmx_version\n1.0\xff", document("1.2", "http://h/p", "caf\xe9"), 1,
     newer_label("1.0\xef\xbf\xbd", "1.2", "caf\xef\xbf\xbd"), "last ver : 1.2, cur ver : 1.0\xff\n"},
};

// Check already brings in testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CheckTable : public Check, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTable, ComparesAndShowsTheOutcome)
{
    const CheckCase &c = GetParam();
    // An empty config leaves the file out altogether, which is how no_config_file reaches the
    // fopen failure.
    if (!c.config.empty())
        write_file(dir / "config.ini", c.config);
    serve(c.document);
    EXPECT_EQ(c.result, check_has_upgrade());
    EXPECT_EQ(c.label, label_text());
    std::string console = c.console;
    // The temporary path is not known when the table is built, so the placeholder is filled in
    // here. The 8 is the length of "{config}", and only its first occurrence is replaced.
    if (size_t at = console.find("{config}"); at != std::string::npos)
        console.replace(at, 8, (dir / "config.ini").string());
    EXPECT_EQ(console, said);
}

// Test names are made from the row names, so these must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, CheckTable, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A broken release must not be reported as "latest" when nothing usable
// has been read. A document that came and was refused is told of in the
// label, with the reason the bar gives; only when none came does the label
// keep asking the user to check the connection.
TEST_F(Check, UnusableAnswersAtStartUpNeverSayLatest)
{
    const KeyPair keys = make_keys();
    // A release that another key signed.
    write_file(dir / "p.tar.gz", "a package");
    const std::string signed_by_another_key = make_release_document(
        (dir / "p.tar.gz").string(), "9.9", "http://h/p.tar.gz", "d", make_keys().private_pem);
    // Differs from the URL the check fetches from, so a document naming it must be refused
    // whatever version it offers.
    const std::string elsewhere = "http://127.0.0.1:1/beta/version.json";
    // Rows that leave out the last member get came = true and expect the reason in the label. Rows
    // where no document came set it to false and expect the initial label, with the reason in the
    // bar alone.
    struct {
        const char *name;
        int status;
        std::string body;
        bool signed_build;
        std::string console;
        const char *bar;  // why, in a few words
        bool came = true;  // a document came: the label says why it is not used
    } cases[] = {
        {"not_found_page", 404, "<html><body>Not Found</body></html>", false,
         "get version json http status 404.\nversion json is NULL\n", "server answered 404", false},
        {"server_error_with_json", 500, document("9.9"), false,
         "get version json http status 500.\nversion json is NULL\n", "server answered 500", false},
        {"text_not_json", 200, "Service temporarily unavailable", false,
         "cJSON_Parse fail.\nlast ver : , cur ver : 1.0\n", "not a version document"},
        {"empty", 200, "", false, "version json is NULL\n", "empty answer", false},
        {"moved", 301, "", false,
         "get version json http status 301: redirected to https://mirror.example/version.json, "
         "not followed.\nversion json is NULL\n", "server answered 301", false},
        {"moved_with_a_body", 302, document("9.9"), false,
         "get version json http status 302: redirected to https://mirror.example/version.json, "
         "not followed.\nversion json is NULL\n", "server answered 302", false},
        {"expired", 200,
         R"({"lastest-version": "9.9", "url": "http://h/p", "descriptor": "d", "expires": "2001-01-01T00:00:00Z"})",
         false, "version json expired on 2001-01-01T00:00:00Z.\nlast ver : , cur ver : 1.0\n",
         "version document expired"},
        {"unsigned_in_a_signed_build", 200, document("9.9"), true,
         "version json is not signed: it needs \"sha256\", \"size\" and \"signature\".\n"
         "last ver : , cur ver : 1.0\n", "signature refused"},
        {"signed_by_another_key", 200, signed_by_another_key, true,
         "version json signature does not verify.\nlast ver : , cur ver : 1.0\n", "signature refused"},
        {"for_another_url", 200,
         R"({"lastest-version": "9.9", "url": "http://h/p", "descriptor": "d", "document": ")" + elsewhere + "\"}",
         false,
         "version json is published for " + elsewhere + ", not for " + server.url("/version.json") +
             ".\nlast ver : , cur ver : 1.0\n",
         "document for another URL"},
    };
    write_file(dir / "config.ini", "qmx_version\n1.0");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        said.clear();
        settings_scope this_case;
        // The key is set only for the rows about signatures. The other documents are unsigned, and
        // with a key in force would be refused for that, as unsigned_in_a_signed_build shows,
        // instead of for the reason under test.
        settings.release_public_key = c.signed_build ? keys.public_b64 : "";
        serve(c.body, c.status);
        show_label_text(kInitialLabel);  // each case as at start-up
        EXPECT_EQ(0, check_has_upgrade());
        EXPECT_EQ(c.came ? unusable_label(c.bar) : kInitialLabel, label_text());
        EXPECT_EQ(c.console, said);
        EXPECT_EQ(c.bar, bar_text());
        // Nothing of a refused answer may reach the record, though several of these bodies offer
        // 9.9. A leftover version would also change the "last ver" text of the next row.
        EXPECT_STREQ("", upgrade.lastest_version);
    }

    // Once a usable document has been read, a broken one compares it again;
    // the reason shown before no longer holds.
    serve(document("1.0"));
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ(kUpToDate, label_text());
    EXPECT_EQ("ready", bar_text());
    // The table expects a "could not be used" label for such a page, but there nothing had been
    // stored. Here the record holds 1.0 from the check above, so the comparison is made again and
    // ends in "latest".
    serve("<html>busy</html>");
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ(kUpToDate, label_text());
}

TEST_F(Check, EmptyAnswerChangesNothing)
{
    serve("");
    // The kept 1.0 sorts after the installed 0.9, so a comparison would return 1. The 0 expected
    // below therefore proves that none was made.
    upgrade = {"1.0", "old", "http://h/old", "0.9"};
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ("version json is NULL\n", said) << "config.ini is not read, nothing compared";
    EXPECT_EQ(kInitialLabel, label_text());
    EXPECT_STREQ("1.0", upgrade.lastest_version);
    EXPECT_STREQ("http://h/old", upgrade.url);
    EXPECT_STREQ("0.9", upgrade.current_version);
}

TEST_F(Check, UnreachableServerKeepsTheLabel)
{
    ClosedPort nobody;
    // Replaces the URL that SetUp put in place. g_strlcpy cuts at the buffer size and always
    // terminates.
    g_strlcpy(version_json_url, nobody.url("/version.json").c_str(), sizeof version_json_url);
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ(kInitialLabel, label_text());
    EXPECT_EQ("no connection", bar_text());
    EXPECT_EQ(fetch_error(CURLE_COULDNT_CONNECT) + "version json is NULL\n", said);
}

TEST_F(Check, LaterUnparsableDocumentComparesThePreviousOneAgain)
{
    write_file(dir / "config.ini", "qmx_version\n1.0\n");
    serve(document("1.1", "http://h/first.tar.gz", "first"));
    ASSERT_EQ(1, check_has_upgrade());
    serve("<html>busy</html>");
    // Drops the line printed by the first check, so that the text below comes from the second one
    // alone.
    said.clear();
    EXPECT_EQ(1, check_has_upgrade());
    EXPECT_EQ("cJSON_Parse fail.\nlast ver : 1.1, cur ver : 1.0\n\n", said);
    EXPECT_STREQ("http://h/first.tar.gz", upgrade.url);
    EXPECT_EQ(newer_label("1.0\n", "1.1", "first"), label_text());
}

TEST_F(Check, LaterIncompleteDocumentLeavesTheRecordWhole)
{
    write_file(dir / "config.ini", "qmx_version\n1.0\n");
    serve(document("1.1", "http://h/first.tar.gz", "first"));
    ASSERT_EQ(1, check_has_upgrade());
    // The version is newer but the url is missing, so the document must be refused as a whole.
    // Taking over 2.0 alone would pair it with the address of 1.1.
    serve(R"({"lastest-version": "2.0", "descriptor": "second, without a url"})");
    // Still 1, because the kept 1.1 is compared with the installed 1.0 again.
    EXPECT_EQ(1, check_has_upgrade());
    EXPECT_STREQ("1.1", upgrade.lastest_version);
    EXPECT_STREQ("http://h/first.tar.gz", upgrade.url);
    EXPECT_STREQ("first", upgrade.descriptor);
}

// The values kept from a document count no longer than the document: once
// it has expired, an answer that cannot be used (the same document replayed,
// or none) leaves nothing to act on, while a fresh one is taken.
TEST_F(Check, AKeptDocumentIsNotComparedAfterItExpires)
{
    write_file(dir / "config.ini", "qmx_version\n1.0\n");
    // The clock stands a second before the expiry, then at it.
    settings_scope keep;
    const std::string expires = "2030-06-01T12:00:00Z";
    time_t when;
    ASSERT_TRUE(parse_expiry(expires, &when));
    // One second early, at 11:59:59, the document is accepted. At 12:00:00 exactly it counts as
    // expired, so the expiry moment itself is already too late.
    settings.fixed_time = when - 1;
    const std::string expiring = R"({"lastest-version": "1.1", "url": "http://h/p.tar.gz", "descriptor": "d",)"
                                 R"( "expires": ")" + expires + "\"}";
    const std::string fresh = R"({"lastest-version": "1.2", "url": "http://h/q.tar.gz", "descriptor": "d",)"
                              R"( "expires": "2099-01-01T00:00:00Z"})";
    serve(expiring);
    ASSERT_EQ(1, check_has_upgrade());
    settings.fixed_time = when;
    // The rows run in order and build on each other: 1.1 stays in the record through the first
    // two, which is why it is still printed there although the result is 0, and the third replaces
    // it with 1.2. The line about the document read earlier is expected in the first row only.
    struct {
        const char *name;
        std::string answer;
        int result;
        std::string said;
        const char *bar;
    } cases[] = {
        {"replayed", expiring, 0,
         "version json expired on " + expires + ".\nthe version json read earlier expired on " + expires +
             ".\nlast ver : 1.1, cur ver : 1.0\n\n", "version document expired"},
        {"unusable", "<html>busy</html>", 0, "cJSON_Parse fail.\nlast ver : 1.1, cur ver : 1.0\n\n",
         "not a version document"},
        {"fresh", fresh, 1, "last ver : 1.2, cur ver : 1.0\n\n", "ready"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.answer);
        said.clear();
        EXPECT_EQ(c.result, check_has_upgrade());
        EXPECT_EQ(c.said, said);
        EXPECT_EQ(c.bar, bar_text());
    }
}

// The key file is read at every check. Values kept from a document count
// only under the keys it was accepted under: not once the installation
// lists other keys, nor under a key file gone bad, which fetches nothing.
TEST_F(Check, KeptValuesCountOnlyUnderTheKeysThatAcceptedThem)
{
    const KeyPair a = make_keys(), b = make_keys();
    // Packages are built outside the installation, so that making a release leaves nothing in the
    // directory the check works on.
    ScopedTempDir release_dir;
    write_file(release_dir / "p.tar.gz", "package");
    // The last argument binds the document to the URL it is fetched from. It has to be the
    // server's own address, or the document would be refused as published for another one.
    const std::string signed_by_a = make_release_document(
        (release_dir / "p.tar.gz").string(), "1.1", "http://127.0.0.1/p.tar.gz", "fixes", a.private_pem, "",
        server.url("/version.json"));
    const std::string key_file = (dir / "release.pub").string();
    write_file(dir / "config.ini", "qmx_version\n1.0\n");
    // Rewrites the whole key file, and sets its mode explicitly so that it does not depend on the
    // umask.
    auto list = [&](const std::string &text) {
        write_file(key_file, text);
        chmod(key_file.c_str(), 0644);
    };
    list(a.public_b64 + "\n");
    serve(signed_by_a);
    ASSERT_EQ(1, check_has_upgrade()) << said;
    serve("<html>busy</html>");
    EXPECT_EQ(1, check_has_upgrade()) << "the same keys: the kept document is compared again";

    // The line starting with "# " is passed over as a comment: the check goes on to fetch and
    // parse instead of refusing the key file. The result is 0 because the kept 1.1 was accepted
    // under a key that is no longer listed.
    list("# rotated\n" + b.public_b64 + "\n");
    said.clear();
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ("cJSON_Parse fail.\nlast ver : 1.1, cur ver : 1.0\n\n", said);
    // The document itself now fails too, and the record still holds the 1.1 accepted before.
    serve(signed_by_a);
    said.clear();
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ("version json signature does not verify.\nlast ver : 1.1, cur ver : 1.0\n\n", said);

    // One listed key that verifies is enough, and it need not be the first. This check also makes
    // the kept values count again, which the next step relies on.
    list(b.public_b64 + "\n" + a.public_b64 + "\n");
    ASSERT_EQ(1, check_has_upgrade());
    list(a.public_b64.substr(1) + "\n");
    // Taken just before the check, so that an equal count afterwards proves no request was made.
    const int requests = server.requests();
    said.clear();
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ("release.pub at " + key_file + " is refused: line 1 is not an Ed25519 public key.\n", said);
    EXPECT_EQ(requests, server.requests()) << "nothing is fetched";
    serve("<html>busy</html>");
    // The same two keys that accepted the document are back, yet the result stays 0: a refused key
    // file ends the kept document's standing for good, not just while the file is bad.
    list(b.public_b64 + "\n" + a.public_b64 + "\n");
    EXPECT_EQ(0, check_has_upgrade()) << "what was kept before the key file went bad is not acted on";
}

// An offer shown earlier that no longer holds (here: the installation has
// come to trust another key) gives way to the reason in the label: no
// invitation, no notes link, for a release that will not be installed.
TEST_F(Check, ALaterRefusalReplacesTheOfferInTheLabel)
{
    const KeyPair a = make_keys(), b = make_keys();
    // Kept apart from the installation, so a p.tar.gz found there at the end could only have come
    // from a download.
    ScopedTempDir release_dir;
    write_file(release_dir / "p.tar.gz", "package");
    const std::string signed_by_a = make_release_document(
        (release_dir / "p.tar.gz").string(), "1.1", "http://127.0.0.1/p.tar.gz", "fixes", a.private_pem, "",
        server.url("/version.json"), {"", "https://example.org/notes/1.1"});
    const std::string key_file = (dir / "release.pub").string();
    write_file(dir / "config.ini", "qmx_version\n1.0\n");
    write_file(key_file, a.public_b64 + "\n");
    chmod(key_file.c_str(), 0644);
    serve(signed_by_a);
    ASSERT_EQ(1, check_has_upgrade()) << said;
    ASSERT_EQ(newer_label("1.0\n", "1.1"), label_text());
    ASSERT_TRUE(gtk_widget_get_visible(notes_link));

    // The server goes on sending the same document; the key file alone turns the offer into a
    // refusal.
    write_file(key_file, b.public_b64 + "\n");
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ(unusable_label("signature refused"), label_text());
    EXPECT_EQ("signature refused", bar_text());
    EXPECT_FALSE(gtk_widget_get_visible(notes_link));

    // The press checks again, and says the same.
    click_upgrade();
    EXPECT_EQ(unusable_label("signature refused"), label_text());
    EXPECT_FALSE(std::filesystem::exists(dir / "p.tar.gz"));
}

// A key file that comes to ask for bound documents holds the kept one to
// that too: an unbound document read before is not acted on any more.
TEST_F(Check, KeptUnboundValuesDoNotCountOnceTheKeyFileAsksForABinding)
{
    const KeyPair a = make_keys();
    ScopedTempDir release_dir;
    write_file(release_dir / "p.tar.gz", "package");
    // Made without the URL argument that the other tests pass, so the document names no address.
    // It is accepted as long as the key file does not ask for one.
    const std::string unbound = make_release_document((release_dir / "p.tar.gz").string(), "1.1",
                                                      "http://127.0.0.1/p.tar.gz", "fixes", a.private_pem);
    const std::string key_file = (dir / "release.pub").string();
    write_file(dir / "config.ini", "qmx_version\n1.0\n");
    write_file(key_file, a.public_b64 + "\n");
    chmod(key_file.c_str(), 0644);
    serve(unbound);
    ASSERT_EQ(1, check_has_upgrade()) << said;

    // Unlike a plain "#" comment, a line starting with "#!" is an instruction to the check. The
    // key stays the same, so the binding rule alone decides what follows.
    write_file(key_file, "#!require-document-url\n" + a.public_b64 + "\n");
    // An unparsable answer comes first, so that only the kept values are judged. The unbound
    // document is then served again to see it refused on arrival with its own message.
    serve("<html>busy</html>");
    said.clear();
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ("cJSON_Parse fail.\nlast ver : 1.1, cur ver : 1.0\n\n", said);
    serve(unbound);
    said.clear();
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ("version json is bound to no URL, and release.pub asks for one.\nlast ver : 1.1, cur ver : 1.0\n\n",
              said);
    EXPECT_EQ("document bound to no URL", bar_text());
}

// A key file that comes to ask for more keys than signed the kept
// document holds it to them: one key's document is not acted on any more.
TEST_F(Check, KeptValuesDoNotCountOnceTheKeyFileAsksForMoreKeys)
{
    const KeyPair a = make_keys(), b = make_keys();
    ScopedTempDir release_dir;
    write_file(release_dir / "p.tar.gz", "package");
    const std::string signed_by_a = make_release_document(
        (release_dir / "p.tar.gz").string(), "1.1", "http://127.0.0.1/p.tar.gz", "fixes", a.private_pem, "",
        server.url("/version.json"));
    const std::string key_file = (dir / "release.pub").string();
    write_file(dir / "config.ini", "qmx_version\n1.0\n");
    // Without a threshold line one signature is enough, though two keys are listed.
    write_file(key_file, a.public_b64 + "\n" + b.public_b64 + "\n");
    chmod(key_file.c_str(), 0644);
    serve(signed_by_a);
    ASSERT_EQ(1, check_has_upgrade()) << said;

    // The same two keys, now both required. The kept document carries one signature, so it falls
    // short by one: "1 of the 2".
    write_file(key_file, "#!threshold 2\n" + a.public_b64 + "\n" + b.public_b64 + "\n");
    serve("<html>busy</html>");
    said.clear();
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ("cJSON_Parse fail.\nlast ver : 1.1, cur ver : 1.0\n\n", said);
    serve(signed_by_a);
    said.clear();
    EXPECT_EQ(0, check_has_upgrade());
    EXPECT_EQ("version json is signed by 1 of the 2 keys release.pub asks for.\nlast ver : 1.1, cur ver : 1.0\n\n",
              said);
    EXPECT_EQ("signature refused", bar_text());
}

// When a newer version is found, what the user did meanwhile is handled
// before the download that follows: a close waiting then ends the window.
// A staged release: an installation outside the share sees itself as up to
// date (and one line says why), one inside is offered it with its notes;
// neither answer changes from one check to the next.
TEST_F(Check, AStagedReleaseIsOfferedOnlyInsideItsShare)
{
    settings_scope keep;
    write_file(dir / "machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    // The first path does not exist, so the id has to come from the second. That file ends in a
    // newline, which the id used for the bucket below does not have.
    settings.machine_id_paths = {(dir / "no such id").string(), (dir / "machine-id").string()};
    write_file(dir / "config.ini", "qmx_version\n1.0\n");
    char real[PATH_MAX];
    // The bucket depends on the installation's path as well as the machine id. The path is
    // resolved first because a temporary directory may be reached through a symbolic link, and
    // another spelling could give another bucket.
    ASSERT_TRUE(realpath(dir.str().c_str(), real));
    const int bucket = rollout_bucket_of("3d1219c7c4c5404aaa1f6d2a48adfda4", real);
    // Buckets count hundredths of a percent, and a share covers the buckets below its own limit.
    // With bucket 4237, 42% ends before 4200 and leaves it out, while 43% ends before 4300 and
    // takes it in. These are the two nearest whole percentages on either side.
    const std::string outside = std::to_string(bucket / 100) + "%";
    const std::string inside = std::to_string(bucket / 100 + 1) + "%";
    auto staged = [](const std::string &share) {
        return R"({"lastest-version": "1.1", "url": "http://127.0.0.1/p.tar.gz", "descriptor": "fixes",)"
               R"( "notes": "https://example.org/notes/1.1", "rollout": ")" + share + "\"}";
    };

    // The second pass starts from the offer made at the end of the first, so it also checks that
    // the label and the notes link are taken back when the share shrinks.
    for (int run = 0; run < 2; ++run) {
        said.clear();
        serve(staged(outside));
        EXPECT_EQ(0, check_has_upgrade());
        EXPECT_EQ(kUpToDate, label_text());
        EXPECT_FALSE(gtk_widget_get_visible(notes_link)) << "no notes for a release not offered";
        EXPECT_EQ("last ver : 1.1, cur ver : 1.0\n\nversion 1.1 is rolled out to " + outside +
                      " of installations; this one is not among them yet.\n",
                  said);

        serve(staged(inside));
        EXPECT_EQ(1, check_has_upgrade());
        EXPECT_EQ(newer_label("1.0\n", "1.1"), label_text());
        EXPECT_TRUE(gtk_widget_get_visible(notes_link));
        EXPECT_STREQ("https://example.org/notes/1.1", gtk_link_button_get_uri(GTK_LINK_BUTTON(notes_link)));
    }
    // Pressed while the share is back outside: nothing is fetched.
    serve(staged(outside));
    // The press checks again before acting, so the offer still on display from the loop is not
    // followed.
    click_upgrade();
    EXPECT_EQ(kUpToDate, label_text());
    EXPECT_FALSE(gtk_widget_get_visible(notes_link));
    EXPECT_FALSE(std::filesystem::exists(dir / "p.tar.gz"));
}

TEST_F(Check, CloseDuringTheDrainIsNoticed)
{
    write_file(dir / "config.ini", "qmx_version\n1.0");
    serve(document("1.1"));
    // An idle callback runs only when the main loop turns, so the window is destroyed inside
    // check_has_upgrade(), while it works off pending events, and not before the call.
    g_idle_add([](gpointer) -> gboolean {
        gtk_widget_destroy(gtk_widget_get_toplevel(glabel));
        return G_SOURCE_REMOVE;
    }, nullptr);
    // The result still tells of the newer version. Callers must ask window_closed() as well before
    // they go on.
    EXPECT_EQ(1, check_has_upgrade());
    EXPECT_TRUE(window_closed());
    // The pointer has to be cleared when the widget goes, so that later code can tell there is no
    // label left to write to.
    EXPECT_EQ(nullptr, glabel);
}

}  // namespace
