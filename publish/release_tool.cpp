/*
 * Makes a release from a package: hashes and indexes it, signs its terms, builds the JSON document
 * and stages the index files beside the package. prepare_release does all but the staging and
 * fills the release_files that stage_package_files takes its contents from. One release_terms
 * object grows along the way, and each signature is made once its own group of values is in, so
 * the order of the steps decides what a signature can cover. Functions that return text report
 * failure as an empty string, which prepare_release turns into a refusal.
 */
#include "publish/release_tool.h"

#include "check/expiry.h"
#include "check/release_signature.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "format/chunk_index.h"
#include "format/compact_index.h"
#include "format/fine_index.h"
#include "publish/command_line.h"
#include "publish/fine_publish.h"
#include "publish/output_files.h"
#include "publish/release_checks.h"

#include <cJSON.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

PkeyPtr read_private_key(const std::string &pem)
{
    // The BIO reads pem in place without copying it, so the text has to outlive the BIO.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // The PEM reader accepts other kinds of private key too. An RSA key, say, parses and has to be
    // freed here, and callers then see the same null pointer as for text that holds no key.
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
    // size goes in as the room in raw and comes back as the key's length, so both the result and
    // the length are checked.
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw)
        return "";
    return encode_base64(std::string_view(reinterpret_cast<char *>(raw), size));
}

}  // namespace

// Both outputs count only when this returns true: private_pem is already filled if deriving the
// public key then fails.
bool generate_release_keys(std::string *private_pem, std::string *public_b64)
{
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher and no passphrase are given, so the PEM text is unencrypted and read_private_key
    // can load it without asking for one.
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    char *data;
    // data points into the BIO's own buffer, which has no closing NUL to rely on. The text is
    // therefore copied by its length, and before bio is freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    private_pem->assign(data, size);
    *public_b64 = raw_public_b64(key.get());
    return !public_b64->empty();
}

// Unreadable PEM and a key of another kind both give "", since read_private_key returns null for
// either.
std::string public_key_of(const std::string &private_pem)
{
    PkeyPtr key = read_private_key(private_pem);
    return key ? raw_public_b64(key.get()) : "";
}

// Ed25519 does its own hashing, so no digest is named and the whole message goes through a single
// EVP_DigestSign call rather than in pieces. The key is parsed anew on each call, and a failure at
// any step gives "".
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

