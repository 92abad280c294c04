#include "download/finish.h"

#include "common/fd_io.h"
#include "download/partial.h"
#include "files/durable.h"
#include "files/own_file.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The part's bytes reach the disk before it takes the package's name:
// after a power cut the name must not stand for a file whose end never
// arrived, which the install script would then unpack. A part closed
// already is opened again, and must be the very file that was written.
bool sync_part(const part_file &file, const std::string &part_path)
{
    if (file.is_open())
        return sync_file(file.fd());
    struct stat st;
    fd_owner fd = open_own_file(part_path.c_str(), O_RDONLY, &st);
    return fd.is_open() && file.is(st) && sync_file(fd.get());
}

}  // namespace

finish_fault finish_package(part_file &file, const std::string &part_path, const char *path,
                            const package_facts *expect, long long size, const std::string &sha256)
{
    if (expect && expect->size >= 0 && size != expect->size)
        return finish_fault::size;
    if (expect && expect->sha256[0] && sha256 != expect->sha256)
        return finish_fault::sha256;
    // Some file systems (NFS) report a failed write only on close.
    if (!sync_part(file, part_path) || (file.is_open() && !file.close()))
        return finish_fault::name;
    // Whatever was put at the part's name since is not what was checked.
    struct stat st;
    if (lstat(part_path.c_str(), &st) != 0 || !file.is(st) || !may_take_name(path) ||
        rename(part_path.c_str(), path) != 0)
        return finish_fault::name;
    // A failure here leaves the package whole under one of its two names.
    sync_directory_of(path);
    discard_other_partials(path);
    return finish_fault::none;
}

finish_fault finish_partial(partial_download *p, const char *path, const package_facts *expect,
                            long long size, const std::string &sha256)
{
    finish_fault fault = finish_package(p->file, p->part_path, path, expect, size, sha256);
    if (fault == finish_fault::none)
        unlink(p->tag_path.c_str());
    return fault;
}
