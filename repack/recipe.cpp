#include "repack/recipe.h"

#include "common/fd_io.h"
#include "platform/fresh_spawn.h"

#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Large enough that the compressors, not the calls, take the time.
constexpr size_t block_size = 1 << 20;

// What every gzip header of a deflate member begins with.
constexpr unsigned char gzip_magic[] = {0x1f, 0x8b, 0x08};

// The header's flag bits (RFC 1952).
constexpr unsigned char flag_hcrc = 2, flag_extra = 4, flag_name = 8, flag_comment = 16;

// The bytes of a zero-terminated field that begins at at, its zero
// included; 0 when it does not end within bytes.
size_t field_length(std::string_view bytes, size_t at)
{
    size_t end = bytes.find('\0', at);
    return end == std::string_view::npos ? 0 : end + 1 - at;
}

// Reads up to size bytes; -1 on an error other than an interruption.
ssize_t read_some(int fd, char *data, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool fail(std::string *why, std::string reason)
{
    *why = std::move(reason);
    return false;
}

void put_le32(std::string *out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct deflate_owner {
    z_stream stream{};
    bool open = false;
    ~deflate_owner()
    {
        if (open)
            deflateEnd(&stream);
    }
};

struct inflate_owner {
    z_stream stream{};
    bool open = false;
    ~inflate_owner()
    {
        if (open)
            inflateEnd(&stream);
    }
};

// zlib's own deflate, raw, wrapped in the recipe's header and the trailer.
bool compress_with_zlib(const repack_recipe &recipe, int in, const byte_sink &sink, std::string *why,
                        const keep_going_fn &go_on)
{
    deflate_owner z;
    if (deflateInit2(&z.stream, recipe.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(why, "zlib cannot start");
    z.open = true;
    if (!sink(recipe.header.data(), recipe.header.size()))
        return fail(why, "the rebuilt package cannot be written");
    std::vector<char> input(block_size), output(block_size);
    uLong crc = crc32(0, nullptr, 0);
    uint32_t length = 0;
    for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
        if (go_on && !go_on())
            return fail(why, "stopped");
        ssize_t n = read_some(in, input.data(), input.size());
        if (n < 0)
            return fail(why, "the content cannot be read");
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(input.data()), static_cast<uInt>(n));
        length += static_cast<uint32_t>(n);
        z.stream.next_in = reinterpret_cast<Bytef *>(input.data());
        z.stream.avail_in = static_cast<uInt>(n);
        do {
            z.stream.next_out = reinterpret_cast<Bytef *>(output.data());
            z.stream.avail_out = static_cast<uInt>(output.size());
            if (deflate(&z.stream, flush) == Z_STREAM_ERROR)
                return fail(why, "zlib failed");
            if (!sink(output.data(), output.size() - z.stream.avail_out))
                return fail(why, "the rebuilt package cannot be written");
        } while (z.stream.avail_out == 0);
    }
    std::string trailer;
    put_le32(&trailer, static_cast<uint32_t>(crc));
    put_le32(&trailer, length);
    if (!sink(trailer.data(), trailer.size()))
        return fail(why, "the rebuilt package cannot be written");
    return true;
}

// A child the compressor runs in, ended and waited for when it goes before
// it was waited for.
struct child_process {
    pid_t pid = -1;
    ~child_process()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Whether it exited with 0.
    bool succeeded()
    {
        int status = 0;
        pid_t waited;
        do
            waited = waitpid(pid, &status, 0);
        while (waited < 0 && errno == EINTR);
        pid = -1;
        return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// Starts program reading in and writing to a pipe, whose reading end goes
// to *out: "-c -n -LEVEL" and maybe "--rsyncable", nothing else, and no
// environment (gzip takes options from GZIP, pigz from PIGZ).
bool start_compressor(const std::string &program, const repack_recipe &recipe, int in, fd_owner *out,
                      child_process *child)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    fd_owner reading(ends[0]), writing(ends[1]);
    fresh_spawn spawn;
    posix_spawn_file_actions_adddup2(spawn.actions(), in, 0);
    posix_spawn_file_actions_adddup2(spawn.actions(), writing.get(), 1);
    posix_spawn_file_actions_addopen(spawn.actions(), 2, "/dev/null", O_WRONLY, 0);
    std::string name = program.substr(program.rfind('/') + 1);
    std::string level_option = "-" + std::to_string(recipe.level);
    char c_option[] = "-c", n_option[] = "-n", rsyncable_option[] = "--rsyncable";
    char *argv[] = {name.data(), c_option, n_option, level_option.data(),
                    recipe.rsyncable ? rsyncable_option : nullptr, nullptr};
    char *envp[] = {nullptr};
    child->pid = spawn.start(program.c_str(), argv, envp);
    *out = std::move(reading);
    return child->pid > 0;
}

// A compressor program's output with the recipe's header in place of the
// one "-n" made it write (ten bytes, no name, no time).
bool compress_with_program(const repack_recipe &recipe, int in, const byte_sink &sink, std::string *why,
                           const keep_going_fn &go_on)
{
    const std::string program = compressor_program(recipe.tool);
    if (program.empty())
        return fail(why, std::string("there is no ") + compressor_name(recipe.tool) + " here");
    fd_owner output;
    child_process child;
    if (!start_compressor(program, recipe, in, &output, &child))
        return fail(why, program + " cannot be started");
    std::vector<char> block(block_size);
    std::string head;
    bool headed = false;
    for (;;) {
        if (go_on && !go_on())
            return fail(why, "stopped");
        ssize_t n = read_some(output.get(), block.data(), block.size());
        if (n < 0)
            return fail(why, program + " cannot be read from");
        if (n == 0)
            break;
        std::string_view got(block.data(), static_cast<size_t>(n));
        if (!headed) {
            head.append(got);
            if (head.size() < 10)
                continue;
            if (gzip_header_length(head) != 10)
                return fail(why, program + " wrote no plain gzip header");
            headed = true;
            if (!sink(recipe.header.data(), recipe.header.size()) ||
                !sink(head.data() + 10, head.size() - 10))
                return fail(why, "the rebuilt package cannot be written");
            continue;
        }
        if (!sink(got.data(), got.size()))
            return fail(why, "the rebuilt package cannot be written");
    }
    if (!child.succeeded() || !headed)
        return fail(why, program + " failed");
    return true;
}

}  // namespace

package_kind kind_of(std::string_view head)
{
    if (head.starts_with(std::string_view(reinterpret_cast<const char *>(gzip_magic), 2)))
        return package_kind::gzip;
    if (head.starts_with("\x28\xb5\x2f\xfd"))
        return package_kind::zstd;
    if (head.starts_with("\xfd" "7zXZ"))
        return package_kind::xz;
    return package_kind::other;
}

size_t gzip_header_length(std::string_view bytes)
{
    if (bytes.size() < 10 || memcmp(bytes.data(), gzip_magic, sizeof gzip_magic) != 0)
        return 0;
    const unsigned char flags = static_cast<unsigned char>(bytes[3]);
    if (flags & 0xe0)
        return 0;
    size_t at = 10;
    if (flags & flag_extra) {
        if (bytes.size() < at + 2)
            return 0;
        at += 2 + (static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
    }
    for (unsigned char field : {flag_name, flag_comment}) {
        if (!(flags & field))
            continue;
        size_t length = at < bytes.size() ? field_length(bytes, at) : 0;
        if (length == 0)
            return 0;
        at += length;
    }
    if (flags & flag_hcrc)
        at += 2;
    return at <= bytes.size() && at <= gzip_header_limit ? at : 0;
}

const char *compressor_name(compressor tool)
{
    switch (tool) {
    case compressor::zlib:
        return "zlib";
    case compressor::gzip:
        return "gzip";
    case compressor::pigz:
        return "pigz";
    }
    return "";
}

std::optional<compressor> compressor_named(std::string_view name)
{
    for (compressor tool : {compressor::zlib, compressor::gzip, compressor::pigz}) {
        if (name == compressor_name(tool))
            return tool;
    }
    return std::nullopt;
}

std::string recipe_text(const repack_recipe &recipe)
{
    return std::string(compressor_name(recipe.tool)) + (recipe.rsyncable ? " --rsyncable" : "") + " level " +
           std::to_string(recipe.level);
}

std::string compressor_program(compressor tool)
{
    if (tool == compressor::zlib)
        return "";
    // Only the system's own places: never a search of PATH.
    for (const char *dir : {"/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + compressor_name(tool);
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

bool inflate_gzip(int in, int out, std::string *why, const keep_going_fn &go_on)
{
    if (lseek(in, 0, SEEK_SET) != 0)
        return fail(why, "the package cannot be read");
    inflate_owner z;
    if (inflateInit2(&z.stream, 15 + 16) != Z_OK)
        return fail(why, "zlib cannot start");
    z.open = true;
    std::vector<char> input(block_size), output(block_size);
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (go_on && !go_on())
            return fail(why, "stopped");
        ssize_t n = read_some(in, input.data(), input.size());
        if (n < 0)
            return fail(why, "the package cannot be read");
        if (n == 0)
            return fail(why, "the package ends inside its gzip stream");
        z.stream.next_in = reinterpret_cast<Bytef *>(input.data());
        z.stream.avail_in = static_cast<uInt>(n);
        while (z.stream.avail_in > 0 && result != Z_STREAM_END) {
            z.stream.next_out = reinterpret_cast<Bytef *>(output.data());
            z.stream.avail_out = static_cast<uInt>(output.size());
            result = inflate(&z.stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END)
                return fail(why, "the package is no gzip file");
            if (!write_all(out, output.data(), output.size() - z.stream.avail_out))
                return fail(why, "the content cannot be written");
        }
    }
    // A second member, or anything after the first, is no ordinary package.
    char extra;
    if (z.stream.avail_in > 0 || read_some(in, &extra, 1) != 0)
        return fail(why, "the package holds more than one gzip member");
    return true;
}

bool compress_with(const repack_recipe &recipe, int in, const byte_sink &sink, std::string *why,
                   const keep_going_fn &go_on)
{
    if (recipe.level < 1 || recipe.level > 9 || gzip_header_length(recipe.header) != recipe.header.size() ||
        (recipe.rsyncable && recipe.tool == compressor::zlib))
        return fail(why, "the recipe is not one this updater follows");
    if (lseek(in, 0, SEEK_SET) != 0)
        return fail(why, "the content cannot be read");
    if (recipe.tool == compressor::zlib)
        return compress_with_zlib(recipe, in, sink, why, go_on);
    return compress_with_program(recipe, in, sink, why, go_on);
}
