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
#include "format/compact_index.h"
#include "format/fine_index.h"
#include "publish/command_line.h"
#include "publish/fine_publish.h"
#include "publish/package_version.h"
#include "publish/release_checks.h"
#include "publish/release_command.h"
#include "publish/signal_cleanup.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

const char verify_arguments[] = "URL [PUBLIC_KEY]";

const char verify_help[] =
    "Fetches the version document at URL and checks its signature with PUBLIC_KEY\n"
    "(a key file such as release.pub, whose options then hold too; a key in base64,\n"
    "a line of release.pub; or the whole text of one, \"$(cat release.pub)\";\n"
    "without it, the key the tool was built with). A key file's #!threshold K asks\n"
    "for K of its keys; the line \"keys\" tells how many signed (sign adds one).\n"
    "Only a document that passes is\n"
    "followed: its package is fetched, never beyond the signed size, and its size,\n"
    "hash, VERSION file (which must say the signed version) and chunk index are\n"
    "checked, whether its server answers range requests, which differential\n"
    "upgrades need, its fine index: there, of the signed size, the one of this\n"
    "package, and served by range, and its compact index and sections, the ones\n"
    "of this package.\n"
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
// "" when it does, and it is in *published. The index is fetched under the
// updater's own limits, and the package is compared with it chunk by chunk
// as it is read: whatever sizes a hostile index names, memory stays that of
// the index and two chunks.
std::string index_fault_of(const package_facts &facts, const std::string &path,
                           std::optional<chunk_index> &published)
{
    std::string why;
    published = fetch_chunk_index(facts, &why);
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

// Whether the package's VERSION file, if it has one, says the signed
// version; reported.
bool check_version_file(const std::string &path, const std::string &version)
{
    const package_version_file file = read_package_version(path);
    if (file.state == package_version_file::none) {
        printf("VERSION file : none\n");
        return true;
    }
    if (std::string fault = package_version_fault(file, version, "the package"); !fault.empty()) {
        printf("VERSION file : FAILED (%s)\n", fault.c_str());
        return false;
    }
    printf("VERSION file : ok (%s)\n", file.version.c_str());
    return true;
}

// Why the fine index the document names is not what updaters can use, or
// "": it must be there, of the signed size, the fine index of the package
// at package_path (which `index` describes), and served by range, as
// updaters fetch it. Fetched into dir.
std::string fine_fault_of(const std::string &package_url, const package_facts &facts,
                          const std::string &package_path, const chunk_index &index, const std::string &dir,
                          console_to_text &console)
{
    const std::string path = dir + "/fine";
    package_facts bound{};
    bound.size = facts.fine_index_size;
    bound.sha256[0] = '\0';
    if (downloadfile_from_url(facts.fine_index_url, path.c_str(), &bound) != 0) {
        const std::string failure = last_download_failure();
        if (failure == "wrong size") {
            // The download's words are a package's.
            std::string said = console.last();
            const std::string_view package_words = "package size mismatch: ";
            if (said.starts_with(package_words))
                said.erase(0, package_words.size());
            return "not of the signed size (" + said + ")";
        }
        const std::string name = sibling_url_of(package_url.substr(package_url.rfind('/') + 1), fine_suffix);
        return std::string("cannot fetch ") + facts.fine_index_url + " (" +
               (failure.rfind("HTTP ", 0) == 0 ? failure : console.last()) + "): upload " + name +
               " beside the package";
    }
    fd_owner fine(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string header(fine_header_size, '\0');
    const char *why = "it is shorter than its header";
    if (!fine.is_open() || !pread_all(fine.get(), header.data(), header.size(), 0) ||
        !read_fine_header(header, default_fine_layout, facts.index_sha256, &why))
        return std::string("not the fine index of this release (") + why + ")";
    // What release would write for this package, compared as it is made.
    fd_owner package(open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<std::vector<uint16_t>> counts =
        package.is_open() ? count_fine_chunks(package.get(), index, default_fine_layout) : std::nullopt;
    uint64_t at = 0;
    std::string held;
    const bool same = counts && write_fine_index(package.get(), index, *counts, facts.index_sha256,
                                                 default_fine_layout, [&](std::string_view piece) {
                                                     held.resize(piece.size());
                                                     if (!pread_all(fine.get(), held.data(), held.size(), at))
                                                         return false;
                                                     at += piece.size();
                                                     return held == piece;
                                                 });
    if (!same || static_cast<long long>(at) != facts.fine_index_size)
        return "it does not describe the package";
    if (std::string fault = range_fault_of(facts.fine_index_url, path, facts.fine_index_size); !fault.empty())
        return "its server does not answer range requests for it: " + fault;
    return "";
}

// Why the file at url, fetched into path (at most `size` bytes), is not
// `want`, or "".
std::string fetched_fault_of(const char *url, const std::string &path, long long size,
                             const std::function<bool(int fd)> &same, console_to_text &console)
{
    package_facts bound{};
    bound.size = size;
    if (downloadfile_from_url(url, path.c_str(), &bound) != 0) {
        const std::string failure = last_download_failure();
        return std::string("cannot fetch ") + url + " (" +
               (failure.rfind("HTTP ", 0) == 0 || failure == "wrong size" ? failure : console.last()) + ")";
    }
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.is_open() && same(fd.get()) ? "" : "it does not describe the package";
}

// Why the compact index the document names, or its sections, are not what
// release writes for the package at package_path (which `index`
// describes), or "": newer updaters fetch them in place of the chunk
// index and the fine index's table, and the sections by range.
std::string compact_fault_of(const package_facts &facts, const std::string &package_path,
                             const chunk_index &index, const std::string &dir, console_to_text &console)
{
    fd_owner package(open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<std::vector<uint16_t>> counts =
        package.is_open() ? count_fine_chunks(package.get(), index, default_fine_layout) : std::nullopt;
    if (!counts)
        return "the package cannot be read";
    const std::string compact = format_compact_index(index, *counts);
    const std::string head_path = dir + "/compact";
    std::string fault = fetched_fault_of(facts.compact_index_url, head_path, facts.compact_index_size,
                                         [&](int fd) {
                                             std::string held(compact.size(), '\0');
                                             return pread_all(fd, held.data(), held.size(), 0) && held == compact;
                                         },
                                         console);
    if (!fault.empty() || !facts.compact_sections_url[0])
        return fault;
    const long long sections = static_cast<long long>(compact_section_offsets(*counts).back());
    const std::string sections_path = dir + "/sections";
    fault = fetched_fault_of(facts.compact_sections_url, sections_path, sections,
                             [&](int fd) {
                                 uint64_t at = 0;
                                 std::string held;
                                 return write_compact_sections(package.get(), index, *counts, [&](std::string_view piece) {
                                     held.resize(piece.size());
                                     const bool same = pread_all(fd, held.data(), held.size(), at) && held == piece;
                                     at += piece.size();
                                     return same;
                                 });
                             },
                             console);
    if (!fault.empty())
        return "its sections: " + fault;
    if (std::string ranges = range_fault_of(facts.compact_sections_url, sections_path, sections); !ranges.empty())
        return "its sections' server does not answer range requests: " + ranges;
    return "";
}

// The package's checks in order, each reported, stopping at the first
// that fails.
bool check_package(const char *url, const char *version, const package_facts &facts, console_to_text &console)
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
    if (!check_version_file(path, version))
        return false;
    if (!facts.index_url[0]) {
        printf("index : none (every upgrade downloads the whole package)\n");
        return true;
    }
    std::optional<chunk_index> index;
    if (std::string fault = index_fault_of(facts, path, index); !fault.empty()) {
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
    fflush(stdout);
    if (!facts.fine_index_url[0]) {
        printf("fine index : none (each changed chunk is downloaded whole)\n");
    } else if (std::string fault = fine_fault_of(url, facts, path, *index, dir.path, console); !fault.empty()) {
        printf("fine index : FAILED (%s; upgrades download each changed chunk whole)\n", fault.c_str());
        return false;
    } else {
        printf("fine index : ok\n");
    }
    if (!facts.compact_index_url[0]) {
        printf("compact index : none (updaters fetch the chunk index)\n");
        return true;
    }
    if (std::string fault = compact_fault_of(facts, path, *index, dir.path, console); !fault.empty()) {
        printf("compact index : FAILED (%s; updaters fetch the chunk index)\n", fault.c_str());
        return false;
    }
    printf("compact index : ok\n");
    return true;
}

// A description on one line: a line feed or another control byte in it
// shown as an escape ("\n", "\x1b"), a backslash doubled.
std::string on_one_line(const std::string &text)
{
    std::string line;
    for (unsigned char c : text) {
        char escape[5];
        if (c == '\\' || c == '\n' || c == '\t') {
            line += '\\';
            line += c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(escape, sizeof escape, "\\x%02x", c);
            line += escape;
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

// What users are shown: "description : ..." for every language the
// document has none for, then each of its own, "description de : ...".
void print_descriptions(const version_offer &offer)
{
    printf("description : %s\n", on_one_line(offer.descriptor).c_str());
    std::vector<language_description> sorted = offer.descriptions;
    std::sort(sorted.begin(), sorted.end(),
              [](const language_description &a, const language_description &b) { return a.language < b.language; });
    for (const language_description &d : sorted)
        printf("description %s : %s\n", d.language.c_str(), on_one_line(d.text).c_str());
}

// The keys that `key` gives: a key file it names, read as the installation
// reads release.pub (its options too); the text of one; or one key. False
// after a line saying why it is none of these.
bool read_key_argument(const std::string &key, release_key_set *keys)
{
    struct stat st;
    std::string why;
    if (lstat(key.c_str(), &st) == 0) {
        std::string text;
        if (!read_small_file(key, &text, &why)) {
            say_error("cannot read the key file %s: %s.\n", key.c_str(), why.c_str());
            return false;
        }
        if (!parse_release_keys(text, &keys->keys, &why, &keys->binding_required, &keys->threshold)) {
            const bool private_key = text.find("PRIVATE KEY") != std::string::npos;
            say_error("%s is no public key file: %s%s.\n", key.c_str(), why.c_str(),
                      private_key ? " (it holds a private key; give its .pub, or release.pub)" : "");
            return false;
        }
        return true;
    }
    const int missing = errno;
    if (key.find_first_of("\n#") != std::string::npos) {
        // A key file's text, as the installation holds it: its options too.
        if (!parse_release_keys(key, &keys->keys, &why, &keys->binding_required, &keys->threshold)) {
            say_error("the public key is no key file's text: %s.\n", why.c_str());
            return false;
        }
        return true;
    }
    if (!parse_release_keys(key, &keys->keys, &why)) {
        say_error("%s is neither a public key (base64 of 32 bytes) nor a key file (%s).\n", key.c_str(),
                  strerror(missing));
        return false;
    }
    return true;
}

// "keys : ok (signed by 2 keys of 3; release.pub asks for 2)": how far the
// document is from the threshold, which a release signed on several
// machines is checked by before it is announced.
void print_signing_keys(const std::string &text, const release_key_set &keys)
{
    int signers = 0;
    read_document_claims(text.c_str(), [&](const document_claims &claims) {
        signers = signing_key_count(claims, keys.keys);
    });
    printf("keys : ok (signed by %d key%s of %zu; release.pub asks for %d)\n", signers, signers == 1 ? "" : "s",
           keys.keys.size(), keys.threshold);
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
    std::variant<version_offer, refusal> read =
        read_version_offer(text->c_str(), {keys.keys, url, keys.binding_required, keys.threshold});
    if (const refusal *refused = std::get_if<refusal>(&read)) {
        say(*refused);
        const std::string why = console.last();
        // Only to tell a forged or unsigned document from no document at all.
        bool a_document = parse_upgrade_json(text->c_str(), info.lastest_version, info.url, info.descriptor,
                                             facts, {{}, url}) == 0;
        printf("%s : FAILED\n", a_document ? "signature" : "document");
        say_error("the version document is refused (%s): nothing it names is fetched.\n", why.c_str());
        return false;
    }
    const version_offer &offer = std::get<version_offer>(read);
    printf("signature : ok\n");
    print_signing_keys(*text, keys);
    printf("version : %s\npackage : %s\n", offer.version, offer.url);
    print_descriptions(offer);
    // The versions withdrawn, on one line.
    if (!offer.facts.withdrawn.empty()) {
        std::string listed;
        for (const std::string &version : offer.facts.withdrawn)
            listed += (listed.empty() ? "" : ", ") + on_one_line(version);
        printf("withdrawn : %s\n", listed.c_str());
    }
    fflush(stdout);
    return check_package(offer.url, offer.version, offer.facts, console);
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
    release_key_set keys;
    if (!read_key_argument(key, &keys))
        return exit_wrong_call;
    return verify_release(call.operands[0], keys) ? exit_done : exit_failed;
}
