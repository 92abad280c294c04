// Packages held to what their version document promises: the download on
// its own against a real server, the "upgrade" button with a release key
// built in, and the publishing tool's output installed by the real updater.
#include "bytes.h"
#include "check/release_keys.h"
#include "check/release_signature.h"
#include "check/version_document.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/upgrade_globals.h"
#include "console_lines.h"
#include "download/download.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "host_tool.h"
#include "http_server.h"
#include "installation.h"
#include "process.h"
#include "publish/release_tool.h"
#include "recording_script.h"
#include "release_keys.h"
#include "temp_dir.h"
#include "transfer/transfer.h"
#include "updater_fixture.h"
#include "updater_window.h"
#include "upgrade/upgrade_action.h"
#include "x11.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Checks that a package which breaks the size, hash or signature in its version document is
// neither kept nor installed. The first part calls the download function directly against a local
// server whose bodies match the promise or break it by a byte, a missing length or a flood. The
// second presses the button with a release key set, serving genuine, altered or re-signed
// documents. The last runs the publishing tool and the installed updater as separate processes.
// Fixtures share process-wide state (settings, console capture, window, expected package), so what
// a test sets there has to be undone before the next one.
const char kName[] = "tool-1.1.tgz";
const char kTitle[] = "Ombrel qmx upgrade";
const char kDownloadFail[] = "downloadfile_from_url fail.\n";

// The icon path goes into the global paths before the window is built with the real button
// callback.
void open_window()
{
    g_strlcpy(fpath.icon_path, SOURCE_DIR "/icon/ombrel_qmx48.ico", sizeof fpath.icon_path);
    upgrade_init(upgrade_cb);
}

// ---- the download against the promised size and hash ----

constexpr size_t kFloodBytes = 64u << 20;
// More than one flood block and less than two: 65536 bytes still fit, 131072 do not, so the second
// block of "/endless" breaks the promise.
constexpr long long kSmallPromise = 100000;

// Member order matters here. The route handlers point into bodies, flood_block and the atomics, so
// these are declared before the server and outlive it.
class PromisedDownload : public testing::Test {
protected:
    // 1052897 bytes, not a multiple of the 40000-byte pieces served under "/chunked", so the last
    // piece is a partial one.
    const std::string package = make_package((1 << 20) + 4321);
    // What the server sends at each path; under "/chunked/..." the same
    // bytes without a length.
    const std::map<std::string, std::string> bodies = {
        {"/pkg", package},
        {"/flipped", with_flipped_byte(package)},
        {"/short", package.substr(0, package.size() - 1)},
        {"/long", package + "!"},
    };
    // A 64 MiB flood, counted as the server manages to send it.
    const std::string flood_block = make_package(64 * 1024, 7);
    // Written by the server's thread while the test's own thread reads it, hence atomic.
    std::atomic<size_t> flood_sent{0};
    std::atomic<bool> flood_over{false};     // the server is done with it
    // Means something only once flood_over is true; until then false just says that the flood has
    // not ended.
    std::atomic<bool> flood_all_sent{false};

    // Declared before cwd: the directory has to exist before it is entered, and it is destroyed
    // after cwd.
    ScopedTempDir dir{"verified download"};
    ScopedChdir cwd{dir.path()};
    TestServer server;
    // Collects console output while console_capture points here. Tests compare it whole, so one
    // unexpected line fails them.
    std::string said;
    settings_scope restore_settings;

    // Routes are registered before the server starts. Capture begins after the window is open, so
    // nothing printed while opening it ends up in said, which successful downloads must leave
    // empty.
    void SetUp() override
    {
        serve();
        server.start();
        // Short limits keep a stalled transfer from holding up the test run for long.
        settings.limits.connect_seconds = 2;
        settings.limits.package_stall_seconds = 2;
        open_window();
        console_capture = &said;
    }
    // The global pointer is cleared first, because said dies with the fixture and closing the
    // window may still print.
    void TearDown() override
    {
        console_capture = nullptr;
        close_updater_window();
    }

