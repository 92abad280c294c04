/*
 * Produces what a release sets beside its package: the fine index and the compact sections as
 * staged files, and the JSON text that points to the compact index. Both stagers open the package
 * again by name, stream their output through stage_stream into a temporary, and hold its length to
 * one worked out beforehand from the fine counts. Neither gives a file its final name; that waits
 * for commit_files on the caller's staged_file.
 */
#include "publish/fine_publish.h"

#include "check/release_signature.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "common/upgrade_globals.h"
#include "format/compact_index.h"
#include "format/fine_index.h"
#include "publish/command_line.h"
#include "publish/release_checks.h"

#include <cJSON.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

// Has to use the same layout stage_fine_index passes to write_fine_index, since this result is the
// length that output is held to.
long long fine_index_size(const std::vector<uint16_t> &counts)
{
    return static_cast<long long>(fine_index_length(counts, default_fine_layout));
}

bool stage_fine_index(const std::string &package_path, const chunk_index &top,
                      const std::vector<uint16_t> &counts, const std::string &index_sha256,
                      staged_file *out)
{
    // O_NONBLOCK: a FIFO put at the name since it was hashed must not hold
    // the tool up; it then fails as a package that changed.
    fd_owner package(open(package_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!package.is_open()) {
        say_error("cannot read %s: %s.\n", package_path.c_str(), strerror(errno));
        return false;
    }
    const long long expected = fine_index_size(counts);
    long long written = 0;
    // Streamed: a large package's fine index is never held whole.
    return stage_stream(package_path + fine_suffix, [&](int fd) -> const char * {
        // Cleared so that an error left by an earlier call is not reported as the reason below;
        // zero afterwards selects the "changed" message.
        errno = 0;
        const bool made = write_fine_index(package.get(), top, counts, index_sha256, default_fine_layout,
                                           [&](std::string_view piece) {
                                               written += static_cast<long long>(piece.size());
                                               return write_all(fd, piece.data(), piece.size());
                                           });
        // Success from the writer is not enough: an output shorter or longer than the counts
        // promise is refused too. A non-null answer makes stage_stream fail, and the temporary
        // then goes with *out.
        if (made && written == expected)
            return nullptr;
        return errno ? strerror(errno) : "the package changed since it was indexed";
    }, 0644, out);
}

bool compact_urls_fit(const std::string &package_url)
{
    // Needed only for the size of its URL field. The test with >= keeps a byte for the terminating
    // NUL, and the sections URL is held to the same limit.
    const package_facts facts{};
    for (const char *suffix : {compact_suffix, compact_sections_suffix}) {
        const std::string url = sibling_url_of(package_url, suffix);
        if (url.size() >= sizeof facts.compact_index_url || !fits_signed_line(url))
            return false;
    }
    return true;
}

std::string compact_index_member(const std::string &package_url, const std::string &compact,
                                 const std::vector<uint16_t> &counts)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_CreateObject(), cJSON_Delete);
    const std::string url = sibling_url_of(package_url, compact_suffix);
    const std::string sections = sibling_url_of(package_url, compact_sections_suffix);
    // Each call returns null when memory runs out, which ends the chain and gives "". With no fine
    // counts, "sections" is left out and the member is still valid.
    if (!json || !cJSON_AddStringToObject(json.get(), "url", url.c_str()) ||
        !cJSON_AddNumberToObject(json.get(), "size", static_cast<double>(compact.size())) ||
        !cJSON_AddStringToObject(json.get(), "sha256", sha256_hex(compact).c_str()) ||
        (!counts.empty() && !cJSON_AddStringToObject(json.get(), "sections", sections.c_str())))
        return "";
    // The printed text belongs to cJSON's allocator, so cJSON_free releases it. A null result must
    // become "" before a std::string is built from it.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(json.get()), cJSON_free);
    return text ? std::string(text.get()) : "";
}

bool stage_compact_sections(const std::string &package_path, const chunk_index &top,
                            const std::vector<uint16_t> &counts, staged_file *out)
{
    fd_owner package(open(package_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!package.is_open()) {
        say_error("cannot read %s: %s.\n", package_path.c_str(), strerror(errno));
        return false;
    }
    // The last offset serves as the end of all sections, so it is the whole file's length.
    const uint64_t expected = compact_section_offsets(counts).back();
    uint64_t written = 0;
    return stage_stream(package_path + compact_sections_suffix, [&](int fd) -> const char * {
        errno = 0;
        const bool made = write_compact_sections(package.get(), top, counts, [&](std::string_view piece) {
            written += piece.size();
            return write_all(fd, piece.data(), piece.size());
        });
        if (made && written == expected)
            return nullptr;
        return errno ? strerror(errno) : "the package changed since it was indexed";
    }, 0644, out);
}
