/*
 * Keeps an interrupted download as two files named from the URL's hash: the received bytes and the
 * validator they came under. A part is resumed only with its validator, so the steps that empty or
 * drop the bytes remove the tag as well. The order is open, write through the FILE, close, then
 * keep the part or rename it onto the final path.
 */
#include "partial.h"

#include "hex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ".upgrade-" and 16 hex digits of the URL's SHA-256, in path's directory.
std::string base_for(const char *url, const char *path)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(url, strlen(url), digest, &size, EVP_sha256(), nullptr);
    std::string key = to_hex(digest, std::min(size, 8u));
    std::string_view p(path);
    size_t slash = p.rfind('/');
    std::string dir(slash == std::string_view::npos ? "" : p.substr(0, slash + 1));
    return dir + ".upgrade-" + key;
}

std::string read_validator(const std::string &tag_path)
{
    std::ifstream in(tag_path, std::ios::binary);
    std::string validator;
    std::getline(in, validator);
    return validator;
}

FILE *open_part(const std::string &path, bool truncate)
{
    // Append mode puts each write at the file's current end: after the kept bytes on a resume, at
    // 0 once restart_partial has truncated.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                  0666);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, "ab");
    if (!file)
        close(fd);
    return file;
}

}  // namespace

bool open_partial(const char *url, const char *path, long long limit, partial_download *p)
{
    std::string base = base_for(url, path);
    p->part_path = base + ".part";
    p->tag_path = base + ".tag";
    p->validator = read_validator(p->tag_path);
    struct stat st;
    // With a limit of 1000, a part of 999 bytes resumes; one of 1000 starts afresh.
    bool resumable = !p->validator.empty() && stat(p->part_path.c_str(), &st) == 0 &&
                     S_ISREG(st.st_mode) && st.st_size > 0 && (limit < 0 || st.st_size < limit);
    p->offset = resumable ? st.st_size : 0;
    if (!resumable) {
        p->validator.clear();
        unlink(p->tag_path.c_str());
    }
    p->file = open_part(p->part_path, !resumable);
    return p->file != nullptr;
}

bool restart_partial(partial_download *p)
{
    p->offset = 0;
    p->validator.clear();
    unlink(p->tag_path.c_str());
    // Flushed before the cut, or bytes still in the stdio buffer would land at the start of the
    // new body.
    return fflush(p->file) == 0 && ftruncate(fileno(p->file), 0) == 0;
}

bool close_partial(partial_download *p)
{
    bool ok = fclose(p->file) == 0;
    p->file = nullptr;
    return ok;
}

void keep_partial(partial_download *p, const std::string &validator)
{
    struct stat st;
    if (validator.empty() || stat(p->part_path.c_str(), &st) != 0 || st.st_size == 0) {
        discard_partial(p);
        return;
    }
    std::ofstream out(p->tag_path, std::ios::binary | std::ios::trunc);
    out << validator << "\n";
    if (!out.flush())
        discard_partial(p);
}

void discard_partial(partial_download *p)
{
    if (p->file)
        close_partial(p);
    unlink(p->part_path.c_str());
    unlink(p->tag_path.c_str());
}

bool finish_partial(partial_download *p, const char *path)
{
    // rename replaces a file already at path in one step; when it fails, part and tag both stay.
    if (rename(p->part_path.c_str(), path) != 0)
        return false;
    unlink(p->tag_path.c_str());
    return true;
}