    // Registers each body twice, with and without a length, plus the two floods. A handler only
    // reads the fixture's data, apart from the flood counters.
    void serve()
    {
        using test_http::Request, test_http::Response, test_http::DataSink;
        auto &http = server.http();
        for (const auto &[path, bytes] : bodies) {
            // The handlers keep a pointer to the map's own string, not a copy. The map is const,
            // so its entries stay where they are for as long as the server runs.
            const std::string *body = &bytes;
            http.Get(path, [body](const Request &, Response &res) {
                res.set_content(*body, "application/gzip");
            });
            http.Get("/chunked" + path, [body](const Request &, Response &res) {
                res.set_chunked_content_provider("application/gzip", [body](size_t offset, DataSink &sink) {
                    // The provider is called again with a growing offset. For the whole package,
                    // 26 pieces of 40000 bytes bring it to 1040000, and the last piece is 12897
                    // bytes.
                    size_t n = std::min<size_t>(40000, body->size() - offset);
                    // A failed write means the client has hung up; returning false ends the
                    // response there.
                    if (!sink.write(body->data() + offset, n))
                        return false;
                    // Without a length, done() is what marks the regular end of the body. Missing
                    // it, the client could not tell a finished body from a stalled one.
                    if (offset + n == body->size())
                        sink.done();
                    return true;
                });
            });
        }
        // Runs when a flood response ends, for whatever reason. The result is stored before
        // flood_over, so a test that sees flood_over also sees the right flood_all_sent.
        auto flood_over_with = [this](bool success) {
            flood_all_sent = success;
            flood_over = true;
        };
        // No length, and (practically) no end.
        http.Get("/endless", [this, flood_over_with](const Request &, Response &res) {
            res.set_chunked_content_provider("application/gzip", [this](size_t, DataSink &sink) {
                // The flood does end, after 1024 blocks of 65536 bytes, so a download that never
                // stops reading fails the test instead of hanging it.
                if (flood_sent >= kFloodBytes) {
                    sink.done();
                    return true;
                }
                if (!sink.write(flood_block.data(), flood_block.size()))
                    return false;
                // Counted after a successful write, so a block the client refused is not included.
                flood_sent += flood_block.size();
                return true;
            }, flood_over_with);
        });
        // Announces all 64 MiB in its Content-Length.
        http.Get("/announced", [this, flood_over_with](const Request &, Response &res) {
            res.set_content_provider(kFloodBytes, "application/gzip",
                                     [this](size_t, size_t length, DataSink &sink) {
                // The last piece must not run past the announced length, so length caps the block.
                size_t n = std::min(length, flood_block.size());
                if (!sink.write(flood_block.data(), n))
                    return false;
                flood_sent += n;
                return true;
            }, flood_over_with);
        });
    }

    // Builds the facts a version document would supply. An empty hash or a size of -1 stands for a
    // member that was not promised, which is how the table switches the two checks off separately.
    static package_facts promise(const std::string &sha256, long long size)
    {
        package_facts facts{"", size, ""};
        g_strlcpy(facts.sha256, sha256.c_str(), sizeof facts.sha256);
        return facts;
    }
    package_facts whole_promise() const { return promise(sha256_hex(package), package.size()); }

    // Waits for the server to give up on the flood, then tells whether it
    // sent only a small part of it.
    testing::AssertionResult flood_stopped_early()
    {
        // The client returns as soon as it refuses, while the server notices only at a later
        // write; reading the counter at once would be too early.
        if (!wait_until([this] { return flood_over.load(); }))
            return testing::AssertionFailure() << "the server still sends, " << flood_sent << " bytes so far";
        // The limit is 16 MiB, or 256 blocks. It is far above the promised 100000 bytes because
        // socket buffers accept data that the client never reads.
        if (flood_all_sent || flood_sent > kFloodBytes / 4)
            return testing::AssertionFailure() << "the server sent " << flood_sent << " of "
                                               << kFloodBytes << " bytes";
        return testing::AssertionSuccess() << flood_sent << " bytes sent";
    }
};

// Selects both the expected console line and whether a file may remain.
enum class Outcome { kept, wrong_hash, one_byte_short, too_long };

// One download: the body served, how it is framed, which facts are promised and how it must end.
struct PromiseCase {
    const char *name;
    const char *body;  // which bytes the server sends
    bool chunked;      // without a length
    bool hash;         // the package's SHA-256 is promised
    bool size;         // the package's size is promised
    Outcome outcome;
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const PromiseCase &c, std::ostream *os) { *os << c.name; }

// Where size and hash are both promised, a wrong length is reported as a size error, not as a hash
// mismatch. With the hash alone, the extra byte can only show up as a wrong hash.
const PromiseCase kPromises[] = {
    {"size_and_hash_hold", "/pkg", false, true, true, Outcome::kept},
    {"size_and_hash_hold_without_length", "/pkg", true, true, true, Outcome::kept},
    {"flipped_byte", "/flipped", false, true, true, Outcome::wrong_hash},
    {"one_byte_short", "/short", false, true, true, Outcome::one_byte_short},
    {"one_byte_long", "/long", false, true, true, Outcome::too_long},
    {"one_byte_short_without_length", "/short", true, true, true, Outcome::one_byte_short},
    {"one_byte_long_without_length", "/long", true, true, true, Outcome::too_long},
    {"hash_alone_holds", "/pkg", false, true, false, Outcome::kept},
    {"hash_alone_catches_a_flipped_byte", "/flipped", false, true, false, Outcome::wrong_hash},
    {"hash_alone_catches_an_extra_byte", "/long", true, true, false, Outcome::wrong_hash},
    {"size_alone_holds", "/pkg", true, false, true, Outcome::kept},
    {"size_alone_catches_a_missing_byte", "/short", false, false, true, Outcome::one_byte_short},
    {"size_alone_catches_an_extra_byte", "/long", true, false, true, Outcome::too_long},
};

