#include "publish/output_files.h"

#include "common/fd_io.h"
#include "publish/command_line.h"
#include "publish/signal_cleanup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signal slot of each temporary, by its name; few are ever staged.
struct signal_slot {
    std::string temp;
    int slot;
};
std::vector<signal_slot> signal_slots;

void forget_temp(const std::string &temp)
{
    for (auto it = signal_slots.begin(); it != signal_slots.end(); ++it) {
        if (it->temp == temp) {
            forget_on_signal(it->slot);
            signal_slots.erase(it);
            return;
        }
    }
}

std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary's name: hidden beside the target, so that a server
// publishing the directory never lists it.
std::string temp_pattern(const std::string &target)
{
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return dir + "." + target.substr(slash + 1) + ".XXXXXX";
}

// Writes, gives the mode and syncs an owner-only temporary of ours; the
// system's reason when not.
const char *fill(int fd, const std::function<const char *(int fd)> &write, mode_t mode)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        return "the temporary file is not the tool's own";
    if (const char *why = write(fd))
        return why;
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0)
        return strerror(errno);
    return nullptr;
}

}  // namespace

staged_file::~staged_file()
{
    if (!temp.empty()) {
        unlink(temp.c_str());
        forget_temp(temp);
    }
}

staged_file::staged_file(staged_file &&other) noexcept
    : target(std::move(other.target)), temp(std::move(other.temp))
{
    other.temp.clear();
}

bool may_replace(const std::string &target)
{
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        say_error("%s is not a regular file; not writing through it.\n", target.c_str());
        return false;
    }
    return true;
}

bool stage_file(const std::string &target, const std::string &text, mode_t mode, staged_file *out)
{
    return stage_stream(target, [&](int fd) {
        return write_all(fd, text.data(), text.size()) ? nullptr : strerror(errno);
    }, mode, out);
}

bool stage_stream(const std::string &target, const std::function<const char *(int fd)> &write,
                  mode_t mode, staged_file *out)
{
    if (!may_replace(target))
        return false;
    std::string temp = temp_pattern(target);
    // mkostemp creates the name with O_EXCL, mode 0600: never through a
    // link or onto anything that was there.
    fd_owner fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.is_open()) {
        say_error("cannot write %s: %s.\n", target.c_str(), strerror(errno));
        return false;
    }
    out->target = target;
    out->temp = temp;
    signal_slots.push_back({temp, remove_file_on_signal(temp.c_str())});
    const char *why = fill(fd.get(), write, mode);
    if (!why && !fd.close())
        why = strerror(errno);
    if (why) {
        say_error("cannot write %s: %s.\n", target.c_str(), why);
        return false;  // the temporary goes with *out
    }
    return true;
}

bool commit_files(std::vector<staged_file> &files)
{
    for (staged_file &file : files) {
        if (rename(file.temp.c_str(), file.target.c_str()) != 0) {
            say_error("cannot write %s: %s.\n", file.target.c_str(), strerror(errno));
            return false;
        }
        forget_temp(file.temp);
        file.temp.clear();
    }
    // The new names, not only the bytes, must survive a power cut.
    for (const staged_file &file : files) {
        fd_owner dir(open(directory_of(file.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.is_open() || fsync(dir.get()) != 0) {
            say_error("cannot write %s: %s.\n", file.target.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}
