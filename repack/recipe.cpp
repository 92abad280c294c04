/*
 * Turns a package's plain content back into compressed bytes as a recipe says, and unpacks gzip
 * and zstd packages to get at such content. compress_with checks the recipe, rewinds the input and
 * hands it either to the linked zlib or to a child program whose output comes back through a pipe.
 * Both paths push their bytes to the caller's sink in order and put the recipe's own gzip header
 * first, except for zstd, whose output passes unchanged. inflate_gzip works in this process, while
 * unzstd leaves the work to a child. The header parsers look only at bytes already in memory.
 */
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
    // With "ab" and its zero at offset 10, the zero is found at 12 and the result is 3. Even an
    // empty field gives 1, so 0 is free to mean that the field is cut off.
    size_t end = bytes.find('\0', at);
    return end == std::string_view::npos ? 0 : end + 1 - at;
}

// Reads up to size bytes; -1 on an error other than an interruption.
ssize_t read_some(int fd, char *data, size_t size)
{
    // A result of 0 is the end of the file or pipe. Fewer bytes than asked for is normal, above
    // all from a pipe, so callers must not take a short read for the end.
    for (;;) {
        ssize_t n = read(fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// The result is false in every case, so a caller can record the reason and give up in one return
// statement.
bool fail(std::string *why, std::string reason)
{
    *why = std::move(reason);
    return false;
}

void put_le32(std::string *out, uint32_t value)
{
    // The lowest byte goes first, the order of the gzip trailer: 0x12345678 is appended as 78 56
    // 34 12.
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Ends the deflate stream on each way out of a function. open is set only after deflateInit2 has
// succeeded, so a stream that never started is not ended.
struct deflate_owner {
    z_stream stream{};
    bool open = false;
    ~deflate_owner()
    {
        if (open)
            deflateEnd(&stream);
    }
};

// The same guard for inflate, kept apart because zlib has a separate end call for each direction.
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
    // The negative 15 asks for a raw stream with a 32 KiB window, so zlib adds no header or
    // trailer of its own. Level, window, memory level and strategy all shape the compressed bytes:
    // changing one can yield a valid gzip file whose SHA-256 no longer matches.
    if (deflateInit2(&z.stream, recipe.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(why, "zlib cannot start");
    z.open = true;
    if (!sink(recipe.header.data(), recipe.header.size()))
        return fail(why, "the rebuilt package cannot be written");
    std::vector<char> input(block_size), output(block_size);
    uLong crc = crc32(0, nullptr, 0);
    // Wraps at 4 GiB on purpose, as the gzip trailer holds the length modulo 2^32: content of 5
    // GiB is recorded as 1 GiB.
    uint32_t length = 0;
    for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
        if (go_on && !go_on())
            return fail(why, "stopped");
        ssize_t n = read_some(in, input.data(), input.size());
        if (n < 0)
            return fail(why, "the content cannot be read");
        // Only an empty read tells that the content is over, so the last pass gives deflate no
        // input and just finishes the stream. Empty content takes this pass at once and still
        // yields a complete member.
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(input.data()), static_cast<uInt>(n));
        length += static_cast<uint32_t>(n);
        z.stream.next_in = reinterpret_cast<Bytef *>(input.data());
        z.stream.avail_in = static_cast<uInt>(n);
        // A full output block may mean that more is waiting, so deflate is called again until it
        // leaves room. If the output ended exactly at the block's edge, the extra call merely
        // hands zero bytes to the sink.
        do {
            z.stream.next_out = reinterpret_cast<Bytef *>(output.data());
            z.stream.avail_out = static_cast<uInt>(output.size());
            if (deflate(&z.stream, flush) == Z_STREAM_ERROR)
                return fail(why, "zlib failed");
            // The sink gets what was filled, the block size less the room left: 1048576 - 1048000
            // is 576 bytes.
            if (!sink(output.data(), output.size() - z.stream.avail_out))
                return fail(why, "the rebuilt package cannot be written");
        } while (z.stream.avail_out == 0);
    }
    // Eight bytes close the member: the CRC of the uncompressed content, then its length. A
    // decompressor expects them in this order.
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
        // The check matters for more than tidiness: kill with -1 would signal every process the
        // user may signal. Waiting after the kill keeps the child from staying behind as a zombie.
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
        // The process is reaped and its number may be given to another, so the destructor must no
        // longer signal it.
        pid = -1;
        // A child ended by a signal has no exit code and counts as failed, like one that exited
        // with anything but 0.
        return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// The fixed arguments a recipe's program runs with, its name first.
std::vector<std::string> arguments_of(const std::string &program, const repack_recipe &recipe)
{
    // "/usr/bin/gzip" gives "gzip". A name without a slash stays whole, since npos + 1 wraps to 0.
    std::vector<std::string> args{program.substr(program.rfind('/') + 1)};
    if (recipe.tool != compressor::zstd) {
        args.insert(args.end(), {"-c", "-n", "-" + std::to_string(recipe.level)});
        if (recipe.rsyncable)
            args.push_back("--rsyncable");
        return args;
    }
    // Options are added only where the recipe departs from the program's plain run: level 19 with
    // a checksum, no stream size and a window of 27 gives "-q -c -19 --long=27".
    args.insert(args.end(), {"-q", "-c", "-" + std::to_string(recipe.level)});
    if (!recipe.checksum)
        args.push_back("--no-check");
    if (recipe.stream_size > 0)
        args.push_back("--stream-size=" + std::to_string(recipe.stream_size));
    if (recipe.long_window > 0)
        args.push_back("--long=" + std::to_string(recipe.long_window));
    return args;
}

// Starts program with args, reading in and writing to out (or, when out
// is -1, to a pipe whose reading end goes to *piped), with nothing else
// and no environment (gzip takes options from GZIP, pigz from PIGZ, zstd
// from ZSTD_CLEVEL).
bool start_program(const std::string &program, std::vector<std::string> args, int in, int out, fd_owner *piped,
                   child_process *child)
{
    fd_owner reading, writing;
    if (out < 0) {
        int ends[2];
        // Close-on-exec keeps the pipe's original descriptors out of the started program. The copy
        // that dup2 puts at descriptor 1 does not carry the flag and stays open there.
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        reading = fd_owner(ends[0]);
        writing = fd_owner(ends[1]);
        // writing belongs to this function and goes when it returns. Were it kept open here, the
        // reader would never see the pipe's end, even after the child had exited.
        out = writing.get();
    }
    fresh_spawn spawn;
    posix_spawn_file_actions_adddup2(spawn.actions(), in, 0);
    posix_spawn_file_actions_adddup2(spawn.actions(), out, 1);
    posix_spawn_file_actions_addopen(spawn.actions(), 2, "/dev/null", O_WRONLY, 0);
    // These pointers lead into the strings of args, so args must stay alive and unchanged until
    // the program has been started.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    char *envp[] = {nullptr};
    child->pid = spawn.start(program.c_str(), argv.data(), envp);
    if (piped)
        *piped = std::move(reading);
    // A pid that is not positive means nothing was started, and child_process then has nothing to
    // end.
    return child->pid > 0;
}

// A compressor program's output, a gzip one's with the recipe's header in
// place of the one "-n" made it write (ten bytes, no name, no time).
bool compress_with_program(const repack_recipe &recipe, int in, const byte_sink &sink, std::string *why,
                           const keep_going_fn &go_on)
{
    const std::string program = compressor_program(recipe.tool);
    if (program.empty())
        return fail(why, std::string("there is no ") + compressor_name(recipe.tool) + " here");
    fd_owner output;
    child_process child;
    if (!start_program(program, arguments_of(program, recipe), in, -1, &output, &child))
        return fail(why, program + " cannot be started");
    // zstd's frame is all its own.
    bool headed = recipe.tool == compressor::zstd;
    std::vector<char> block(block_size);
    std::string head;
    for (;;) {
        // Asked before each read, so a stop takes effect between blocks. Returning early is enough
        // to end the compressor, as child's destructor kills it.
        if (go_on && !go_on())
            return fail(why, "stopped");
        ssize_t n = read_some(output.get(), block.data(), block.size());
        if (n < 0)
            return fail(why, program + " cannot be read from");
        if (n == 0)
            break;
        std::string_view got(block.data(), static_cast<size_t>(n));
        if (!headed) {
            // The pipe may deliver the header in pieces, say 4 bytes and then the rest, so they
            // are gathered until there are ten.
            head.append(got);
            if (head.size() < 10)
                continue;
            // Exactly 10 means no optional fields. With any other length, cutting off ten bytes
            // would leave part of the header in front of the deflate data.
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
    // The pipe also ends when the compressor dies midway, so only the exit status tells whole
    // output from cut-off output. headed is still false if fewer than ten bytes ever came.
    if (!child.succeeded() || !headed)
        return fail(why, program + " failed");
    return true;
}

}  // namespace

package_kind kind_of(std::string_view head)
{
    // Two bytes are enough to tell gzip here; the method byte is left to gzip_header_length. A
    // head too short for a mark matches none and comes out as other.
    if (head.starts_with(std::string_view(reinterpret_cast<const char *>(gzip_magic), 2)))
        return package_kind::gzip;
    if (head.starts_with("\x28\xb5\x2f\xfd"))
        return package_kind::zstd;
    // The literal is split because a hex escape takes in every hex digit after it, and would
    // swallow the 7.
    if (head.starts_with("\xfd" "7zXZ"))
        return package_kind::xz;
    return package_kind::other;
}

size_t gzip_header_length(std::string_view bytes)
{
    if (bytes.size() < 10 || memcmp(bytes.data(), gzip_magic, sizeof gzip_magic) != 0)
        return 0;
    const unsigned char flags = static_cast<unsigned char>(bytes[3]);
    // The top three flag bits are reserved. A header that sets one may hold fields this walk
    // cannot measure.
    if (flags & 0xe0)
        return 0;
    size_t at = 10;
    if (flags & flag_extra) {
        if (bytes.size() < at + 2)
            return 0;
        // The extra field names its own length, low byte first: 06 00 moves at from 10 to 18. That
        // may lie beyond bytes, which the checks further down catch.
        at += 2 + (static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
    }
    // The name comes before the comment in the header, so the order of this list matters. A name
    // of "data.tar" takes 9 bytes with its zero and makes a header of 19.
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

// These names serve three ends: compressor_named matches a recipe's text against them,
// compressor_program uses them as file names, and messages print them. Changing one changes all
// three.
const char *compressor_name(compressor tool)
{
    switch (tool) {
    case compressor::zlib:
        return "zlib";
    case compressor::gzip:
        return "gzip";
    case compressor::pigz:
        return "pigz";
    case compressor::zstd:
        return "zstd";
    }
    return "";
}

std::optional<compressor> compressor_named(std::string_view name)
{
    for (compressor tool : {compressor::zlib, compressor::gzip, compressor::pigz, compressor::zstd}) {
        if (name == compressor_name(tool))
            return tool;
    }
    return std::nullopt;
}

std::string recipe_text(const repack_recipe &recipe)
{
    return std::string(compressor_name(recipe.tool)) + (recipe.rsyncable ? " --rsyncable" : "") + " level " +
           std::to_string(recipe.level) +
           (recipe.long_window > 0 ? " --long=" + std::to_string(recipe.long_window) : "");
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
    // Adding 16 to the window bits makes zlib accept only the gzip format, and check the trailer's
    // CRC and length itself before it reports the end of the stream.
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
        // The loop is left only at the stream's end, so running out of input first means a
        // truncated file. An empty file ends here too.
        if (n == 0)
            return fail(why, "the package ends inside its gzip stream");
        z.stream.next_in = reinterpret_cast<Bytef *>(input.data());
        z.stream.avail_in = static_cast<uInt>(n);
        // One input block can expand to many output blocks, so inflate is called until the input
        // is used up or the member ends.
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
    // Leftover input shows bytes after the member within this block. If the member ended exactly
    // at the block's edge, one more read must find the file's end; a read error is refused as
    // well.
    if (z.stream.avail_in > 0 || read_some(in, &extra, 1) != 0)
        return fail(why, "the package holds more than one gzip member");
    return true;
}

bool read_zstd_frame(std::string_view bytes, zstd_frame *frame)
{
    if (bytes.size() < 6 || kind_of(bytes) != package_kind::zstd)
        return false;
    const unsigned char descriptor = static_cast<unsigned char>(bytes[4]);
    const bool single_segment = descriptor & 0x20;
    if ((descriptor & 0x03) != 0 || (descriptor & 0x08) != 0)
        return false;  // a dictionary's, or a reserved bit
    frame->checksum = descriptor & 0x04;
    // A single-segment frame has no window byte and always carries its content size, even when the
    // two size bits are zero.
    frame->names_size = (descriptor >> 6) != 0 || single_segment;
    frame->window_log = 0;
    if (!single_segment) {
        const unsigned char window = static_cast<unsigned char>(bytes[5]);
        // The low three bits add eighths to a power of two, so only zero leaves a pure power. The
        // upper five bits count from 10: 0x88 gives 17, a window log of 27.
        if ((window & 0x07) != 0)
            return false;
        frame->window_log = 10 + (window >> 3);
    }
    return true;
}

bool unzstd(int in, int out, std::string *why)
{
    const std::string program = compressor_program(compressor::zstd);
    if (program.empty())
        return fail(why, "there is no zstd here");
    child_process child;
    // The child writes straight to out, so no content passes through this process and there is no
    // point at which to ask about stopping.
    if (lseek(in, 0, SEEK_SET) != 0 || !start_program(program, {"zstd", "-d", "-q", "-c"}, in, out, nullptr, &child))
        return fail(why, program + " cannot be started");
    if (!child.succeeded())
        return fail(why, "zstd cannot decompress it");
    return true;
}

bool compress_with(const repack_recipe &recipe, int in, const byte_sink &sink, std::string *why,
                   const keep_going_fn &go_on)
{
    const bool zstd = recipe.tool == compressor::zstd;
    // Checked before any byte reaches the sink. Comparing the parsed length with the header's size
    // refuses a header with something after it: a 19-byte header and one stray byte give 19
    // against 20.
    const bool usable = zstd ? recipe.level >= 1 && recipe.level <= 19 && !recipe.rsyncable &&
                                   (recipe.long_window == 0 || (recipe.long_window >= 10 && recipe.long_window <= 31))
                             : recipe.level >= 1 && recipe.level <= 9 &&
                                   gzip_header_length(recipe.header) == recipe.header.size() &&
                                   !(recipe.rsyncable && recipe.tool == compressor::zlib);
    if (!usable)
        return fail(why, "the recipe is not one this updater follows");
    // A child shares the file offset of the descriptor it is given, so the rewind here holds for
    // the programs as well as for zlib.
    if (lseek(in, 0, SEEK_SET) != 0)
        return fail(why, "the content cannot be read");
    if (recipe.tool == compressor::zlib)
        return compress_with_zlib(recipe, in, sink, why, go_on);
    return compress_with_program(recipe, in, sink, why, go_on);
}
