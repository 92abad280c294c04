#include "publish/release_tool.h"

#include "check/expiry.h"
#include "check/release_signature.h"
#include "check/version_client.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "common/upgrade_globals.h"
#include "delta/chunk_index.h"
#include "delta/index_fetch.h"
#include "download/download.h"
#include "download/package_name.h"
#include "publish/fine_publish.h"

#include <cJSON.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

PkeyPtr read_private_key(const std::string &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return PkeyPtr(key, EVP_PKEY_free);
}

std::string raw_public_b64(EVP_PKEY *key)
{
    unsigned char raw[32];
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw)
        return "";
    return encode_base64(std::string_view(reinterpret_cast<char *>(raw), size));
}

}  // namespace

bool generate_release_keys(std::string *private_pem, std::string *public_b64)
{
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    char *data;
    long size = BIO_get_mem_data(bio.get(), &data);
    private_pem->assign(data, size);
    *public_b64 = raw_public_b64(key.get());
    return !public_b64->empty();
}

std::string public_key_of(const std::string &private_pem)
{
    PkeyPtr key = read_private_key(private_pem);
    return key ? raw_public_b64(key.get()) : "";
}

std::string sign_release(const std::string &private_pem, const std::string &message)
{
    PkeyPtr key = read_private_key(private_pem);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size,
                       reinterpret_cast<const unsigned char *>(message.data()), message.size()) != 1)
        return "";
    return encode_base64(std::string_view(reinterpret_cast<char *>(signature), size));
}

bool hash_file(const std::string &path, std::string *sha256, long long *size)
{
    return sha256_of_file(path, sha256, size);
}

namespace {

// The index lies beside the package, under its name with this added.
constexpr std::string_view index_suffix = ".index";

// The updater refuses what does not fit its fields, cuts a long
// description, and will not save a package under a name that its
// installation uses; better to say so here than to publish it.
bool usable_by_updater(const std::string &version, const std::string &url,
                       const std::string &description, const std::string &document_url)
{
    // The updater compares the URL it was started with, at most 255 bytes.
    if (document_url.size() >= sizeof version_json_url || !fits_signed_line(document_url)) {
        fprintf(stderr, "upgrade-publish: the document URL must be at most 255 bytes, without "
                        "control characters.\n");
        return false;
    }
    // The index's URL is the package's with ".index" added: both must fit.
    if (version.empty() || version.size() >= sizeof upgrade.lastest_version ||
        url.size() + index_suffix.size() >= sizeof upgrade.url ||
        description.size() >= sizeof upgrade.descriptor) {
        fprintf(stderr, "upgrade-publish: version must be 1 to 15 bytes, URL at most 505, "
                        "description at most 255.\n");
        return false;
    }
    if (!fits_signed_line(version) || !fits_signed_line(url)) {
        fprintf(stderr, "upgrade-publish: the version and the URL must not hold control characters.\n");
        return false;
    }
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        fprintf(stderr, "upgrade-publish: the package URL must be http:// or https://.\n");
        return false;
    }
    std::string name = url.substr(url.rfind('/') + 1);
    if (name.size() >= package_name_size || !package_name_allowed(name, "upgrade")) {
        fprintf(stderr, "upgrade-publish: the package URL must end in a file name the updater "
                        "can save (not empty, no leading \".\", not config.ini, "
                        "upgrade_install.sh, icon or upgrade).\n");
        return false;
    }
    return true;
}

}  // namespace

bool write_public_file(const std::string &path, const std::string &text)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "upgrade-publish: %s is not a regular file; not writing through it.\n",
                path.c_str());
        return false;
    }
    std::string temp = path + ".XXXXXX";
    fd_owner fd(mkstemp(temp.data()));
    if (!fd.is_open()) {
        fprintf(stderr, "upgrade-publish: cannot write %s.\n", path.c_str());
        return false;
    }
    bool ok = fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text.data(), text.size());
    ok = fd.close() && ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        fprintf(stderr, "upgrade-publish: cannot write %s.\n", path.c_str());
    }
    return ok;
}

