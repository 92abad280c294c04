#include "publish/content_publish.h"

#include "common/fd_io.h"
#include "common/sha256.h"
#include "format/chunk_index.h"
#include "publish/command_line.h"
#include "publish/release_checks.h"

#include <cJSON.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The first stretch of the content each recipe is tried on before the
// whole: long enough to hold many deflate blocks, short enough that trying
// every level of every compressor takes seconds.
constexpr size_t trial_size = 4 << 20;

// The levels to try, the one the header's extra flags name first: 2 is
// written for the slowest level, 4 for the fastest.
std::vector<int> levels_for(const std::string &header)
{
    const unsigned char extra = header.size() > 8 ? static_cast<unsigned char>(header[8]) : 0;
    const int first = extra == 2 ? 9 : extra == 4 ? 1 : 6;
    std::vector<int> levels{first};
    for (int level = 1; level <= 9; ++level) {
        if (level != first)
            levels.push_back(level);
    }
    return levels;
}

// A sink that compares what it is given with the package's bytes from
// `from` on, and stops at the first that differs, or when `until` bytes
// were compared.
struct comparison {
    int package_fd;
    uint64_t at = 0;
    uint64_t until = UINT64_MAX;
    bool differs = false;
    std::vector<char> theirs = {};
    bool take(const char *data, size_t size)
    {
        size = static_cast<size_t>(std::min<uint64_t>(size, until - at));
        theirs.resize(size);
        ssize_t got = pread(package_fd, theirs.data(), size, static_cast<off_t>(at));
        if (got != static_cast<ssize_t>(size) || memcmp(theirs.data(), data, size) != 0) {
            differs = true;
            return false;
        }
        at += size;
        return at < until;
    }
};

// A memory file holding the content's first stretch; not open when the
// content is no longer than the stretch.
fd_owner first_stretch(int content_fd, off_t content_size)
{
    if (content_size <= static_cast<off_t>(trial_size))
        return fd_owner();
    fd_owner stretch(memfd_create("content-stretch", MFD_CLOEXEC));
    std::vector<char> bytes(trial_size);
    if (!stretch.is_open() || !pread_all(content_fd, bytes.data(), bytes.size(), 0) ||
        !write_all(stretch.get(), bytes.data(), bytes.size()))
        return fd_owner();
    return stretch;
}

// Whether recipe makes the first half of what it makes of the stretch as
// the package has it: the end of that output, made where the stretch
// stops, is the only part that may differ.
bool stretch_matches(const repack_recipe &recipe, int stretch, int package_fd)
{
    std::string made, why;
    if (!compress_with(recipe, stretch, [&](const char *data, size_t size) {
            made.append(data, size);
            return true;
        }, &why))
        return false;
    comparison compare{package_fd};
    compare.until = recipe.header.size() + (made.size() - recipe.header.size()) / 2;
    compare.take(made.data(), static_cast<size_t>(compare.until));
    return !compare.differs && compare.at == compare.until;
}

// Whether recipe makes the whole package from the content, byte for byte.
bool whole_matches(const repack_recipe &recipe, int content_fd, int package_fd, off_t package_size)
{
    comparison compare{package_fd};
    std::string why;
    return compress_with(recipe, content_fd,
                         [&](const char *data, size_t size) { return compare.take(data, size); }, &why) &&
           !compare.differs && compare.at == static_cast<uint64_t>(package_size);
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// The member's value as JSON text.
std::string member_json(const std::string &url, long long size, const std::string &sha256,
                        const std::string &index, const std::string &index_sha256, const repack_recipe &recipe)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_CreateObject(), cJSON_Delete);
    cJSON *o = json.get();
    const bool made = o && cJSON_AddStringToObject(o, "url", sibling_url_of(url, content_suffix).c_str()) &&
                      cJSON_AddNumberToObject(o, "size", static_cast<double>(size)) &&
                      cJSON_AddStringToObject(o, "sha256", sha256.c_str()) &&
                      cJSON_AddStringToObject(o, "index", sibling_url_of(url, content_index_suffix).c_str()) &&
                      cJSON_AddNumberToObject(o, "index-size", static_cast<double>(index.size())) &&
                      cJSON_AddStringToObject(o, "index-sha256", index_sha256.c_str()) &&
                      cJSON_AddStringToObject(o, "compressor", compressor_name(recipe.tool)) &&
                      cJSON_AddNumberToObject(o, "level", recipe.level);
    const bool zstd = recipe.tool == compressor::zstd;
    const bool recorded =
        zstd ? (recipe.checksum || cJSON_AddFalseToObject(o, "checksum")) &&
                   (recipe.stream_size == 0 ||
                    cJSON_AddNumberToObject(o, "stream-size", static_cast<double>(recipe.stream_size))) &&
                   (recipe.long_window == 0 || cJSON_AddNumberToObject(o, "long", recipe.long_window))
             : cJSON_AddStringToObject(o, "header", hex_of(recipe.header).c_str()) != nullptr;
    if (!made || !recorded)
        return "";
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(o), cJSON_free);
    return text ? text.get() : "";
}

// What the content's temporary file yields: its index, hash and recipe.
struct content_facts {
    std::string failure;  // why nothing is published, or ""
    std::string index, sha256;
    long long size = -1;
    std::optional<repack_recipe> recipe;
};