class PromiseTable : public PromisedDownload, public testing::WithParamInterface<PromiseCase> {};

// Success means a silent console and exactly the package on disk; failure means exactly one
// expected message and an empty directory.
TEST_P(PromiseTable, KeepsOnlyWhatWasPromised)
{
    const PromiseCase &c = GetParam();
    const std::string &sent = bodies.at(c.body);
    // The std::string around the body makes this a string concatenation: "/long" in a chunked case
    // becomes "/chunked/long".
    const std::string path = (c.chunked ? "/chunked" : "") + std::string(c.body);
    // A fact that is not promised is passed as "" or -1, so for "hash_alone_holds" the size is -1
    // and only the hash can decide.
    package_facts facts = promise(c.hash ? sha256_hex(package) : "", c.size ? package.size() : -1);

    int result = downloadfile_from_url(server.url(path).c_str(), kName, &facts);

    if (c.outcome == Outcome::kept) {
        EXPECT_EQ(0, result);
        EXPECT_EQ("", said);
        EXPECT_EQ(Names{kName}, files_in("."));
        EXPECT_TRUE(same_bytes(read_file(kName), package));
        return;
    }
    EXPECT_EQ(-1, result);
    // A short body is reported with both sizes, here 1052897 promised and 1052896 received. An
    // overlong one names only the promise, since the transfer is given up without learning the
    // full length.
    const std::string line = c.outcome == Outcome::wrong_hash       ? sha256_mismatch(package, sent)
                             : c.outcome == Outcome::one_byte_short ? size_mismatch(package.size(), sent.size())
                                                                    : size_exceeded(package.size());
    EXPECT_EQ(line, said);
    // The working directory is the fixture's fresh one, so a name found here can only come from
    // this download.
    EXPECT_EQ(Names{}, files_in(".")) << "neither the package name nor a temporary file is left";
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bodies, PromiseTable, testing::ValuesIn(kPromises),
                         [](const auto &info) { return std::string(info.param.name); });

// Neither a hash nor a Content-Length is there to help: counting the bytes as they arrive is the
// only thing that can stop this transfer.
TEST_F(PromisedDownload, EndlessBodyIsStoppedAtThePromisedSize)
{
    package_facts facts = promise("", kSmallPromise);
    EXPECT_EQ(-1, downloadfile_from_url(server.url("/endless").c_str(), kName, &facts));
    EXPECT_EQ(size_exceeded(kSmallPromise), said);
    EXPECT_EQ(Names{}, files_in("."));
    EXPECT_TRUE(flood_stopped_early());
}

// Here the 64 MiB are known from the header. The promised hash plays no part, as the output is the
// size message and nothing else.
TEST_F(PromisedDownload, LengthBeyondThePromiseIsRefusedAtTheFirstChunk)
{
    package_facts facts = promise(sha256_hex(package), kSmallPromise);
    EXPECT_EQ(-1, downloadfile_from_url(server.url("/announced").c_str(), kName, &facts));
    EXPECT_EQ(size_exceeded(kSmallPromise), said);
    EXPECT_EQ(Names{}, files_in("."));
    EXPECT_TRUE(flood_stopped_early());
}

// The size limit must apply to the final response alone, although the redirect's body passes
// through the same transfer.
TEST_F(PromisedDownload, RedirectBodyLargerThanThePackageDoesNotCount)
{
    // A mirror's redirect page may be larger than a small package; only the
    // final response is the package.
    server.http().Get("/mirror", [this](const test_http::Request &, test_http::Response &res) {
        res.status = 302;
        res.set_header("Location", server.url("/pkg"));
        // 2105794 bytes, twice the promise: counted as package data, this page would fail the
        // download before the redirect was followed.
        res.set_content(std::string(package.size() * 2, 'x'), "text/html");
    });
    package_facts facts = whole_promise();
    EXPECT_EQ(0, downloadfile_from_url(server.url("/mirror").c_str(), kName, &facts)) << said;
    EXPECT_TRUE(same_bytes(read_file(kName), package));
}

// A good package is downloaded first, then each bad one under the same name. The earlier file can
// survive only if new bytes are checked before they take that name.
TEST_F(PromisedDownload, FailedCheckLeavesTheEarlierPackageAlone)
{
    package_facts facts = whole_promise();
    ASSERT_EQ(0, downloadfile_from_url(server.url("/pkg").c_str(), kName, &facts));
    // "/endless" passes the promise of 1052897 bytes at its 17th block: 16 blocks make 1048576, 17
    // make 1114112.
    for (const char *path : {"/flipped", "/short", "/long", "/chunked/long", "/endless"}) {
        // Emptied for each path, so that the check for a message below cannot be met by the
        // previous path's output.
        said.clear();
        EXPECT_EQ(-1, downloadfile_from_url(server.url(path).c_str(), kName, &facts)) << path;
        EXPECT_NE("", said) << path;
        EXPECT_TRUE(same_bytes(read_file(kName), package)) << path;
        EXPECT_EQ(Names{kName}, files_in(".")) << path;
    }
}

