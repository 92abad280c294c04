#include "publish/verify.h"

#include "check/release_keys.h"
#include "check/version_document.h"
#include "check/version_fetch.h"
#include "common/console.h"
#include "common/fd_io.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "delta/chunk_index_fetch.h"
#include "delta/range_fetch.h"
#include "download/download.h"
#include "format/chunker.h"
#include "publish/command_line.h"
#include "publish/signal_cleanup.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>

const char verify_arguments[] = "URL [PUBLIC_KEY]";

const char verify_help[] =
    "Fetches the version document at URL and checks its signature with PUBLIC_KEY\n"
    "(base64, a line of release.pub, or the whole text of one, \"$(cat release.pub)\",\n"
    "whose options then hold too; without it, the key the tool was built with).\n"
    "Only a document that passes is followed: its package is fetched, never\n"
    "beyond the signed size, and its size, hash and chunk index are checked, and\n"
    "whether its server answers range requests, which differential upgrades need.\n"
    "One line per finding on standard output; it stops at the first that fails.\n"
    "Exit status 0 when all hold, 1 when one does not, 2 for a wrong call.\n"
    "\n"
    "  -h, --help   print this help\n";

namespace {

namespace fs = std::filesystem;

// The library's diagnostics, kept while verify runs so that each failure
// is told once, on standard error, in verify's own words.
class console_to_text {
public:
    console_to_text() : saved_(console_capture) { console_capture = &said; }
    ~console_to_text() { console_capture = saved_; }
    console_to_text(const console_to_text &) = delete;
    console_to_text &operator=(const console_to_text &) = delete;

    // The last line said, without its full stop and line feed.
    std::string last() const
    {
        std::string line = said.substr(0, said.empty() ? 0 : said.size() - 1);
        line = line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
        return !line.empty() && line.back() == '.' ? line.substr(0, line.size() - 1) : line;
    }

    std::string said;

private:
    std::string *saved_;
};

// A directory of verify's own for the package, gone on every path.
class temp_directory {
public:
    temp_directory()
    {
        std::string pattern = (fs::temp_directory_path() / "upgrade-verify-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            path = pattern;
            slot_ = remove_directory_on_signal(path.c_str());
        }
    }
    ~temp_directory()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
        forget_on_signal(slot_);
    }
    temp_directory(const temp_directory &) = delete;
    temp_directory &operator=(const temp_directory &) = delete;

    std::string path;  // "" when none could be made

private:
    int slot_ = -1;
};

// Why the document's chunk index does not describe the package at path, or
// "" when it does. The index is fetched under the updater's own limits, and
// the package is compared with it chunk by chunk as it is read: whatever
// sizes a hostile index names, memory stays that of the index and two chunks.
std::string index_fault_of(const package_facts &facts, const std::string &path)
{
    std::string why;
    std::optional<chunk_index> published = fetch_chunk_index(facts, &why);
    if (!published)
        return why;
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        return "the package cannot be read";
    size_t seen = 0;
    bool same = chunk_stream(fd.get(), published->params, [&](const chunk &c) {
        if (seen == published->chunks.size())
            return false;
        const chunk &p = published->chunks[seen++];
        return c.offset == p.offset && c.length == p.length && c.sha256 == p.sha256;
    });
    if (!same || seen != published->chunks.size())
        return "it does not describe the package";
    return "";
}

// Why the package's server cannot serve a differential upgrade, or "" when
// it answers range requests with the package's own bytes: its first and
// last byte, fetched as the updater fetches chunks.
std::string range_fault_of(const char *url, const std::string &path, long long size)
{
    std::vector<byte_range> ranges = {{0, 1}};
    if (size > 2)
        ranges.push_back({static_cast<uint64_t>(size - 1), 1});
    std::vector<std::string> got(ranges.size());
    fetch_result fetched = fetch_ranges(
        url, ranges, static_cast<uint64_t>(size),
        [&](size_t index, uint64_t at, const char *data, size_t length) {
            got[index].resize(at);
            got[index].append(data, length);
            return got[index].size() <= ranges[index].length;
        },
        nullptr, nullptr);
    if (fetched.status != fetch_status::done)
        return fetched.reason.empty() ? "the requests failed" : fetched.reason;
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (size_t i = 0; i < ranges.size(); ++i) {
        char byte;
        if (!pread_all(fd.get(), &byte, 1, ranges[i].offset) || got[i] != std::string(1, byte))
            return "its ranges hold other bytes than the package";
    }
    return "";
}

