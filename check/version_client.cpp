#include "check/version_client.h"

#include "check/expiry.h"
#include "check/release_signature.h"
#include "check/rollout.h"
#include "common/console.h"
#include "common/failure_note.h"
#include "common/settings.h"
#include "common/text.h"
#include "transfer/failure_text.h"
#include "transfer/transfer.h"

#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Why the last fetch or read gave nothing usable, for the window.
failure_note failure;

}  // namespace

const char *last_document_failure()
{
    return failure.text;
}

size_t get_version_write_cb(char *chunk, size_t size, size_t count, void *collected)
{
    auto *body = static_cast<version_body *>(collected);
    size_t length = size * count;
    if (body->text.size() + length > static_cast<size_t>(settings.limits.document_bytes)) {
        body->too_large = true;
        return 0;
    }
    try {
        body->text.append(chunk, length);
    } catch (...) {
        console_printf("malloc pstr fail.\n");
        return 0;
    }
    return length;
}

namespace {

CURLcode fetch(CURL *curl, const char *url, version_body *body)
{
    stall_watch stall(transfer_kind::document);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, get_version_write_cb);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    if (rc == CURLE_OK)
        rc = set_transfer_basics(curl);
    if (rc == CURLE_OK)
        rc = watch_for_stalls(curl, &stall);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings.limits.document_seconds);
    // Refuses an announced length at once; the sink catches bodies without one.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(settings.limits.document_bytes));
    if (rc != CURLE_OK)
        return rc;
    rc = stall_result(curl_easy_perform(curl), stall);
    // The sink's abort would read as a disk error; name the real cause.
    return body->too_large ? CURLE_FILESIZE_EXCEEDED : rc;
}