// Hashes and indexes the package in one open file, so that both describe
// the same bytes. False after one line on standard error.
bool read_package(const std::string &path, std::string *sha256, long long *size, chunk_index *top,
                  std::string *index_text, std::vector<uint16_t> *fine_counts)
{
    // O_NONBLOCK: a FIFO planted at the name must not hold the tool up.
    fd_owner fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The checks below look at the opened descriptor and not at the name, so they judge the very
    // file that is hashed and indexed, even if the path is replaced meanwhile.
    struct stat st;
    if (!fd.is_open() || fstat(fd.get(), &st) != 0) {
        say_error("cannot read %s: %s.\n", path.c_str(), strerror(errno));
        return false;
    }
    // Opening a directory for reading succeeds, so it is caught here and given the reason a read
    // would have had.
    if (!S_ISREG(st.st_mode)) {
        say_error("cannot read %s: %s.\n", path.c_str(), S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
        return false;
    }
    if (st.st_size == 0) {
        say_error("the package %s is empty.\n", path.c_str());
        return false;
    }
    // Cleared first, so that a failure which sets no errno prints "read failed" and not the reason
    // of some earlier call.
    errno = 0;
    // After hashing, the rewind puts the offset back at the first byte for index_file, which uses
    // the same descriptor.
    if (!sha256_of_descriptor(fd.get(), sha256, size) || lseek(fd.get(), 0, SEEK_SET) != 0) {
        say_error("cannot read %s: %s.\n", path.c_str(), errno ? strerror(errno) : "read failed");
        return false;
    }
    std::optional<chunk_index> index = index_file(fd.get(), default_chunk_params);
    // A package that changed while it was read would get a false index.
    if (!index || static_cast<long long>(index->size) != *size) {
        say_error("cannot index %s: it changed while it was read.\n", path.c_str());
        return false;
    }
    errno = 0;
    std::optional<std::vector<uint16_t>> counts = count_fine_chunks(fd.get(), *index, default_fine_layout);
    if (!counts) {
        say_error("cannot read %s: %s.\n", path.c_str(), errno ? strerror(errno) : "read failed");
        return false;
    }
    *fine_counts = std::move(*counts);
    *index_text = format_chunk_index(*index);
    *top = std::move(*index);
    return true;
}

using json_owner = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// What the document holds besides the members: none may take these names.
constexpr const char *kDocumentMembers[] = {
    "lastest-version", "url", "descriptor", "sha256", "size", "expires", "index",
    "index-size", "index-sha256", "document", "signature", "fine-index", "fine-index-size",
    "rollout", "notes", "descriptions", "extras-signature", "descriptions-signature",
    "signed-members", "members-signature", "signatures"};

// Case is ignored for the document's own names because cJSON_GetObjectItem ignores it too: a
// member "URL" could answer a lookup of "url". The search in terms.members finds a name given
// twice, as parse_members adds each name before it looks at the next.
bool member_name_taken(const std::string &name, const release_terms &terms)
{
    for (const char *taken : kDocumentMembers) {
        if (strcasecmp(name.c_str(), taken) == 0)
            return true;
    }
    return member_is_signed(terms.members, name);
}

// The members' values as the document will carry them, and their
// canonical texts into terms. False after one line on standard error.
bool parse_members(const std::vector<release_member> &members, std::vector<json_owner> *values,
                   release_terms *terms)
{
    for (const release_member &m : members) {
        json_owner value(cJSON_Parse(m.json.c_str()), cJSON_Delete);
        std::string text, why;
        if (m.name.empty() || !fits_signed_line(m.name) || m.name.find('=') != std::string::npos ||
            member_name_taken(m.name, *terms)) {
            say_error("the member name %s cannot be used: the document has it already, or it is "
                      "not a line of text without '='.\n", m.name.c_str());
            return false;
        }
        if (!value) {
            say_error("the member %s is not a JSON value.\n", m.name.c_str());
            return false;
        }
        if (!canonical_member_text(value.get(), &text, &why)) {
            say_error("the member %s cannot be signed: it %s.\n", m.name.c_str(), why.c_str());
            return false;
        }
        // Name and value are added in step, so both lists share their indexes: add_members pairs
        // terms.members[i] with values[i]. That holds only if both lists are empty at the start,
        // as prepare_release passes them.
        terms->members.push_back({m.name, std::move(text)});
        values->push_back(std::move(value));
    }
    return true;
}

// Adds the members, "signed-members" and "members-signature" to json; no
// member may be one the document has already.
bool add_members(cJSON *json, const release_terms &terms, std::vector<json_owner> *values,
                 const std::string &members_signature)
{
    if (terms.members.empty())
        return true;
    cJSON *list = cJSON_AddArrayToObject(json, "signed-members");
    if (!list)
        return false;
    for (size_t i = 0; i < terms.members.size(); ++i) {
        const std::string &name = terms.members[i].name;
        cJSON *name_item = cJSON_CreateString(name.c_str());
        // The lookup refuses a name the document holds by now, "signed-members" included.
        // release() hands the value to the document, so the values are spent afterwards and a
        // second document would need a fresh parse.
        if (cJSON_GetObjectItem(json, name.c_str()) || !name_item ||
            !cJSON_AddItemToArray(list, name_item) ||
            !cJSON_AddItemToObject(json, name.c_str(), (*values)[i].release()))
            return false;
    }
    return cJSON_AddStringToObject(json, "members-signature", members_signature.c_str());
}

// The document's JSON text; "" when memory ran out or a member clashes.
std::string document_text(const release_terms &terms, const std::string &signature,
                          const std::string &fine_url, long long fine_size,
                          const release_extras &extras, const std::string &extras_signature,
                          const std::string &descriptions_signature,
                          std::vector<json_owner> *members, const std::string &members_signature)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
    cJSON *json = doc.get();
    // cJSON takes C strings, so the terms are copied into strings that end in a NUL.
    const std::string version(terms.version), url(terms.url), sha256(terms.sha256),
        expires(terms.expires), index_url(terms.index_url), index_sha256(terms.index_sha256),
        descriptor(terms.descriptor), document_url(terms.document_url);
    // A member that could not be added would publish a document the
    // updater refuses.
    bool built = json && cJSON_AddStringToObject(json, "lastest-version", version.c_str()) &&
                 cJSON_AddStringToObject(json, "url", url.c_str()) &&
                 cJSON_AddStringToObject(json, "descriptor", descriptor.c_str()) &&
                 cJSON_AddStringToObject(json, "sha256", sha256.c_str()) &&
                 cJSON_AddNumberToObject(json, "size", static_cast<double>(terms.size)) &&
                 (expires.empty() || cJSON_AddStringToObject(json, "expires", expires.c_str())) &&
                 cJSON_AddStringToObject(json, "index", index_url.c_str()) &&
                 cJSON_AddNumberToObject(json, "index-size", static_cast<double>(terms.index_size)) &&
                 cJSON_AddStringToObject(json, "index-sha256", index_sha256.c_str()) &&
                 (document_url.empty() || cJSON_AddStringToObject(json, "document", document_url.c_str())) &&
                 cJSON_AddStringToObject(json, "signature", signature.c_str()) &&
                 cJSON_AddStringToObject(json, "fine-index", fine_url.c_str()) &&
                 cJSON_AddNumberToObject(json, "fine-index-size", static_cast<double>(fine_size)) &&
                 add_extras(json, extras) &&
                 cJSON_AddStringToObject(json, "extras-signature", extras_signature.c_str()) &&
                 (descriptions_signature.empty() ||
                  cJSON_AddStringToObject(json, "descriptions-signature", descriptions_signature.c_str())) &&
                 add_members(json, terms, members, members_signature);
    // A partly built document is never printed. The printed text comes from cJSON's allocator, so
    // it goes back through cJSON_free.
    std::unique_ptr<char, decltype(&cJSON_free)> text(built ? cJSON_Print(json) : nullptr, cJSON_free);
    return text ? std::string(text.get()) + "\n" : "";
}