// ---- the "upgrade" button with a release key built in ----

// Reads and changes members of a version document.
using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Replaces a member that is already there, and doc takes ownership of value. A member that is
// absent has to be added with one of the cJSON_Add functions, as the expiry cases do.
void set_member(cJSON *doc, const char *name, cJSON *value)
{
    cJSON_ReplaceItemInObjectCaseSensitive(doc, name, value);
}
// A missing member and one that is not a string both read as "".
std::string string_member(cJSON *doc, const char *name)
{
    const char *value = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, name));
    return value ? value : "";
}
// Expects "size" to be present: cJSON returns NaN for a missing number, and that has no integer
// value.
long long size_member(cJSON *doc)
{
    return static_cast<long long>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(doc, "size")));
}

// Signs the document's own terms with key.
void sign_with(cJSON *doc, const std::string &key)
{
    // These two are optional in a document. When absent they enter the message as "" and -1.
    const cJSON *expires = cJSON_GetObjectItemCaseSensitive(doc, "expires");
    const cJSON *index_size = cJSON_GetObjectItemCaseSensitive(doc, "index-size");
    std::string version = string_member(doc, "lastest-version"), url = string_member(doc, "url"),
                sha256 = string_member(doc, "sha256"), index = string_member(doc, "index"),
                index_sha256 = string_member(doc, "index-sha256"),
                descriptor = string_member(doc, "descriptor"), document = string_member(doc, "document");
    // The message is built from the document as it stands now, so a term changed after signing no
    // longer matches. Forgeries that need a valid signature therefore edit first and sign last.
    std::string message = release_message(
        {.version = version, .url = url, .sha256 = sha256, .size = size_member(doc),
         .expires = expires ? expires->valuestring : "", .index_url = index,
         .index_size = index_size ? static_cast<long long>(cJSON_GetNumberValue(index_size)) : -1,
         .index_sha256 = index_sha256, .descriptor = descriptor, .document_url = document});
    // Only "signature" is renewed; "extras-signature" stays as it was.
    set_member(doc, "signature", cJSON_CreateString(sign_release(key, message).c_str()));
}

// The package URL's directory with another file name.
void rename_package(cJSON *doc, const char *name)
{
    std::string url = string_member(doc, "url");
    url = url.substr(0, url.rfind('/') + 1) + name;
    set_member(doc, "url", cJSON_CreateString(url.c_str()));
}

// Expected when a member that signing relies on is absent, as opposed to present but wrong.
const char kUnsigned[] = "version json is not signed: it needs \"sha256\", \"size\" and \"signature\".\n";
const char kBadSignature[] = "version json signature does not verify.\n";

// The publisher's private key and one of somebody else.
struct Keys {
    std::string own, other;
};