// An error page or a redirect is no document; a publisher reading the
// console should see which it was, and where a redirect points.
bool answered_with_document(CURL *curl)
{
    long status = 0;
    if (CURLcode rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status); rc != CURLE_OK) {
        console_printf("get version json perform error : %d %s\n", rc, curl_easy_strerror(rc));
        failure.note("%s", transfer_failure_text(rc));
        return false;
    }
    if (status >= 300 && status < 400) {
        char *location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK)
            location = nullptr;
        console_printf("get version json http status %ld: redirected to %s, not followed.\n",
                       status, location ? location : "nowhere");
        failure.note("server answered %ld", status);
        return false;
    }
    if (status >= 400) {
        console_printf("get version json http status %ld.\n", status);
        failure.note("server answered %ld", status);
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> get_version_jsonstr_from_url(const char *url)
{
    version_body body;
    failure.clear();
    CURLcode rc = CURLE_FAILED_INIT;
    CurlHandle curl = make_curl_handle();
    if (curl)
        rc = fetch(curl.get(), url, &body);
    if (rc != CURLE_OK) {
        console_printf("get version json perform error : %d %s\n", rc, curl_easy_strerror(rc));
        failure.note("%s", rc == CURLE_FILESIZE_EXCEEDED ? "document too large"
                                                          : transfer_failure_text(rc));
        return std::nullopt;
    }
    if (!answered_with_document(curl.get()))
        return std::nullopt;
    if (body.text.empty()) {
        failure.note("empty answer");
        return std::nullopt;
    }
    return std::move(body.text);
}

size_t utf8_prefix_length(const char *text, size_t room)
{
    size_t length = strnlen(text, room + 1);
    if (length <= room)
        return length;
    // Step back over at most three continuation bytes (10xxxxxx) to the
    // start of the character that does not fit.
    size_t cut = room;
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? room : cut;
}

namespace {

const char *string_member(const cJSON *json, const char *name)
{
    const cJSON *item = cJSON_GetObjectItem(json, name);
    if (!cJSON_IsString(item) || !item->valuestring) {
        console_printf("version json has no string \"%s\".\n", name);
        return nullptr;
    }
    return item->valuestring;
}

bool fits(const char *value, size_t field, const char *name)
{
    if (strlen(value) < field)
        return true;
    console_printf("version json \"%s\" is longer than %zu bytes.\n", name, field - 1);
    return false;
}

// The optional "expires": a time after which the document is refused, so
// that an old signed document cannot be replayed for ever.
bool read_expiry(const cJSON *json, package_facts *facts)
{
    const cJSON *expires = cJSON_GetObjectItem(json, "expires");
    if (!expires)
        return true;
    time_t when;
    if (!cJSON_IsString(expires) || !parse_expiry(expires->valuestring, &when)) {
        console_printf("version json \"expires\" is not a UTC time like 2027-01-31T00:00:00Z.\n");
        return false;
    }
    strcpy(facts->expires, expires->valuestring);
    return true;
}

// A JSON number that is a whole count of bytes. 2^53: every count up to it
// is exact in a JSON number.
bool read_byte_count(const cJSON *item, const char *name, long long *count)
{
    double bytes = cJSON_IsNumber(item) ? item->valuedouble : -1;
    if (bytes < 0 || bytes > 9007199254740992.0 ||
        bytes != static_cast<double>(static_cast<long long>(bytes))) {
        console_printf("version json \"%s\" is not a byte count.\n", name);
        return false;
    }
    *count = static_cast<long long>(bytes);
    return true;
}

// The optional chunk index: its URL, size and SHA-256 come together or not
// at all, since the index is trusted only as far as they vouch for it.
bool read_index(const cJSON *json, package_facts *facts)
{
    const cJSON *url = cJSON_GetObjectItem(json, "index");
    const cJSON *size = cJSON_GetObjectItem(json, "index-size");
    const cJSON *sha256 = cJSON_GetObjectItem(json, "index-sha256");
    if (!url && !size && !sha256)
        return true;
    if (!url || !size || !sha256) {
        console_printf("version json \"index\" needs \"index-size\" and \"index-sha256\".\n");
        return false;
    }
    if (!cJSON_IsString(url) || strlen(url->valuestring) >= sizeof facts->index_url) {
        console_printf("version json \"index\" is not a URL of at most %zu bytes.\n",
                       sizeof facts->index_url - 1);
        return false;
    }
    if (!cJSON_IsString(sha256) || !is_sha256_hex(sha256->valuestring)) {
        console_printf("version json \"index-sha256\" is not 64 lower-case hex digits.\n");
        return false;
    }
    if (!read_byte_count(size, "index-size", &facts->index_size))
        return false;
    strcpy(facts->index_url, url->valuestring);
    strcpy(facts->index_sha256, sha256->valuestring);
    return true;
}

// The optional fine index: its URL and size together. Only an aid to the
// differential download, which falls back to whole chunks without it, so a
// pair that is not usable is left out rather than refused; a signed build
// has already checked both under "extras-signature".
void read_fine_index(const cJSON *json, package_facts *facts)
{
    const cJSON *url = cJSON_GetObjectItem(json, "fine-index");
    const cJSON *size = cJSON_GetObjectItem(json, "fine-index-size");
    const double bytes = cJSON_IsNumber(size) ? size->valuedouble : -1;
    if (!cJSON_IsString(url) || strlen(url->valuestring) >= sizeof facts->fine_index_url ||
        !fits_signed_line(url->valuestring) || bytes < 0 || bytes > 9007199254740992.0 ||
        bytes != static_cast<double>(static_cast<long long>(bytes)))
        return;
    strcpy(facts->fine_index_url, url->valuestring);
    facts->fine_index_size = static_cast<long long>(bytes);
}

bool has_expired(const package_facts &facts)
{
    if (!has_passed(facts.expires))
        return false;
    console_printf("version json expired on %s.\n", facts.expires);
    failure.note("version document expired");
    return true;
}

// The optional "document": the URL the publisher bound the document to, so
// that one signed for another product or channel (a pre-release, whose
// version sorts after the release's) is not taken here. Empty when the
// document names none.
bool read_document_url(const cJSON *json, const document_rules &rules, const char **document)
{
    const cJSON *item = cJSON_GetObjectItem(json, "document");
    *document = "";
    if (!item)
        return true;
    if (!cJSON_IsString(item) || strlen(item->valuestring) >= sizeof version_json_url ||
        !fits_signed_line(item->valuestring)) {
        console_printf("version json \"document\" is not a URL of at most %zu bytes.\n",
                       sizeof version_json_url - 1);
        return false;
    }
    if (rules.url != item->valuestring) {
        console_printf("version json is published for %s, not for %s.\n", item->valuestring,
                       rules.url.c_str());
        failure.note("document for another URL");
        return false;
    }
    *document = item->valuestring;
    return true;
}

// Earlier releases were published unbound, and still hold where the key file
// does not ask for more. Checked once the signature holds, so that a forged
// document is told of as such.
bool bound_as_required(const document_rules &rules, const char *document)
{
    if (!rules.binding_required || *document)
        return true;
    console_printf("version json is bound to no URL, and release.pub asks for one.\n");
    failure.note("document bound to no URL");
    return false;
}

// Members that only this updater's generation acts on. Earlier updaters
// ignore them and verify "signature", which leaves them out; this one
// verifies "extras-signature", which covers them, whenever one is present.
constexpr const char *signed_extra_members[] = {"rollout", "notes", "fine-index", "fine-index-size"};

// The extras the document carries, each as the signed text of its value:
// a string as it stands, a byte count in decimal. False after one line when
// one is neither, or holds a control character.
bool read_signed_extras(const cJSON *json, std::vector<signed_extra> *extras,
                        std::vector<std::string> *texts)
{
    // Room for all at once: the extras are views into these texts.
    texts->reserve(std::size(signed_extra_members));
    for (const char *name : signed_extra_members) {
        const cJSON *item = cJSON_GetObjectItem(json, name);
        long long count;
        if (!item)
            continue;
        if (cJSON_IsNumber(item)) {
            if (!read_byte_count(item, name, &count))
                return false;
            texts->push_back(std::to_string(count));
        } else if (cJSON_IsString(item) && fits_signed_line(item->valuestring)) {
            texts->emplace_back(item->valuestring);
        } else {
            console_printf("version json \"%s\" is not a line of text or a byte count.\n", name);
            return false;
        }
        extras->push_back({name, texts->back()});
    }
    return true;
}

// True when one of the keys signed the terms: with the extras, when there
// are any, under "extras-signature".
bool signed_by_one_of(const std::vector<std::string> &keys, const release_terms &terms,
                      const char *signature)
{
    const std::string message =
        terms.extras.empty() ? release_message(terms) : extended_release_message(terms);
    for (const std::string &key : keys) {
        if (verify_release_signature(key, message, signature))
            return true;
    }
    return false;
}

// The optional members that let the package be checked. When the rules name
// keys they are required, and the signature must verify under one of them.
bool read_package_facts(const cJSON *json, const char *version, const char *url,
                        const char *descriptor, const document_rules &rules, package_facts *facts)
{
    const cJSON *sha256 = cJSON_GetObjectItem(json, "sha256");
    const cJSON *size = cJSON_GetObjectItem(json, "size");
    const cJSON *signature = cJSON_GetObjectItem(json, "signature");
    const char *document;
    std::vector<signed_extra> extras;
    std::vector<std::string> extra_texts;
    *facts = {"", -1, "", "", -1, ""};
    if (sha256) {
        if (!cJSON_IsString(sha256) || !is_sha256_hex(sha256->valuestring)) {
            console_printf("version json \"sha256\" is not 64 lower-case hex digits.\n");
            return false;
        }
        strcpy(facts->sha256, sha256->valuestring);
    }
    if (size && !read_byte_count(size, "size", &facts->size))
        return false;
    if (!read_expiry(json, facts) || !read_index(json, facts) ||
        !read_document_url(json, rules, &document))
        return false;
    read_fine_index(json, facts);
    if (rules.keys.empty())
        return bound_as_required(rules, document) && !has_expired(*facts);
    if (!read_signed_extras(json, &extras, &extra_texts)) {
        failure.note("signature refused");
        return false;
    }
    if (!extras.empty())
        signature = cJSON_GetObjectItem(json, "extras-signature");
    if (!sha256 || !size || !cJSON_IsString(signature)) {
        console_printf("version json is not signed: it needs \"sha256\", \"size\" and \"%s\".\n",
                       extras.empty() ? "signature" : "extras-signature");
        failure.note("signature refused");
        return false;
    }
    // A line feed in a value could make one message read as another.
    if (!fits_signed_line(version) || !fits_signed_line(url) || !fits_signed_line(facts->index_url)) {
        console_printf("version json holds a control character in a signed value.\n");
        failure.note("signature refused");
        return false;
    }
    const release_terms terms = {.version = version, .url = url, .sha256 = facts->sha256,
                                 .size = facts->size, .expires = facts->expires,
                                 .index_url = facts->index_url, .index_size = facts->index_size,
                                 .index_sha256 = facts->index_sha256, .descriptor = descriptor,
                                 .document_url = document, .extras = extras};
    if (!signed_by_one_of(rules.keys, terms, signature->valuestring)) {
        console_printf("version json signature does not verify.\n");
        failure.note("signature refused");
        return false;
    }
    return bound_as_required(rules, document) && !has_expired(*facts);
}

}  // namespace

int parse_upgrade_json(const char *text, char (&version_out)[16], char (&url_out)[512],
                       char (&descriptor_out)[256], package_facts &facts_out,
                       const document_rules &rules)
{
    // Until a step below names another reason, a refusal is of the form.
    failure.note("not a version document");
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(text), cJSON_Delete);
    if (!json) {
        console_printf("cJSON_Parse fail.\n");
        return -1;
    }
    if (!cJSON_IsObject(json.get())) {
        console_printf("version json is not an object.\n");
        return -1;
    }
    // All three are checked before any is copied: the record never mixes
    // two documents.
    const char *version = string_member(json.get(), "lastest-version");
    const char *url = version ? string_member(json.get(), "url") : nullptr;
    const char *descriptor = url ? string_member(json.get(), "descriptor") : nullptr;
    if (!descriptor || !fits(version, sizeof version_out, "lastest-version") ||
        !fits(url, sizeof url_out, "url"))
        return -1;
    package_facts facts;
    if (!read_package_facts(json.get(), version, url, descriptor, rules, &facts) ||
        !read_rollout_and_notes(json.get(), &facts))
        return -1;

    failure.clear();
    facts_out = facts;
    strcpy(version_out, version);
    strcpy(url_out, url);
    size_t length = utf8_prefix_length(descriptor, sizeof descriptor_out - 1);
    memcpy(descriptor_out, descriptor, length);
    descriptor_out[length] = '\0';
    return 0;
}
