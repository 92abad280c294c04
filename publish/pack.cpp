// The archive is streamed into the compressor through a pipe (no shell:
// names never meet a command line) and from it into a temporary file
// beside the output, which takes the output's name only once everything
// has succeeded and reached the disk.
#include "publish/pack.h"

#include "common/fd_io.h"
#include "files/durable.h"
#include "publish/outside_links.h"
#include "publish/tar_writer.h"
#include "publish/tree_walk.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

struct pack_format {
    const char *suffix;
    // The compressor, reading the archive on standard input; none for a
    // plain tar. These are the options that kept differences between
    // releases smallest in the differential measurements: -n keeps the
    // name and time out of gzip's header, -B512K makes zstd sync every
    // 512 KiB instead of once per multi-MiB job. zstd's output does not
    // depend on how many threads -T0 finds.
    std::vector<const char *> compressor;
};

const pack_format formats[] = {
    {".tar.gz", {"gzip", "--rsyncable", "-n", "-9", "-c", nullptr}},
    {".tar.zst", {"zstd", "--rsyncable", "-B512K", "-T0", "-q", "-c", nullptr}},
    {".tar", {}},
};

// Read by the compressors in place of their options; a packer's
// environment must not change the bytes.
const char *const ignored_environment[] = {"GZIP=", "ZSTD_CLEVEL=", "ZSTD_NBTHREADS="};

// The temporary file, for the signal handler to remove.
char temp_path[PATH_MAX];

extern "C" void remove_temp_and_die(int signal_number)
{
    if (temp_path[0] != '\0')
        unlink(temp_path);
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Ctrl-C or a hang-up while packing leaves no temporary file, and a
// compressor that ends early is an error to report, not SIGPIPE.
class signal_guard {
public:
    signal_guard()
    {
        struct sigaction on_end = {}, ignore = {};
        on_end.sa_handler = remove_temp_and_die;
        ignore.sa_handler = SIG_IGN;
        for (size_t i = 0; i < 3; ++i)
            sigaction(ended_by[i], &on_end, &old_[i]);
        sigaction(SIGPIPE, &ignore, &old_[3]);
    }
    ~signal_guard()
    {
        for (size_t i = 0; i < 3; ++i)
            sigaction(ended_by[i], &old_[i], nullptr);
        sigaction(SIGPIPE, &old_[3], nullptr);
    }
    signal_guard(const signal_guard &) = delete;
    signal_guard &operator=(const signal_guard &) = delete;

private:
    static constexpr int ended_by[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old_[4];
};

int fail(const std::string &line)
{
    fprintf(stderr, "upgrade-publish: %s\n", line.c_str());
    return 1;
}

const pack_format *format_of(std::string_view out)
{
    for (const pack_format &f : formats)
        if (out.ends_with(f.suffix) && out.size() > strlen(f.suffix) &&
            out[out.size() - strlen(f.suffix) - 1] != '/')
            return &f;
    return nullptr;
}

// SOURCE_DATE_EPOCH when set (a whole number of seconds), else 0.
bool archive_time(int64_t *mtime, std::string *error)
{
    const char *text = getenv("SOURCE_DATE_EPOCH");
    *mtime = 0;
    if (!text || !*text)
        return true;
    std::string_view digits(text);
    if (digits.size() > 11 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (*mtime = std::stoll(text)) > tar_max_time) {
        *error = std::string("SOURCE_DATE_EPOCH=") + text +
                 " is not a time tar can hold (whole seconds since 1970, up to " +
                 std::to_string(tar_max_time) + ").";
        return false;
    }
    return true;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the directory dir_fd is root_fd or lies below it: the archive
// would then hold its own temporary file.
bool lies_within(int dir_fd, int root_fd)
{
    struct stat root, at, above;
    if (fstat(root_fd, &root) != 0 || fstat(dir_fd, &at) != 0)
        return false;
    fd_owner walk;
    int current = dir_fd;
    for (int depth = 0; depth < 4096; ++depth) {
        if (at.st_dev == root.st_dev && at.st_ino == root.st_ino)
            return true;
        fd_owner up(openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up.is_open() || fstat(up.get(), &above) != 0 ||
            (above.st_dev == at.st_dev && above.st_ino == at.st_ino))
            return false;  // reached "/"
        walk = std::move(up);
        current = walk.get();
        at = above;
    }
    return false;
}

// Writes the archive of members to out_fd; false with *error set.
bool write_archive(int root_fd, const std::string &dir, const std::vector<walked_member> &members,
                   int64_t mtime, int out_fd, std::string *error)
{
    constexpr size_t flush_at = 1 << 20;
    std::string buffer;
    buffer.reserve(2 * flush_at);
    auto flush = [&] {
        bool ok = write_all(out_fd, buffer.data(), buffer.size());
        buffer.clear();
        if (!ok)
            *error = std::string("cannot write the archive: ") + strerror(errno) + ".";
        return ok;
    };
    for (const walked_member &m : members) {
        append_tar_header(m.member, mtime, &buffer);
        if (m.member.kind != tar_kind::file)
            continue;
        fd_owner file(open_member(root_fd, m));
        if (!file.is_open()) {
            *error = printable_name(dir + "/" + m.member.name) + " changed while it was packed.";
            return false;
        }
        for (uint64_t left = m.member.size; left > 0;) {
            if (buffer.size() >= flush_at && !flush())
                return false;
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, flush_at));
            size_t had = buffer.size();
            buffer.resize(had + want);
            if (read_up_to(file.get(), buffer.data() + had, want) != static_cast<ssize_t>(want)) {
                *error = printable_name(dir + "/" + m.member.name) + " changed while it was packed.";
                return false;
            }
            left -= want;
        }
        buffer.append(tar_padding(m.member.size), '\0');
        if (buffer.size() >= flush_at && !flush())
            return false;
    }
    buffer += tar_end();
    return flush();
}

// The environment without what would change a compressor's output.
std::vector<char *> compressor_environment()
{
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) {
        bool ignored = false;
        for (const char *prefix : ignored_environment)
            ignored = ignored || strncmp(*e, prefix, strlen(prefix)) == 0;
        if (!ignored)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// Starts the compressor reading in_fd and writing out_fd; -1 with *error set.
pid_t start_compressor(const std::vector<const char *> &argv, int in_fd, int out_fd,
                       std::string *error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    std::vector<char *> env = compressor_environment();
    pid_t pid = -1;
    int status = posix_spawnp(&pid, argv[0], &actions, nullptr,
                              const_cast<char *const *>(argv.data()), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        *error = std::string("cannot run ") + argv[0] + ": " + strerror(status) + ".";
        return -1;
    }
    return pid;
}

// Whether the compressor pid ended well; *error set when it did not.
bool compressor_ended_well(pid_t pid, const char *name, std::string *error)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            *error = std::string("lost track of ") + name + ".";
            return false;
        }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *error = std::string(name) +
             (WIFSIGNALED(status) ? " was ended by signal " + std::to_string(WTERMSIG(status))
                                  : " failed with exit status " + std::to_string(WEXITSTATUS(status))) +
             ".";
    return false;
}