bool write_chunk_index(const std::string &package_path, long long package_size,
                       std::string *sha256, long long *size)
{
    fd_owner fd(open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<chunk_index> index =
        fd.is_open() ? index_file(fd.get(), default_chunk_params) : std::nullopt;
    fd.reset();
    // A package that changed since it was hashed would get a false index.
    if (!index || static_cast<long long>(index->size) != package_size) {
        fprintf(stderr, "upgrade-publish: cannot index %s.\n", package_path.c_str());
        return false;
    }
    const std::string text = format_chunk_index(*index);
    *sha256 = sha256_hex(text);
    *size = static_cast<long long>(text.size());
    return !sha256->empty() && write_public_file(package_path + std::string(index_suffix), text);
}

std::string make_release_document(const std::string &package_path, const std::string &version,
                                  const std::string &url, const std::string &description,
                                  const std::string &private_pem, const std::string &expires,
                                  const std::string &document_url)
{
    time_t ignored;
    if (!usable_by_updater(version, url, description, document_url))
        return "";
    if (!expires.empty() && !parse_expiry(expires, &ignored)) {
        fprintf(stderr, "upgrade-publish: the expiry must be a UTC time like 2027-01-31T00:00:00Z.\n");
        return "";
    }
    if (has_passed(expires)) {
        fprintf(stderr, "upgrade-publish: the expiry %s has passed: every updater would refuse the document.\n",
                expires.c_str());
        return "";
    }
    std::string sha256;
    long long size;
    if (!hash_file(package_path, &sha256, &size)) {
        fprintf(stderr, "upgrade-publish: cannot read %s.\n", package_path.c_str());
        return "";
    }
    // The index describes these very bytes: made from the file just hashed,
    // beside it, so that the folder is all a server has to serve.
    const std::string index_url = url + std::string(index_suffix);
    std::string index_sha256;
    long long index_size;
    if (!write_chunk_index(package_path, size, &index_sha256, &index_size))
        return "";
    const release_terms terms = {.version = version, .url = url, .sha256 = sha256, .size = size,
                                 .expires = expires, .index_url = index_url,
                                 .index_size = index_size, .index_sha256 = index_sha256,
                                 .descriptor = description, .document_url = document_url};
    std::string signature = sign_release(private_pem, release_message(terms));
    if (signature.empty()) {
        fprintf(stderr, "upgrade-publish: the private key is not an Ed25519 key in PEM form.\n");
        return "";
    }
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
    cJSON *json = doc.get();
    // A member that could not be added would publish a document the
    // updater refuses.
    bool built = json && cJSON_AddStringToObject(json, "lastest-version", version.c_str()) &&
                 cJSON_AddStringToObject(json, "url", url.c_str()) &&
                 cJSON_AddStringToObject(json, "descriptor", description.c_str()) &&
                 cJSON_AddStringToObject(json, "sha256", sha256.c_str()) &&
                 cJSON_AddNumberToObject(json, "size", static_cast<double>(size)) &&
                 (expires.empty() || cJSON_AddStringToObject(json, "expires", expires.c_str())) &&
                 cJSON_AddStringToObject(json, "index", index_url.c_str()) &&
                 cJSON_AddNumberToObject(json, "index-size", static_cast<double>(index_size)) &&
                 cJSON_AddStringToObject(json, "index-sha256", index_sha256.c_str()) &&
                 (document_url.empty() ||
                  cJSON_AddStringToObject(json, "document", document_url.c_str())) &&
                 cJSON_AddStringToObject(json, "signature", signature.c_str());
    if (built && !add_fine_index(json, package_path, url, terms, private_pem))
        return "";
    std::unique_ptr<char, decltype(&cJSON_free)> text(built ? cJSON_Print(json) : nullptr, cJSON_free);
    if (!text) {
        fprintf(stderr, "upgrade-publish: out of memory.\n");
        return "";
    }
    return std::string(text.get()) + "\n";
}

namespace {

// Why the document's chunk index does not describe the package downloaded
// to dir/package, or "" when it does (or there is none). The index is
// fetched under the updater's own limits, and the package is compared with
// it chunk by chunk as it is read: whatever sizes a hostile index names,
// memory stays that of the index and two chunks.
std::string index_fault_of(const package_facts &facts, const std::string &dir)
{
    if (!facts.index_url[0])
        return "";
    std::string why;
    std::optional<chunk_index> published = fetch_chunk_index(facts, &why);
    if (!published)
        return why;
    fd_owner fd(open((dir + "/package").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        return "the package cannot be read";
    size_t seen = 0;
    bool same = chunk_stream(fd.get(), published->params, [&](const chunk &c) {
        if (seen == published->chunks.size())
            return false;
        const chunk &p = published->chunks[seen++];
        return c.offset == p.offset && c.length == p.length && c.sha256 == p.sha256;
    });
    if (!same || seen != published->chunks.size())
        return "it does not describe the package";
    return "";
}

// A package may come somewhat longer than its document says, so that its
// size and hash are still reported, but not without end.
constexpr long long overrun_allowed = 1 << 20;

// What the package's download is held to, and whether it broke through.
struct package_bound {
    long long limit = -1;  // bytes, or -1 for none
    bool overran = false;
};

// The download's progress hook; `data` is the package_bound to keep.
int stop_at_limit(void *data, double, double now, double, double)
{
    auto *bound = static_cast<package_bound *>(data);
    if (bound->limit >= 0 && now > static_cast<double>(bound->limit)) {
        bound->overran = true;
        return 1;
    }
    return 0;
}

}  // namespace

bool verify_release(const std::string &url, const std::string &public_b64)
{
    std::optional<std::string> text = get_version_jsonstr_from_url(url.c_str());
    if (!text) {
        printf("document : not fetched\n");
        return false;
    }
    upgrade_info info{};
    package_facts facts{};
    // Parsed as the updater does: once under the key, and, when that fails,
    // once more without it so that the package can still be checked.
    bool signed_ok = parse_upgrade_json(text->c_str(), info.lastest_version, info.url,
                                        info.descriptor, facts, {{public_b64}, url}) == 0;
    bool parsed = signed_ok || parse_upgrade_json(text->c_str(), info.lastest_version, info.url,
                                                  info.descriptor, facts, {{}, url}) == 0;
    printf("signature : %s\n", signed_ok ? "ok" : "FAILED");
    if (!parsed)
        return false;
    printf("version : %s\npackage : %s\n", info.lastest_version, info.url);

    // The package is fetched under the updater's rules, then measured, so
    // that size and hash are each reported on their own.
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "upgrade-verify-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        printf("package : cannot make a temporary directory\n");
        return false;
    }
    std::string sha256;
    long long size = -1;
    package_bound bound;
    bound.limit = facts.size >= 0 ? facts.size + overrun_allowed : -1;
    bool fetched = downloadfile_from_url(info.url, (dir + "/package").c_str(), nullptr, stop_at_limit,
                                         &bound) == 0 &&
                   hash_file(dir + "/package", &sha256, &size);
    const std::string index_fault = fetched ? index_fault_of(facts, dir) : "";
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (bound.overran) {
        printf("package : FAILED (more than %lld bytes came, the document says %lld)\n", bound.limit,
               facts.size);
        return false;
    }
    if (!fetched) {
        printf("package : not fetched\n");
        return false;
    }
    bool size_ok = facts.size >= 0 && size == facts.size;
    bool sha_ok = facts.sha256[0] && sha256 == facts.sha256;
    printf("size : %s (%lld bytes, the document says %lld)\n", size_ok ? "ok" : "FAILED", size, facts.size);
    printf("sha256 : %s (%s, the document says %s)\n", sha_ok ? "ok" : "FAILED", sha256.c_str(),
           facts.sha256[0] ? facts.sha256 : "nothing");
    if (!facts.index_url[0])
        printf("index : none (every upgrade downloads the whole package)\n");
    else
        printf("index : %s\n", index_fault.empty() ? "ok" : ("FAILED (" + index_fault + ")").c_str());
    return signed_ok && size_ok && sha_ok && index_fault.empty();
}
