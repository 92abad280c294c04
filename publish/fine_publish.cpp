#include "publish/fine_publish.h"

#include "common/fd_io.h"
#include "common/sha256.h"
#include "delta/chunk_index.h"
#include "delta/fine_index.h"
#include "publish/release_tool.h"

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The chunk index written beside the package, as long as it is the one the
// document names.
std::optional<chunk_index> published_index(const std::string &package_path, const std::string &sha256)
{
    fd_owner fd(open((package_path + ".index").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string text;
    char buffer[1 << 16];
    ssize_t n = 0;
    while (fd.is_open() && (n = read_up_to(fd.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    const char *why = "";
    if (!fd.is_open() || n < 0 || sha256_hex(text) != sha256)
        return std::nullopt;
    return read_chunk_index(text, &why);
}

// Streams the fine index into a fresh file beside path, then renames it
// over path: a large package's fine index is never held whole.
bool write_streamed(const std::string &path, int package, const chunk_index &index,
                    const std::string &index_sha256, long long *size)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "upgrade-publish: %s is not a regular file; not writing through it.\n",
                path.c_str());
        return false;
    }
    std::string temp = path + ".XXXXXX";
    fd_owner fd(mkstemp(temp.data()));
    *size = 0;
    bool ok = fd.is_open() && fchmod(fd.get(), 0644) == 0 &&
              write_fine_index(package, index, index_sha256, default_fine_layout, [&](std::string_view piece) {
                  *size += static_cast<long long>(piece.size());
                  return write_all(fd.get(), piece.data(), piece.size());
              });
    ok = fd.is_open() && fd.close() && ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        fprintf(stderr, "upgrade-publish: cannot write %s.\n", path.c_str());
    }
    return ok;
}

}  // namespace

bool write_fine_index_file(const std::string &package_path, const std::string &index_sha256,
                           long long *size)
{
    std::optional<chunk_index> index = published_index(package_path, index_sha256);
    fd_owner package(open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!index || !package.is_open()) {
        fprintf(stderr, "upgrade-publish: cannot index %s.\n", package_path.c_str());
        return false;
    }
    return write_streamed(package_path + ".fine", package.get(), *index, index_sha256, size);
}

bool add_fine_index(cJSON *json, const std::string &package_path, const std::string &url,
                    const release_terms &terms, const std::string &private_pem)
{
    long long size = 0;
    if (!json || !write_fine_index_file(package_path, std::string(terms.index_sha256), &size))
        return false;
    const std::string fine_url = url + ".fine", size_text = std::to_string(size);
    release_terms extended = terms;
    extended.extras.push_back({"fine-index", fine_url});
    extended.extras.push_back({"fine-index-size", size_text});
    const std::string signature = sign_release(private_pem, extended_release_message(extended));
    if (signature.empty()) {
        fprintf(stderr, "upgrade-publish: the private key is not an Ed25519 key in PEM form.\n");
        return false;
    }
    if (!cJSON_AddStringToObject(json, "fine-index", fine_url.c_str()) ||
        !cJSON_AddNumberToObject(json, "fine-index-size", static_cast<double>(size)) ||
        !cJSON_AddStringToObject(json, "extras-signature", signature.c_str())) {
        fprintf(stderr, "upgrade-publish: out of memory.\n");
        return false;
    }
    return true;
}