// Fills the content's temporary with the package's content, then indexes
// it and finds its recipe.
std::optional<repack_recipe> zstd_recipe_of_frame(int content_fd, int package_fd, const zstd_frame &frame,
                                                  uint64_t content_size)
{
    struct stat package_st;
    if (compressor_program(compressor::zstd).empty() || fstat(package_fd, &package_st) != 0)
        return std::nullopt;
    std::vector<int> levels{3};
    for (int level = 1; level <= 19; ++level) {
        if (level != 3)
            levels.push_back(level);
    }
    for (int level : levels) {
        // --long alone asks for 27, which a smaller content then narrows.
        for (int window : {0, 27, frame.window_log}) {
            const repack_recipe recipe{compressor::zstd, level, false, "", frame.checksum,
                                       frame.names_size ? content_size : 0, window};
            if ((window == 0 || (window >= 10 && (window != frame.window_log || window != 27))) &&
                whole_matches(recipe, content_fd, package_fd, package_st.st_size))
                return recipe;
        }
    }
    return std::nullopt;
}

void make_content(int package_fd, const std::string &header, int content_fd, content_facts *facts)
{
    zstd_frame frame;
    const bool zstd = read_zstd_frame(header, &frame);
    if (zstd ? !unzstd(package_fd, content_fd, &facts->failure) : !inflate_gzip(package_fd, content_fd, &facts->failure))
        return;
    if (lseek(content_fd, 0, SEEK_SET) != 0 || !sha256_of_descriptor(content_fd, &facts->sha256, &facts->size)) {
        facts->failure = "the content cannot be read back";
        return;
    }
    lseek(content_fd, 0, SEEK_SET);
    std::optional<chunk_index> index = index_file(content_fd, default_chunk_params);
    if (!index) {
        facts->failure = "the content cannot be read back";
        return;
    }
    facts->index = format_chunk_index(*index);
    facts->recipe = zstd ? zstd_recipe_of_frame(content_fd, package_fd, frame, static_cast<uint64_t>(facts->size))
                         : find_recipe(content_fd, package_fd, header);
    if (!facts->recipe)
        facts->failure = "no compressor here makes it again from its content";
}

}  // namespace

std::optional<repack_recipe> find_zstd_recipe(int content_fd, int package_fd)
{
    std::string head(32, '\0');
    struct stat st;
    zstd_frame frame;
    if (!pread_all(package_fd, head.data(), head.size(), 0) || !read_zstd_frame(head, &frame) ||
        fstat(content_fd, &st) != 0)
        return std::nullopt;
    return zstd_recipe_of_frame(content_fd, package_fd, frame, static_cast<uint64_t>(st.st_size));
}

std::optional<repack_recipe> find_recipe(int content_fd, int package_fd, const std::string &header)
{
    struct stat content_st, package_st;
    if (fstat(content_fd, &content_st) != 0 || fstat(package_fd, &package_st) != 0)
        return std::nullopt;
    fd_owner stretch = first_stretch(content_fd, content_st.st_size);
    auto matches = [&](const repack_recipe &recipe, bool whole) {
        if (stretch.is_open() && !stretch_matches(recipe, stretch.get(), package_fd))
            return false;
        return !whole || whole_matches(recipe, content_fd, package_fd, package_st.st_size);
    };
    // --rsyncable on the first stretch alone: those packages are told
    // apart only to stop looking early (upgrade-publish pack makes them).
    for (int level : levels_for(header)) {
        for (compressor tool : {compressor::gzip, compressor::pigz, compressor::zlib}) {
            if (tool != compressor::zlib && compressor_program(tool).empty())
                continue;
            for (bool rsyncable : {false, true}) {
                const repack_recipe recipe{tool, level, rsyncable, header};
                if ((!rsyncable || tool != compressor::zlib) && matches(recipe, !rsyncable || !stretch.is_open()))
                    return recipe;
            }
        }
    }
    return std::nullopt;
}

bool prepare_content(const std::string &package_path, const std::string &package_url, content_release *out)
{
    fd_owner package(open(package_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    std::string head(gzip_header_limit, '\0');
    if (!package.is_open() || fstat(package.get(), &st) != 0)
        return true;  // the release's own checks say what is wrong with it
    ssize_t got = pread(package.get(), head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    // xz's output depends on more than a level and its threads: its
    // packages are published as they are.
    const package_kind kind = kind_of(head);
    zstd_frame frame;
    if (kind == package_kind::zstd && !read_zstd_frame(head, &frame)) {
        say_error("%s: its zstd frame is not one the updater makes again: it is published without its content.\n",
                  package_path.c_str());
        return true;
    }
    if (kind != package_kind::gzip && kind != package_kind::zstd)
        return true;
    const size_t header_length = kind == package_kind::zstd ? head.size() : gzip_header_length(head);
    if (header_length == 0) {
        say_error("%s: its gzip header cannot be read: it is published without its content.\n",
                  package_path.c_str());
        return true;
    }
    head.resize(header_length);
    content_facts facts;
    std::vector<staged_file> staged;
    staged.reserve(2);
    if (!stage_stream(package_path + content_suffix, [&](int fd) {
            make_content(package.get(), head, fd, &facts);
            return nullptr;
        }, 0644, &staged.emplace_back()))
        return false;
    if (!facts.failure.empty()) {
        say_error("%s: %s: it is published without its content.\n", package_path.c_str(), facts.failure.c_str());
        return true;
    }
    // Such a package's own chunks already change little from one release
    // to the next: a differential download of it beats compressing the
    // whole content again on all but slow lines.
    if (facts.recipe->rsyncable)
        return true;
    const std::string json = member_json(package_url, facts.size, facts.sha256, facts.index,
                                         sha256_hex(facts.index), *facts.recipe);
    if (json.empty() || !stage_file(package_path + content_index_suffix, facts.index, 0644, &staged.emplace_back()))
        return false;
    say_error("%s: %s makes it again from its content, published beside it.\n", package_path.c_str(),
              recipe_text(*facts.recipe).c_str());
    out->member = release_member{"content", json};
    out->staged = std::move(staged);
    return true;
}