bool expiry_usable(const std::string &expires)
{
    time_t ignored;
    // The form is judged before the clock, so a malformed time gets the message about its form and
    // not the one about having passed. An empty expiry skips this parse.
    if (!expires.empty() && !parse_expiry(expires, &ignored)) {
        say_error("the expiry must be a UTC time like 2027-01-31T00:00:00Z.\n");
        return false;
    }
    if (has_passed(expires)) {
        say_error("the expiry %s has passed: every updater would refuse the document.\n", expires.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Goes from cheap checks to costly work: texts, key, then the reading of the package. out is
// filled along the way, so after false it may hold parts of a release and must not be staged.
bool prepare_release(const release_request &r, release_files *out)
{
    // Their keys as the document writes them: "pt-br" as "pt_BR".
    release_extras extras = r.extras;
    // extras_usable rewrites the description keys, hence the copy. Everything below has to use
    // extras and not r.extras, or the signed keys could differ from the published ones.
    if (!usable_by_updater(r.version, r.url, r.description, r.document_url) ||
        !expiry_usable(r.expires) || !extras_usable(&extras))
        return false;
    // Parsed only as a test, so that a bad key is reported before a large package is read;
    // sign_release parses the text again for each signature.
    if (!read_private_key(r.private_pem)) {
        say_error("the private key is not an Ed25519 key in PEM form.\n");
        return false;
    }
    std::string sha256;
    long long size;
    if (!read_package(r.package_path, &sha256, &size, &out->top, &out->index, &out->fine_counts))
        return false;
    // The indexes describe these very bytes, and lie beside the package,
    // so that the folder is all a server has to serve.
    const std::string index_url = index_url_of(r.url);
    const std::string index_sha256 = sha256_hex(out->index);
    out->index_sha256 = index_sha256;
    const std::string fine_url = sibling_url_of(r.url, fine_suffix);
    const long long fine_size = fine_index_size(out->fine_counts);
    // The size is signed as decimal text but published as a JSON number: 2048 is signed as "2048"
    // and written as 2048.
    const std::string fine_size_text = std::to_string(fine_size);
    release_terms terms = {.version = r.version, .url = r.url, .sha256 = sha256, .size = size,
                           .expires = r.expires, .index_url = index_url,
                           .index_size = static_cast<long long>(out->index.size()),
                           .index_sha256 = index_sha256, .descriptor = r.description,
                           .document_url = r.document_url};
    // Earlier updaters verify the first signature, without the extras.
    const std::string signature = sign_release(r.private_pem, release_message(terms));
    // The extras go in only after the first signature is made. Moving this up would put them in
    // the terms that release_message is given.
    terms.extras = signed_extras_of(extras);
    terms.descriptions = signed_descriptions_of(extras);
    // These two are signed as extras but kept out of the local extras, so add_extras does not
    // write them and document_text adds them itself. As they are pushed for each release, the
    // second signature is needed even when no extra was asked for.
    terms.extras.push_back({"fine-index", fine_url});
    terms.extras.push_back({"fine-index-size", fine_size_text});
    const std::string extras_signature = sign_release(r.private_pem, extended_release_message(terms));
    // Updaters that know no descriptions verify the second signature, which
    // leaves them out, and show the descriptor.
    const std::string descriptions_signature =
        terms.descriptions.empty() ? "" : sign_release(r.private_pem, described_release_message(terms));
    // Updaters that know no signed members verify one of the three above,
    // and fetch the chunk index instead of the compact one.
    std::vector<release_member> members = r.members;
    if (compact_urls_fit(r.url))
        out->compact_index = format_compact_index(out->top, out->fine_counts);
    // The compact index is announced as a signed member, after the caller's own. If a caller
    // already passed a member named "compact-index", parse_members refuses this one as a
    // duplicate. When the URLs do not fit, compact_index stays as it came in, and an empty one
    // adds no member.
    if (!out->compact_index.empty())
        members.push_back({"compact-index", compact_index_member(r.url, out->compact_index, out->fine_counts)});
    std::vector<json_owner> member_values;
    if (!parse_members(members, &member_values, &terms))
        return false;
    // Made last, after parse_members has put the canonical member texts into terms.
    const std::string members_signature =
        terms.members.empty() ? "" : sign_release(r.private_pem, members_release_message(terms));
    // An empty signature is a failure only where there was something to sign. The check matters
    // most for the descriptions: document_text leaves out an empty "descriptions-signature", so a
    // failed signing would otherwise go unnoticed.
    const bool signed_all = !signature.empty() && !extras_signature.empty() &&
                            (terms.descriptions.empty() || !descriptions_signature.empty()) &&
                            (terms.members.empty() || !members_signature.empty());
    out->document = !signed_all || index_sha256.empty()
                        ? ""
                        : document_text(terms, signature, fine_url, fine_size, extras, extras_signature,
                                        descriptions_signature, &member_values, members_signature);
    out->package_sha256 = sha256;
    // A failed signature, a failed index hash and a document that could not be built all arrive
    // here as an empty text and share one message.
    if (out->document.empty()) {
        say_error("cannot sign the release: out of memory.\n");
        return false;
    }
    return true;
}

std::string make_release_document(const std::string &package_path, const std::string &version,
                                  const std::string &url, const std::string &description,
                                  const std::string &private_pem, const std::string &expires,
                                  const std::string &document_url, const release_extras &extras)
{
    release_files files;
    // The request is filled by position, so the order of these values has to follow the fields of
    // release_request. It passes no members, so only the compact index can become one.
    if (!prepare_release({package_path, version, url, description, private_pem, expires, document_url,
                          extras},
                         &files))
        return "";
    std::vector<staged_file> staged;
    // Nothing is committed until each file has been staged. The document itself is only returned,
    // and writing it is left to the caller.
    if (!stage_package_files(package_path, files, &staged) || !commit_files(staged))
        return "";
    return files.document;
}

bool stage_package_files(const std::string &package_path, const release_files &files,
                         std::vector<staged_file> *staged)
{
    // Four is the most this function adds: index, fine index, compact index and compact sections.
    // With the room reserved, no emplace_back below moves the entries already in the list.
    staged->reserve(staged->size() + 4);
    // The chain stops at the first failure, but the entry for the failing file is already in the
    // list, so after false the list must not be committed. The compact files go together or not at
    // all, on the same test by which prepare_release adds the "compact-index" member, so the
    // document does not announce files that were not staged.
    return stage_file(package_path + ".index", files.index, 0644, &staged->emplace_back()) &&
           stage_fine_index(package_path, files.top, files.fine_counts, files.index_sha256,
                            &staged->emplace_back()) &&
           (files.compact_index.empty() ||
            (stage_file(package_path + compact_suffix, files.compact_index, 0644, &staged->emplace_back()) &&
             stage_compact_sections(package_path, files.top, files.fine_counts, &staged->emplace_back())));
}
