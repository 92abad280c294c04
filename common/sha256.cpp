#include "sha256.h"

#include "hex.h"

#include <openssl/evp.h>

#include <fstream>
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

bool sha256_of_file(const std::string &path, std::string *hex, long long *size)
{
    std::ifstream in(path, std::ios::binary);
    DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    std::string buffer(1 << 20, '\0');
    long long total = 0;
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), in.gcount()) != 1)
            return false;
        total += in.gcount();
    }
    if (in.bad())
        return false;
    *hex = finish(ctx.get());
    *size = total;
    return !hex->empty();
}
