/*
 * Hashes memory or files through OpenSSL's EVP interface into lower-case hex. Both routes end in
 * finish, whose empty string marks a failure; the path version opens the file and leaves the
 * reading to the descriptor version.
 */
#include "common/sha256.h"

#include "common/fd_io.h"
#include "common/hex.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <memory>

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
        // The explicit offset starts at byte 0 and leaves the descriptor's own position alone.
        ssize_t n = read_up_to(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
        if (n < 0 || EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return false;
        total += n;
        // Only the file's end gives a short block: a file of exactly 1 MiB takes a second pass,
        // which reads 0 bytes and stops.
        if (static_cast<size_t>(n) < buffer.size())
            break;
    }
    *hex = finish(ctx.get());
    *size = total;
    // An empty digest means finish failed; *hex and *size have been overwritten even then.
    return !hex->empty();
}

bool sha256_of_file(const std::string &path, std::string *hex, long long *size)
{
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return sha256_of_descriptor(fd.get(), hex, size);
}