// One forgery of a valid document and the console line it must cause. The forge functions capture
// nothing, so plain function pointers can hold them; what they need comes in through keys.
struct RefusedCase {
    const char *name;
    void (*forge)(cJSON *doc, const Keys &keys);
    const char *line;
    // The document as the publisher writes it, with the fine index and the
    // second signature; else as earlier publishers did, with one signature.
    bool with_extras = false;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

// Each entry starts from a correctly signed document and spoils one aspect of it, so the expected
// line shows which check refused it.
const RefusedCase kRefused[] = {
    {"signed_by_another_key",
     [](cJSON *doc, const Keys &keys) { sign_with(doc, keys.other); }, kBadSignature},
    {"signed_for_another_version",
     [](cJSON *doc, const Keys &) { set_member(doc, "lastest-version", cJSON_CreateString("1.2")); },
     kBadSignature},
    {"hash_of_another_package",
     [](cJSON *doc, const Keys &) {
         std::string sha256 = string_member(doc, "sha256");
         // Swapping the first digit for a different one keeps the value well-formed hex of the
         // same length. It fails as a wrong hash, not as a malformed one.
         sha256[0] = sha256[0] == '0' ? '1' : '0';
         set_member(doc, "sha256", cJSON_CreateString(sha256.c_str()));
     },
     kBadSignature},
    {"size_of_another_package",
     [](cJSON *doc, const Keys &) { set_member(doc, "size", cJSON_CreateNumber(size_member(doc) + 1)); },
     kBadSignature},
    {"flipped_signature_byte",
     [](cJSON *doc, const Keys &) {
         std::string raw;
         decode_base64(string_member(doc, "signature"), &raw);
         // The bit is flipped in the decoded bytes and the result encoded again, so the text is
         // still proper base64 of the right length and only the verification can fail.
         raw[10] ^= 0x01;
         set_member(doc, "signature", cJSON_CreateString(encode_base64(raw).c_str()));
     },
     kBadSignature},
    // Whoever carries the document picks the name the package is saved
    // under: the user's settings, the install script, a false version.
    {"url_names_config_ini",
     [](cJSON *doc, const Keys &) { rename_package(doc, "config.ini"); }, kBadSignature},
    {"url_names_the_install_script",
     [](cJSON *doc, const Keys &) { rename_package(doc, "upgrade_install.sh"); },
     kBadSignature},
    {"url_names_a_false_version",
     [](cJSON *doc, const Keys &) { rename_package(doc, "host-tool-9.99.tar.gz"); },
     kBadSignature},
    {"url_on_another_host",
     [](cJSON *doc, const Keys &) {
         set_member(doc, "url", cJSON_CreateString("http://127.0.0.1:9/tool-1.1.tgz"));
     },
     kBadSignature},
    // A v1 signature, over version, hash and size alone, no longer counts.
    {"old_message_without_the_url",
     [](cJSON *doc, const Keys &keys) {
         // Signed with the publisher's own key, so the signature is genuine for this older text.
         // It is refused because the message the updater checks contains more than these three
         // terms.
         std::string message = "upgrade release v1\nversion=" + string_member(doc, "lastest-version") +
                               "\nsha256=" + string_member(doc, "sha256") + "\nsize=" +
                               std::to_string(size_member(doc)) + "\n";
         set_member(doc, "signature", cJSON_CreateString(sign_release(keys.own, message).c_str()));
     },
     kBadSignature},
    {"expiry_added_unsigned",
     [](cJSON *doc, const Keys &) { cJSON_AddStringToObject(doc, "expires", "2099-01-01T00:00:00Z"); },
     kBadSignature},
    {"expired",
     [](cJSON *doc, const Keys &keys) {
         // Added before signing, so the signature covers the date and holds; the refusal then
         // comes from the expiry alone. Added without signing, it gives the signature error of the
         // case above.
         cJSON_AddStringToObject(doc, "expires", "2001-02-03T04:05:06Z");
         sign_with(doc, keys.own);
     },
     "version json expired on 2001-02-03T04:05:06Z.\n"},
    {"no_signature", [](cJSON *doc, const Keys &) { cJSON_DeleteItemFromObject(doc, "signature"); },
     kUnsigned},
    {"no_sha256", [](cJSON *doc, const Keys &) { cJSON_DeleteItemFromObject(doc, "sha256"); },
     kUnsigned},
    {"no_size", [](cJSON *doc, const Keys &) { cJSON_DeleteItemFromObject(doc, "size"); }, kUnsigned},
    {"plain_three_members",
     [](cJSON *doc, const Keys &) {
         for (const char *name : {"sha256", "size", "signature"})
             cJSON_DeleteItemFromObject(doc, name);
     },
     kUnsigned},
    // The fine index is signed by the second signature alone: changing its
    // URL or size, or that signature, is caught although "signature" holds.
    {"fine_index_elsewhere",
     [](cJSON *doc, const Keys &) {
         set_member(doc, "fine-index", cJSON_CreateString("http://127.0.0.1:9/other.fine"));
     },
     kBadSignature, true},
    {"fine_index_size_changed",
     [](cJSON *doc, const Keys &) {
         const cJSON *size = cJSON_GetObjectItemCaseSensitive(doc, "fine-index-size");
         // The old number is read before set_member runs, which frees the item that size points
         // to.
         set_member(doc, "fine-index-size", cJSON_CreateNumber(cJSON_GetNumberValue(size) + 10));
     },
     kBadSignature, true},
    {"flipped_extras_signature_byte",
     [](cJSON *doc, const Keys &) {
         std::string raw;
         decode_base64(string_member(doc, "extras-signature"), &raw);
         raw[10] ^= 0x01;
         set_member(doc, "extras-signature", cJSON_CreateString(encode_base64(raw).c_str()));
     },
     kBadSignature, true},
    {"extras_signed_by_the_first_signature_only",
     [](cJSON *doc, const Keys &) { cJSON_DeleteItemFromObject(doc, "extras-signature"); },
     "version json is not signed: it needs \"sha256\", \"size\" and \"extras-signature\".\n", true},
    {"fine_index_added_unsigned",
     [](cJSON *doc, const Keys &) {
         // The extras were dropped before this runs, so these members are added, not replaced.
         // With no "extras-signature" beside them, the message asks for that member.
         cJSON_AddStringToObject(doc, "fine-index", "http://127.0.0.1:9/tool.fine");
         cJSON_AddNumberToObject(doc, "fine-index-size", 4096);
     },
     "version json is not signed: it needs \"sha256\", \"size\" and \"extras-signature\".\n"},
};

// The document as a publisher that knew no fine index wrote it.
void drop_extras(cJSON *doc)
{
    // With these gone, "signature" is the only signature left, so it alone decides the cases that
    // run without extras. Deleting a member that is not there does nothing.
    for (const char *name : {"fine-index", "fine-index-size", "extras-signature", "compact-index",
                             "signed-members", "members-signature"})
        cJSON_DeleteItemFromObject(doc, name);
}

// The document as a publisher that knew no signed members wrote it, its
// extras under "extras-signature" alone.
void drop_members(cJSON *doc)
{
    // Leaves the fine index and "extras-signature" in place, so a changed fine index has to be
    // caught by that signature and not by the newer one.
    for (const char *name : {"compact-index", "signed-members", "members-signature"})
        cJSON_DeleteItemFromObject(doc, name);
}

// The updater built with a release key, its installation, and a site that
// publishes the package's signed document.
class SignedAction : public UpdaterFixture {
protected:
    SignedAction() : UpdaterFixture("signed action") {}

