// Directories are read through descriptors opened without following links,
// so that a link swapped in for a directory while the tree is read cannot
// lead the walk out of it.
#include "publish/tree_walk.h"

#include "common/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Deleter for the unique_ptr in walk_directory. closedir also closes the descriptor that fdopendir
// took over, so nothing else may close that one.
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

const char *kind_refused(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "not a file, directory or symbolic link";
}

// The member for name (its path below the root) in the directory dir_fd,
// found there as entry; false with *error set when it cannot be packed.
bool member_of(int dir_fd, const char *entry, const std::string &name, const struct stat &st,
               const std::string &shown, walked_member *m, std::string *error)
{
    // name, device and inode are filled in for each kind before the kind is looked at. open_member
    // later compares the device and inode with what it opens.
    m->member.name = name;
    m->device = st.st_dev;
    m->inode = st.st_ino;
    if (S_ISREG(st.st_mode)) {
        m->member.kind = tar_kind::file;
        m->member.size = static_cast<uint64_t>(st.st_size);
        // The owner's execute bit alone decides: mode 0700 counts as executable, mode 0655 does
        // not.
        m->member.executable = (st.st_mode & S_IXUSR) != 0;
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        m->member.kind = tar_kind::directory;
        // The slash does two jobs: walk_directory hands this name down as the prefix of what the
        // directory holds, and it takes part in the sort in walk_tree.
        m->member.name += '/';
        return true;
    }
    if (!S_ISLNK(st.st_mode)) {
        *error = shown + " is " + kind_refused(st.st_mode) +
                 ": only files, directories and symbolic links are packed.";
        return false;
    }
    m->member.kind = tar_kind::symlink;
    // One byte more than the link's length as it was examined, because readlinkat cuts a long
    // target short without an error. For a target of 5 bytes the buffer has 6: a result of 5 is
    // whole, while a result of 6 means the link has grown and is refused.
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    ssize_t n = readlinkat(dir_fd, entry, target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        *error = "cannot read the link " + shown + ": " +
                 (n < 0 ? strerror(errno) : "it changed while it was read") + ".";
        return false;
    }
    // readlinkat writes no terminating NUL, so its count is what sets the length; a target that
    // has become shorter is accepted as it now reads.
    target.resize(static_cast<size_t>(n));
    std::string why = tar_name_refusal(target);
    if (!why.empty()) {
        *error = "the target of the link " + shown + " " + why + ": not packed.";
        return false;
    }
    m->member.link_target = target;
    return true;
}

// Reads one directory and calls itself for each directory in it. prefix is "" for the root and
// otherwise ends in '/', so that "a/" and the entry "b" join to "a/b".
bool walk_directory(int dir_fd, const std::string &prefix, const std::string &shown_root,
                    std::vector<walked_member> *members, std::string *error)
{
    const std::string shown_dir = printable_name(shown_root + "/" + prefix);
    // The stream gets a duplicate, since closedir closes what it reads from and dir_fd must stay
    // open for the fstatat, readlinkat and openat calls below and for the caller that owns it.
    int listed = dup(dir_fd);
    std::unique_ptr<DIR, dir_closer> dir(listed >= 0 ? fdopendir(listed) : nullptr);
    if (!dir) {
        if (listed >= 0)
            close(listed);
        *error = "cannot read " + shown_dir + ": " + strerror(errno) + ".";
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and errno alone tells them apart.
        // It is cleared on each round because the calls in the loop body may have left a value in
        // it.
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (!entry) {
            if (errno == 0)
                return true;
            *error = "cannot read " + shown_dir + ": " + strerror(errno) + ".";
            return false;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string name = prefix + entry->d_name;
        const std::string shown = printable_name(shown_root + "/" + name);
        std::string why = tar_name_refusal(entry->d_name);
        if (!why.empty()) {
            *error = "the name of " + shown + " " + why + ": not packed.";
            return false;
        }
        struct stat st;
        walked_member m;
        // With AT_SYMLINK_NOFOLLOW a link is described as itself, which is what lets member_of see
        // it as a link instead of as its target.
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = "cannot examine " + shown + ": " + strerror(errno) + ".";
            return false;
        }
        if (!member_of(dir_fd, entry->d_name, name, st, shown, &m, error))
            return false;
        // m stays a separate copy: the recursion below appends to the same vector, and a reference
        // into it would dangle once it grew.
        members->push_back(m);
        if (m.member.kind != tar_kind::directory)
            continue;
        // Stays open until the recursion returns, so the descriptors in use grow with the depth of
        // the tree, not with its number of entries.
        fd_owner sub(openat(dir_fd, entry->d_name,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.is_open()) {
            *error = "cannot open " + shown + ": " + strerror(errno) + ".";
            return false;
        }
        if (!walk_directory(sub.get(), m.member.name, shown_root, members, error))
            return false;
    }
}

}  // namespace

bool walk_tree(int root_fd, const std::string &shown_root, std::vector<walked_member> *members,
               std::string *error)
{
    // After a failure the vector holds what was found before the fault, unsorted.
    members->clear();
    if (!walk_directory(root_fd, "", shown_root, members, error))
        return false;
    // By the names as the archive holds them, so that a listing is in
    // byte order; a directory ("a/") still comes before what it holds.
    std::sort(members->begin(), members->end(),
              [](const walked_member &a, const walked_member &b) {
                  // std::string compares its bytes as unsigned values, whatever the locale: "a-b"
                  // sorts before "a/", then come "a/b" and "a0".
                  return a.member.name < b.member.name;
              });
    return true;
}

int open_member(int root_fd, const walked_member &m)
{
    // The name is followed one component at a time, as O_NOFOLLOW guards just the last component
    // of a path. For "a/b/c" the loop opens "a", then "b" inside it, and leaves start at 4, where
    // "c" begins.
    const std::string &name = m.member.name;
    fd_owner dir;
    int at = root_fd;
    size_t start = 0;
    for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = name.substr(start, slash - start);
        // openat runs before reset replaces the descriptor held, so at is still open while it is
        // being used.
        dir.reset(openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.is_open())
            return -1;
        at = dir.get();
    }
    fd_owner file(openat(at, name.c_str() + start,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // fstat asks the open descriptor and not the name, so what is compared is the very file that
    // is returned. A size other than the one recorded is refused too, since the member was listed
    // with that size.
    if (!file.is_open() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != m.device || st.st_ino != m.inode ||
        static_cast<uint64_t>(st.st_size) != m.member.size)
        return -1;
    // From here the caller owns the descriptor and has to close it.
    return file.release();
}