// The package's checks in order, each reported, stopping at the first
// that fails.
bool check_package(const char *url, const package_facts &facts, console_to_text &console)
{
    temp_directory dir;
    if (dir.path.empty()) {
        say_error("cannot make a temporary directory: %s.\n", strerror(errno));
        return false;
    }
    const std::string path = dir.path + "/package";
    // Held to the signed size as it arrives; its hash is checked apart, so
    // that each fault is named on its own.
    package_facts bound = facts;
    bound.sha256[0] = '\0';
    if (downloadfile_from_url(url, path.c_str(), &bound) != 0) {
        const std::string failure = last_download_failure();
        if (failure != "wrong size") {
            say_error("cannot fetch the package %s: %s.\n", url, console.last().c_str());
            return false;
        }
        printf("size : FAILED (%s)\n", console.last().c_str());
        return false;
    }
    printf("size : ok (%lld bytes)\n", facts.size);
    std::string sha256;
    long long size;
    if (!sha256_of_file(path, &sha256, &size) || sha256 != facts.sha256) {
        printf("sha256 : FAILED (%s, the document says %s)\n", sha256.c_str(), facts.sha256);
        return false;
    }
    printf("sha256 : ok\n");
    if (!facts.index_url[0]) {
        printf("index : none (every upgrade downloads the whole package)\n");
        return true;
    }
    if (std::string fault = index_fault_of(facts, path); !fault.empty()) {
        printf("index : FAILED (%s)\n", fault.c_str());
        return false;
    }
    printf("index : ok\n");
    if (std::string fault = range_fault_of(url, path, size); !fault.empty()) {
        printf("ranges : FAILED (the package's server does not answer range requests: %s; differential "
               "upgrades cannot work from it, every upgrade downloads the whole package)\n",
               fault.c_str());
        return false;
    }
    printf("ranges : ok\n");
    return true;
}

}  // namespace

bool verify_release(const std::string &url, const release_key_set &keys)
{
    console_to_text console;
    std::optional<std::string> text = get_version_jsonstr_from_url(url.c_str());
    if (!text) {
        say_error("cannot fetch the version document %s: %s.\n", url.c_str(), console.last().c_str());
        return false;
    }
    upgrade_info info{};
    package_facts facts{};
    if (parse_upgrade_json(text->c_str(), info.lastest_version, info.url, info.descriptor, facts,
                           {keys.keys, url, keys.binding_required}) != 0) {
        const std::string why = console.last();
        // Only to tell a forged or unsigned document from no document at all.
        bool a_document = parse_upgrade_json(text->c_str(), info.lastest_version, info.url, info.descriptor,
                                             facts, {{}, url}) == 0;
        printf("%s : FAILED\n", a_document ? "signature" : "document");
        say_error("the version document is refused (%s): nothing it names is fetched.\n", why.c_str());
        return false;
    }
    printf("signature : ok\nversion : %s\npackage : %s\n", info.lastest_version, info.url);
    fflush(stdout);
    return check_package(info.url, facts, console);
}

int verify_command(int argc, char **argv)
{
    parsed_call call;
    if (!parse_call(argc, argv, {}, [](int, const char *) { return false; }, &call))
        return exit_wrong_call;
    if (call.help)
        return exit_help;
    if (call.operands.size() != 1 && call.operands.size() != 2) {
        say_error("verify takes 1 or 2 operands, not %zu.\n", call.operands.size());
        return exit_wrong_call;
    }
    std::string key = call.operands.size() == 2 ? call.operands[1] : settings.release_public_key;
    if (key.empty()) {
        say_error("verify needs the public key (an operand, or a build with UPGRADE_PUBLIC_KEY).\n");
        return exit_wrong_call;
    }
    // A key file's text, as the installation holds it: its options too.
    release_key_set keys{{key}};
    std::string why;
    if (key.find_first_of("\n#") != std::string::npos &&
        !parse_release_keys(key, &keys.keys, &why, &keys.binding_required)) {
        say_error("the public key is no key file's text: %s.\n", why.c_str());
        return exit_wrong_call;
    }
    return verify_release(call.operands[0], keys) ? exit_done : exit_failed;
}
