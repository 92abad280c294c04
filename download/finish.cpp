#include "download/finish.h"

#include "download/partial.h"
#include "files/own_file.h"

#include <cstdio>
#include <sys/stat.h>

finish_fault finish_package(part_file &file, const std::string &part_path, const char *path,
                            const package_facts *expect, long long size, const std::string &sha256)
{
    if (expect && expect->size >= 0 && size != expect->size)
        return finish_fault::size;
    if (expect && expect->sha256[0] && sha256 != expect->sha256)
        return finish_fault::sha256;
    // Some file systems (NFS) report a failed write only on close.
    if (file.is_open() && !file.close())
        return finish_fault::name;
    // Whatever was put at the part's name since is not what was checked.
    struct stat st;
    if (lstat(part_path.c_str(), &st) != 0 || !file.is(st) || !may_take_name(path) ||
        rename(part_path.c_str(), path) != 0)
        return finish_fault::name;
    discard_other_partials(path);
    return finish_fault::none;
}
