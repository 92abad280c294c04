#include "common/sha256.h"

#include "common/hex.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string finish(EVP_MD_CTX *ctx)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1)
        return "";
    return to_hex(digest, length);
}

}  // namespace

std::string sha256_hex(std::string_view bytes)
{
    DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1)
        return "";
    return finish(ctx.get());
}

bool sha256_of_descriptor(int fd, std::string *hex, long long *size)
{
    DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (fd < 0 || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    std::string buffer(1 << 20, '\0');
    long long total = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return false;
        total += n;
    }
    *hex = finish(ctx.get());
    *size = total;
    return !hex->empty();
}

bool sha256_of_file(const std::string &path, std::string *hex, long long *size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = sha256_of_descriptor(fd, hex, size);
    if (fd >= 0)
        close(fd);
    return ok;
}