// The archive into out_fd, through the format's compressor when it has one.
bool write_output(int root_fd, const std::string &dir, const std::vector<walked_member> &members,
                  int64_t mtime, const pack_format &format, int out_fd, std::string *error)
{
    if (format.compressor.empty())
        return write_archive(root_fd, dir, members, mtime, out_fd, error);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno) + ".";
        return false;
    }
    fd_owner reading(ends[0]), writing(ends[1]);
    pid_t pid = start_compressor(format.compressor, reading.get(), out_fd, error);
    if (pid < 0)
        return false;
    reading.reset();
    std::string write_error;
    bool written = write_archive(root_fd, dir, members, mtime, writing.get(), &write_error);
    writing.reset();  // the compressor's end of input
    bool ended = compressor_ended_well(pid, format.compressor[0], error);
    if (!written && (ended || write_error.find("cannot write") != 0))
        *error = write_error;  // the compressor's own end says more otherwise
    return written && ended;
}

}  // namespace

int pack_directory(const std::string &dir, const std::string &out, bool allow_outside_links)
{
    const std::string shown_dir = printable_name(dir), shown_out = printable_name(out);
    const pack_format *format = format_of(out);
    if (!format)
        return fail(shown_out + ": unknown archive type; the name must end in .tar, .tar.gz or .tar.zst.");
    int64_t mtime;
    std::string error;
    if (!archive_time(&mtime, &error))
        return fail(error);
    fd_owner root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.is_open())
        return fail("cannot open the directory " + shown_dir + ": " + strerror(errno) + ".");
    const std::string out_dir = directory_of(out);
    fd_owner out_parent(open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out_parent.is_open())
        return fail("cannot write " + shown_out + ": " + strerror(errno) + ".");
    if (lies_within(out_parent.get(), root.get()))
        return fail(shown_out + " lies inside " + shown_dir + ": the archive would hold itself.");
    std::vector<walked_member> members;
    if (!walk_tree(root.get(), dir, &members, &error))
        return fail(error);
    if (!allow_outside_links) {
        std::vector<tar_member> listed;
        for (const walked_member &m : members)
            listed.push_back(m.member);
        if (std::string why = outside_link_refusal(listed, dir); !why.empty())
            return fail(why);
    }

    signal_guard guard;
    std::string temp = out_dir + "/." + out.substr(out.rfind('/') + 1) + ".XXXXXX";
    if (temp.size() >= sizeof temp_path)
        return fail("cannot write " + shown_out + ": the name is too long.");
    fd_owner file(mkostemp(temp.data(), O_CLOEXEC));
    if (!file.is_open())
        return fail("cannot write " + shown_out + ": " + strerror(errno) + ".");
    memcpy(temp_path, temp.c_str(), temp.size() + 1);
    // A published archive is for everyone to read, whatever the umask.
    bool ok = write_output(root.get(), dir, members, mtime, *format, file.get(), &error);
    if (ok && (fchmod(file.get(), 0644) != 0 || !sync_file(file.get()) || !file.close() ||
               rename(temp.c_str(), out.c_str()) != 0))
        error = "cannot write " + shown_out + ": " + strerror(errno) + ".", ok = false;
    if (!ok)
        unlink(temp.c_str());
    temp_path[0] = '\0';
    if (!ok)
        return fail(error);
    sync_directory_of(out.c_str());
    return 0;
}