    const std::string package = make_package((1 << 20) + 777);
    // A fresh pair for each test; the public half goes into the settings and the private half
    // signs the documents.
    const KeyPair keys = make_keys();
    settings_scope restore_settings;

    // The base fixture is set up first, then the key is put in place before a press can fetch the
    // document published last.
    void SetUp() override
    {
        UpdaterFixture::SetUp();
        settings.release_public_key = keys.public_b64;
        publish(signed_document(), package);
    }
    void TearDown() override
    {
        // The expected package is global. Resetting it to "nothing promised" keeps this test's
        // hash and size from being applied to the next test's download.
        expected_package = {"", -1, ""};
        UpdaterFixture::TearDown();
    }

    // The release document for the package, as its publisher makes it.
    std::string signed_document() const
    {
        // The publisher works from a file, so the package is written out first. It lies in root,
        // outside the work directory whose contents the tests list.
        fs::path file = root / kName;
        write_file(file, package);
        std::string doc = make_release_document(file.string(), "1.1", site.package_url(kName),
                                                "a signed release", keys.private_pem);
        // An empty document signals failure. EXPECT is used because ASSERT cannot return from a
        // function that has a result.
        EXPECT_NE("", doc);
        return doc;
    }

    // Document and package are passed separately, so a genuine document can be served with altered
    // bytes and the reverse.
    void publish(const std::string &doc, const std::string &bytes) { site.publish(doc, bytes); }
};

// The counterpart to the refusals below: with a valid signature and matching bytes, the press goes
// all the way to the script.
TEST_F(SignedAction, SignedReleaseIsInstalled)
{
    press();
    ASSERT_TRUE(script_ran(inst)) << said;
    // The package is handed over by a relative path, which is why the script's working directory
    // is checked next.
    EXPECT_EQ((std::vector<std::string>{"2", (inst / "upgrade_install.sh").string(),
                                        std::string("./") + kName, inst.string()}),
              script_args(inst));
    EXPECT_EQ(work.string() + "\n", script_cwd(inst));
    EXPECT_TRUE(same_bytes(script_received(inst), package)) << "the script got exactly the package";
    // Besides the package, the base for the next upgrade and its index stay behind; a temporary
    // file would show up as an extra name.
    EXPECT_EQ((Names{kName, ".upgrade-base", ".upgrade-base.index"}), files_in(work));
    EXPECT_EQ(std::string::npos, said.find("mismatch")) << said;
    EXPECT_EQ(std::string::npos, said.find("signature")) << said;
    EXPECT_EQ("installed", bar_text());
    // After an installation the button stays disabled, while a failed press leaves it usable for
    // another try.
    EXPECT_FALSE(button_usable());
}

// Both functions start from the true package: serve gives the bytes the site sends, line the
// message that those bytes must cause.
struct TamperedCase {
    const char *name;
    std::string (*serve)(const std::string &package);
    std::string (*line)(const std::string &package);
};

void PrintTo(const TamperedCase &c, std::ostream *os) { *os << c.name; }

const TamperedCase kTampered[] = {
    {"flipped_byte", [](const std::string &p) { return with_flipped_byte(p); },
     [](const std::string &p) { return sha256_mismatch(p, with_flipped_byte(p)); }},
    {"one_byte_short", [](const std::string &p) { return p.substr(0, p.size() - 1); },
     [](const std::string &p) { return size_mismatch(p.size(), p.size() - 1); }},
    {"one_byte_long", [](const std::string &p) { return p + "!"; },
     [](const std::string &p) { return size_exceeded(p.size()); }},
};

class TamperedPackage : public SignedAction, public testing::WithParamInterface<TamperedCase> {};

// The document is genuine, so the signature check passes and the press gets as far as the
// download. Only the comparison with the signed size and hash is left to refuse the package.
TEST_P(TamperedPackage, IsNeverInstalled)
{
    const TamperedCase &c = GetParam();
    publish(signed_document(), c.serve(package));
    press();
    // One request shows that the refusal came after the download, not at the document.
    EXPECT_EQ(1, site.package_requests());
    // The two lines must follow each other directly: the reason first, then the general failure.
    EXPECT_NE(std::string::npos, said.find(c.line(package) + kDownloadFail)) << said;
    EXPECT_FALSE(script_ran(inst));
    EXPECT_TRUE(button_usable());
    EXPECT_EQ(Names{}, files_in(work)) << "nothing under the package name, no temporary file";

    // Once the server sends the real package, the same button installs it.
    publish(signed_document(), package);
    // Depends on the failed press having left the button usable and no stale file or state behind.
    press();
    ASSERT_TRUE(script_ran(inst)) << said;
    EXPECT_TRUE(same_bytes(script_received(inst), package));
}

INSTANTIATE_TEST_SUITE_P(Packages, TamperedPackage, testing::ValuesIn(kTampered),
                         [](const auto &info) { return std::string(info.param.name); });

// Run from the installation directory, a document altered in transit to
// name the package after the user's settings, the install script or a
// false version would replace them: the signature must refuse it.
TEST_F(SignedAction, AlteredPackageNameCannotReachTheInstallation)
{
    // With the installation as working directory, a package saved under one of these names would
    // land on the real file.
    work_in(inst);
    const std::string config = read_file(inst / "config.ini");
    for (const char *name : {"config.ini", "upgrade_install.sh", "host-tool-9.99.tar.gz"}) {
        SCOPED_TRACE(name);
        said.clear();
        // Each round starts with a usable button, whatever the previous round did to it.
        set_button_sensitive(true);
        // Signed anew for each name, so the renaming is the only difference from a valid document.
        JsonPtr doc(cJSON_Parse(signed_document().c_str()), cJSON_Delete);
        ASSERT_TRUE(doc);
        rename_package(doc.get(), name);
        // cJSON_Print returns memory the caller owns, to be released with cJSON_free and not with
        // delete.
        std::unique_ptr<char, decltype(&cJSON_free)> altered(cJSON_Print(doc.get()), cJSON_free);
        publish(altered.get(), package);
        press();
        EXPECT_NE(std::string::npos, said.find(kBadSignature)) << said;
        // The site's count runs over the rounds, so zero here also covers the names already tried.
        EXPECT_EQ(0, site.package_requests());
        EXPECT_FALSE(script_ran(inst));
        EXPECT_EQ(config, read_file(inst / "config.ini"));
        EXPECT_EQ(std::string(kRecordingScript), read_file(inst / "upgrade_install.sh"));
        EXPECT_FALSE(fs::exists(inst / "host-tool-9.99.tar.gz"));
    }
}

class RefusedDocument : public SignedAction, public testing::WithParamInterface<RefusedCase> {};

// A refused document must leave no trace: no package request, no version or URL taken over, no
// file and no script run.
TEST_P(RefusedDocument, IsRefusedBeforeAnythingHappens)
{
    const RefusedCase &c = GetParam();
    JsonPtr doc(cJSON_Parse(signed_document().c_str()), cJSON_Delete);
    ASSERT_TRUE(doc);
    // Guards the table itself: if the publisher stopped writing extras, dropping or forging them
    // would prove nothing.
    ASSERT_TRUE(cJSON_GetObjectItemCaseSensitive(doc.get(), "extras-signature"));
    if (!c.with_extras)
        drop_extras(doc.get());
    else
        drop_members(doc.get());
    // Runs after the trimming, so that members a forgery adds are not removed again. The second
    // key comes from a new pair that the updater has never been given.
    c.forge(doc.get(), Keys{keys.private_pem, make_keys().private_pem});
    std::unique_ptr<char, decltype(&cJSON_free)> forged(cJSON_Print(doc.get()), cJSON_free);
    publish(forged.get(), package);

    press();  // the first check: nothing was accepted before
    EXPECT_NE(std::string::npos, said.find(c.line)) << said;
    EXPECT_EQ(0, site.package_requests());
    EXPECT_NE("", bar_text());
    EXPECT_EQ(" The version document could not be used: " + bar_text() + " ", label_text())
        << "nothing usable was read: no false \"latest\", and the label says why, as the bar does";
    // The version, the URL and the expected size all keep their empty values, so a later press has
    // nothing of the refused document to work with.
    EXPECT_STREQ("", upgrade.lastest_version);
    EXPECT_STREQ("", upgrade.url);
    EXPECT_EQ(-1, expected_package.size);
    EXPECT_TRUE(button_usable());
    EXPECT_FALSE(script_ran(inst));
    EXPECT_EQ(Names{}, files_in(work));
}

INSTANTIATE_TEST_SUITE_P(Documents, RefusedDocument, testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- end to end: upgrade-publish, a static web server, the installed updater ----

class PublishedRelease : public testing::Test {
protected:
    ScopedTempDir root{"published release"};
    // The space in the name runs through the paths given to the updater and the script, so one
    // that is split at blanks would fail these tests.
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    fs::path site = root / "site";  // the static files the web server serves
    // Kept beside the site directory, not in it, so the web server does not serve the private key.
    fs::path key = root / "keys" / "release.key";
    const std::string package = make_package((2 << 20) + 99);
    TestServer server;

    void SetUp() override
    {
        // A window this process built and destroyed must be gone from the
        // X server before we look for the updater's.
        gdk_display_sync(gdk_display_get_default());

        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(work);
        fs::create_directories(site);
        fs::create_directories(key.parent_path());

        ASSERT_TRUE(server.http().set_mount_point("/", site.string()));
        // Started before the release is made, because the URLs written into the document contain
        // the server's address.
        server.start();

        // The key has to exist before the release step can sign with it. Keygen also writes the
        // public half to the same path with ".pub" added.
        RunResult keygen = run_program({PUBLISH_BINARY, "keygen", key.string()});
        ASSERT_EQ(0, keygen.status) << keygen.errors;
        // In place before the release step, which is given this file's path to describe.
        write_file(site / kName, package);
        RunResult release = run_program({PUBLISH_BINARY, "release", "--document-url", server.url("/version.json"),
                                         (site / kName).string(), "1.1",
                                         server.url(std::string("/") + kName), "an end-to-end release",
                                         key.string(), (site / "version.json").string()});
        ASSERT_EQ(0, release.status) << release.errors;
    }

    // Returns once the updater has printed both versions. By then it has read the document, so a
    // press has a package to ask for. The caller owns the process.
    std::unique_ptr<Child> start_updater()
    {
        auto updater = std::make_unique<Child>(
            std::vector<std::string>{(inst / "upgrade").string(), server.url("/version.json")}, work.string());
        EXPECT_TRUE(updater->wait_for_output("last ver : 1.1, cur ver : 1.0\n")) << updater->output();
        return updater;
    }

    // The updater is another process, so its window is found through the X server by title. The id
    // is returned for close_window; 0 means that no window was found.
    static XWindowId press_upgrade()
    {
        XWindowId window = press_upgrade_button(kTitle);
        EXPECT_NE(0u, window);
        return window;
    }
};

TEST_F(PublishedRelease, UpdaterInstallsWhatThePublisherWrote)
{
    // This updater was built without a key; the document must still verify
    // under the one keygen wrote, as a keyed build would demand.
    std::vector<std::string> keys;
    // Receives the reason when parsing fails, for the assertion's message.
    std::string why;
    bool binding_required = false;
    ASSERT_TRUE(parse_release_keys(read_file(key.string() + ".pub"), &keys, &why, &binding_required)) << why;
    upgrade_info info{};
    package_facts facts{"", -1, ""};
    // The keys, the document's address and the binding flag read from the key file go in together.
    // The address must be the one passed as "--document-url", or the document would not match.
    int parsed = parse_upgrade_json(read_file(site / "version.json").c_str(), info.lastest_version,
                                    info.url, info.descriptor, facts,
                                    {keys, server.url("/version.json"), binding_required});
    EXPECT_EQ(0, parsed);
    EXPECT_EQ(sha256_hex(package), facts.sha256);
    EXPECT_EQ(static_cast<long long>(package.size()), facts.size);

    auto updater = start_updater();
    XWindowId window = press_upgrade();
    // The script runs outside this process, so its records are read only after it reports that it
    // is done.
    ASSERT_TRUE(wait_until([&] { return script_done(inst); })) << updater->output();
    EXPECT_EQ((std::vector<std::string>{"2", (inst / "upgrade_install.sh").string(),
                                        std::string("./") + kName, inst.string()}),
              script_args(inst));
    EXPECT_TRUE(same_bytes(script_received(inst), package)) << "the script got the package whole";
    EXPECT_EQ(std::string::npos, updater->output().find("mismatch")) << updater->output();
    // Closing the window is what ends the updater; exit status 0 then shows an orderly end.
    close_window(window);
    EXPECT_EQ(0, updater->wait());
}

TEST_F(PublishedRelease, AlteredPackageIsNeverInstalled)
{
    const std::string altered = with_flipped_byte(package);
    // Overwritten after the release was made, so the document still promises the original. A
    // flipped byte leaves the size right, which makes the hash the only check that can catch it.
    write_file(site / kName, altered);

    auto updater = start_updater();
    XWindowId window = press_upgrade();
    // Waiting for the failure line first gives the checks below their meaning: before it, a
    // missing script run could just mean that the download was still going on.
    EXPECT_TRUE(updater->wait_for_output(sha256_mismatch(package, altered) + kDownloadFail))
        << updater->output();
    EXPECT_FALSE(script_ran(inst)) << "the script never ran";
    EXPECT_EQ(Names{}, files_in(work));
    close_window(window);
    EXPECT_EQ(0, updater->wait());
}

}  // namespace
