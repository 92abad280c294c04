// A rebuild in its steps: decompress the base, assemble the new content
// from it by differential download, compress the content as the recipe
// says, and let the package's SHA-256 judge the result.
#include "repack/rebuild.h"

#include "common/console.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "delta/chunk_index_fetch.h"
#include "delta/chunk_plan.h"
#include "delta/waited_transfer.h"
#include "download/finish.h"
#include "download/part_file.h"
#include "delta/base.h"
#include "files/disk_reserve.h"
#include "files/own_file.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <unistd.h>

namespace {

// The work's files beside the package.
constexpr char base_content_name[] = ".upgrade-base-content.part";
constexpr char content_name[] = ".upgrade-content";
constexpr char rebuilt_name[] = ".upgrade-rebuilt.part";

// A file of the work, removed when it goes unless it has taken another
// name meanwhile.
struct work_file {
    std::string path;
    fd_owner fd;
    struct stat st {};
    ~work_file()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

// Creates path afresh for the work: whatever held the name goes first.
bool create_work_file(std::string path, work_file *file)
{
    file->fd = open_own_file(path.c_str(), O_RDWR | O_CREAT, &file->st);
    if (!file->fd.is_open())
        return false;
    file->path = std::move(path);
    return true;
}

differential_outcome fail(std::string *why, std::string reason)
{
    *why = std::move(reason);
    return differential_outcome::fell_back;
}

// The caller's progress hook, and whether it said stop.
struct progress_hook {
    range_progress_fn fn;
    void *data;
    bool stopped = false;
    bool go_on(double total, double now)
    {
        if (fn && fn(data, total, now, 0, 0) != 0)
            stopped = true;
        return !stopped;
    }
};

// The bytes hex spells; "" when it spells none.
std::string bytes_of_hex(const std::string &hex)
{
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return "";
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return hex.size() % 2 == 0 ? bytes : "";
}

// The facts of the content, as a differential download takes them; false
// when they do not fit.
bool content_facts(const package_content &content, package_facts *facts)
{
    if (content.sha256.size() >= sizeof facts->sha256 || content.index_url.size() >= sizeof facts->index_url ||
        content.index_sha256.size() >= sizeof facts->index_sha256)
        return false;
    *facts = {"", content.size, ""};
    strcpy(facts->sha256, content.sha256.c_str());
    strcpy(facts->index_url, content.index_url.c_str());
    facts->index_size = content.index_size;
    strcpy(facts->index_sha256, content.index_sha256.c_str());
    return true;
}

// The kind of package the base is.
package_kind kind_of_base(int base)
{
    char head[4];
    return pread_all(base, head, sizeof head, 0) ? kind_of(std::string_view(head, sizeof head)) : package_kind::other;
}

// The kind of package a recipe's compressor makes.
package_kind kind_made_by(const std::string &compressor)
{
    return compressor == "zstd" ? package_kind::zstd : package_kind::gzip;
}

// The length of the base's content as its gzip trailer says it: the
// length modulo 4 GiB, so a lower bound of what it needs on the disk.
bool content_length_of(int base, uint64_t *length)
{
    struct stat st;
    unsigned char trailer[4];
    if (fstat(base, &st) != 0 || st.st_size < 18 ||
        !pread_all(base, reinterpret_cast<char *>(trailer), sizeof trailer, static_cast<uint64_t>(st.st_size) - 4))
        return false;
    *length = trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<uint64_t>(trailer[3]) << 24;
    return true;
}

// Compresses the content into the rebuilt file, never past the size
// promised, and hashes what the file holds then.
differential_outcome compress_content(const repack_recipe &recipe, int content, work_file &rebuilt,
                                      const package_facts &expect, progress_hook &progress,
                                      std::string *sha256, long long *size, std::string *why)
{
    uint64_t written = 0;
    const uint64_t promised = static_cast<uint64_t>(expect.size);
    bool too_long = false;
    byte_sink sink = [&](const char *data, size_t length) {
        if (written + length > promised) {
            too_long = true;
            return false;
        }
        written += length;
        return write_all(rebuilt.fd.get(), data, length);
    };
    const double total = static_cast<double>(expect.size);
    std::string failure;
    if (!compress_with(recipe, content, sink, &failure,
                       [&] { return progress.go_on(total, static_cast<double>(written)); })) {
        if (progress.stopped)
            return differential_outcome::abandoned;
        return fail(why, too_long ? recipe_text(recipe) + " does not reproduce it here" : failure);
    }
    if (!sha256_of_descriptor(rebuilt.fd.get(), sha256, size))
        return fail(why, "the rebuilt package cannot be read");
    if (*sha256 != expect.sha256 || *size != expect.size)
        return fail(why, recipe_text(recipe) + " does not reproduce it here");
    return differential_outcome::done;
}

// The content assembled at content_path from the decompressed base.
differential_outcome assemble_content(const char *path, const package_content &content, int base,
                                      progress_hook &progress, const std::string &content_path,
                                      std::string *why)
{
    work_file unpacked;
    const std::string dir = directory_of(path);
    if (!create_work_file(dir + base_content_name, &unpacked))
        return fail(why, "cannot create " + dir + base_content_name);
    // A zstd frame's size is optional: the new content's stands for it.
    const bool zstd = content.compressor == "zstd";
    uint64_t length = zstd ? static_cast<uint64_t>(content.size) : 0;
    space_watch space;
    if (!room_for(unpacked.fd.get(), static_cast<size_t>(zstd || content_length_of(base, &length) ? length : 0),
                  &space))
        return fail(why, "the disk would drop below its reserve of " + std::to_string(space.reserve >> 20) + " MiB");
    std::string failure;
    if (zstd ? !unzstd(base, unpacked.fd.get(), &failure)
             : !inflate_gzip(base, unpacked.fd.get(), &failure, [&] { return progress.go_on(0, 0); }))
        return progress.stopped ? differential_outcome::abandoned : fail(why, "the base: " + failure);
    if (fstat(unpacked.fd.get(), &unpacked.st) != 0)
        return fail(why, "the base's content cannot be read");
    package_facts facts;
    if (!content_facts(content, &facts))
        return fail(why, "the content's index URL is too long");
    differential_outcome outcome =
        differential_download_from(content.url.c_str(), content_path.c_str(), facts, unpacked.fd.get(),
                                   unpacked.st, progress.fn, progress.data, &failure);
    if (outcome == differential_outcome::fell_back)
        *why = "its differential download failed: " + failure;
    return outcome;
}

// Whether the whole package comes sooner over a line of `rate` than its
// content can be made into it: above package size * rebuild rate / content
// size (plain gzip's 155.7 MiB of 256 MiB: about 20.7 MiB/s). False for a
// rate measured on too few bytes to tell.
bool whole_package_sooner(const package_facts &expect, const line_rate &rate)
{
    const bool at_once = rate.seconds <= 0;
    if ((!at_once && rate.all < least_rate_bytes) ||
        (at_once && (rate.all < least_at_once_bytes || rate.first_wait > longest_first_wait)))
        return false;
    const double per_second =
        at_once ? whole_download_rate : std::min(whole_download_rate, static_cast<double>(rate.bytes) / rate.seconds);
    return static_cast<double>(expect.size) / per_second <
           static_cast<double>(expect.content.size) / settings.rebuild_bytes_per_second;
}

// The line's rate as the content's index comes, the window looked after
// meanwhile. Abandoned when the window asks to stop; fell back when the
// index cannot be had, or when the whole package comes sooner.
differential_outcome measure_line(const package_facts &expect, progress_hook &progress, std::string *why)
{
    package_facts facts;
    if (!content_facts(expect.content, &facts))
        return fail(why, "the content's index URL is too long");
    window_word word;
    std::string failure;
    std::future<std::optional<chunk_index>> fetched =
        std::async(std::launch::async, [&] { return fetch_chunk_index(facts, &failure, &word); });
    if (!wait_looking_after_window(fetched, word, progress.fn, progress.data)) {
        fetched.wait();
        progress.stopped = true;
        return differential_outcome::abandoned;
    }
    if (!fetched.get())
        return fail(why, "its index: " + failure);
    if (whole_package_sooner(expect, word.rate()))
        return fail(why, "the line is fast enough that the package comes sooner whole");
    return differential_outcome::done;
}

differential_outcome rebuild(const char *path, const package_facts &expect, const repack_recipe &recipe,
                             int base, progress_hook &progress, std::string *why)
{
    if (differential_outcome line = measure_line(expect, progress, why); line != differential_outcome::done)
        return line;
    const std::string dir = directory_of(path);
    work_file content;
    content.path = dir + content_name;
    differential_outcome outcome = assemble_content(path, expect.content, base, progress, content.path, why);
    if (outcome != differential_outcome::done)
        return outcome;
    content.fd = open_own_file(content.path.c_str(), O_RDONLY, &content.st);
    work_file rebuilt;
    if (!content.fd.is_open())
        return fail(why, "the content cannot be read");
    if (!create_work_file(dir + rebuilt_name, &rebuilt))
        return fail(why, "cannot create " + dir + rebuilt_name);
    space_watch space;
    if (!room_for(rebuilt.fd.get(), static_cast<size_t>(expect.size), &space))
        return fail(why, "the disk would drop below its reserve of " + std::to_string(space.reserve >> 20) + " MiB");
    std::string sha256;
    long long size = -1;
    outcome = compress_content(recipe, content.fd.get(), rebuilt, expect, progress, &sha256, &size, why);
    if (outcome != differential_outcome::done)
        return outcome;
    part_file file(std::move(rebuilt.fd), rebuilt.st);
    if (finish_package(file, rebuilt.path, path, &expect, size, sha256) != finish_fault::none)
        return fail(why, std::string("the package cannot take the name ") + path);
    rebuilt.path.clear();
    return differential_outcome::done;
}

}  // namespace

std::optional<repack_recipe> recipe_of(const package_content &content)
{
    std::optional<compressor> tool = compressor_named(content.compressor);
    if (tool == compressor::zstd) {
        if (content.level < 1 || content.level > 19 || content.stream_size < 0 ||
            (content.long_window != 0 && (content.long_window < 10 || content.long_window > 31)))
            return std::nullopt;
        return repack_recipe{*tool, content.level, false, "", content.checksum,
                             static_cast<uint64_t>(content.stream_size), content.long_window};
    }
    if (!tool || content.level < 1 || content.level > 9)
        return std::nullopt;
    repack_recipe recipe{*tool, content.level, false, bytes_of_hex(content.header)};
    if (recipe.header.empty() || gzip_header_length(recipe.header) != recipe.header.size())
        return std::nullopt;
    return recipe;
}

differential_outcome rebuild_package(const char *path, const package_facts &expect, range_progress_fn progress,
                                     void *progress_data)
{
    if (expect.content.url.empty() || !expect.sha256[0] || expect.size < 0)
        return differential_outcome::not_tried;
    struct stat st;
    fd_owner base = open_base(path, &st);
    if (!base.is_open() || kind_of_base(base.get()) != kind_made_by(expect.content.compressor))
        return differential_outcome::not_tried;
    std::string why;
    differential_outcome outcome;
    progress_hook hook{progress, progress_data};
    try {
        std::optional<repack_recipe> recipe = recipe_of(expect.content);
        outcome = recipe ? rebuild(path, expect, *recipe, base.get(), hook, &why)
                         : fail(&why, "its recipe is not one this updater follows");
    } catch (...) {
        outcome = fail(&why, "out of memory");
    }
    if (outcome == differential_outcome::fell_back)
        console_printf("the package could not be rebuilt from its content (%s): downloading it as before.\n",
                       why.c_str());
    return outcome;
}
