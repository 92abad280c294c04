#include "check/version_document.h"

#include "check/expiry.h"
#include "check/package_content.h"
#include "check/release_keys.h"
#include "check/release_signature.h"
#include "check/rollout.h"
#include "check/withdrawn.h"
#include "common/console.h"
#include "common/text.h"
#include "common/translatable.h"

#include <cJSON.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

constexpr char kNotADocument[] = N_("not a version document");

using fault = std::optional<refusal>;

// What the document holds while it is read: views into its tree.
struct reading {
    const cJSON *json;
    document_claims claims;
    std::vector<std::string> extra_texts;
    version_offer offer;
};

bool is_control_byte(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// Whether the JSON text from text to end writes a NUL ("\u0000"). The
// parser keeps its strings NUL-terminated, so such a value would arrive
// silently cut: "1.3\u0000-beta" as "1.3". A backslash stands only inside
// strings, and each one starts a pair: "\\u0000" is a backslash and a word.
bool writes_nul(const char *text, const char *end)
{
    for (const char *p = text; p < end; ++p) {
        if (*p != '\\')
            continue;
        if (end - p >= 6 && strncmp(p + 1, "u0000", 5) == 0)
            return true;
        ++p;
    }
    return false;
}

const char *text_of(const cJSON *json, const char *name)
{
    const cJSON *item = cJSON_GetObjectItem(json, name);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

// All three are checked before any is kept: an offer never mixes two
// documents.
fault read_three(reading *r)
{
    const char *names[] = {"lastest-version", "url", "descriptor"};
    const char *values[3];
    for (int i = 0; i < 3; ++i) {
        if (!(values[i] = text_of(r->json, names[i])))
            return refuse(kNotADocument, "version json has no string \"%s\".\n", names[i]);
    }
    const size_t rooms[] = {sizeof r->offer.version, sizeof r->offer.url};
    for (int i = 0; i < 2; ++i) {
        if (strlen(values[i]) >= rooms[i])
            return refuse(kNotADocument, "version json \"%s\" is longer than %zu bytes.\n",
                          names[i], rooms[i] - 1);
    }
    // The version is compared byte by byte, shown on the label and handed
    // to the install script: a tab or an escape in it is no version.
    if (std::any_of(values[0], values[0] + strlen(values[0]), is_control_byte))
        return refuse(kNotADocument, "version json \"lastest-version\" holds a control character.\n");
    r->claims.terms.version = values[0];
    r->claims.terms.url = values[1];
    r->claims.terms.descriptor = values[2];
    return std::nullopt;
}

// A JSON number that is a whole count of bytes. 2^53: every count up to it
// is exact in a JSON number.
bool is_byte_count(const cJSON *item, long long *count)
{
    double bytes = cJSON_IsNumber(item) ? item->valuedouble : -1;
    if (bytes < 0 || bytes > 9007199254740992.0 ||
        bytes != static_cast<double>(static_cast<long long>(bytes)))
        return false;
    *count = static_cast<long long>(bytes);
    return true;
}

fault read_byte_count(const cJSON *item, const char *name, long long *count)
{
    if (is_byte_count(item, count))
        return std::nullopt;
    return refuse(kNotADocument, "version json \"%s\" is not a byte count.\n", name);
}

// The optional members that let the package be checked.
fault read_hash_and_size(reading *r)
{
    const cJSON *sha256 = cJSON_GetObjectItem(r->json, "sha256");
    const cJSON *size = cJSON_GetObjectItem(r->json, "size");
    package_facts &facts = r->offer.facts;
    if (sha256) {
        if (!cJSON_IsString(sha256) || !is_sha256_hex(sha256->valuestring))
            return refuse(kNotADocument,
                          "version json \"sha256\" is not 64 lower-case hex digits.\n");
        strcpy(facts.sha256, sha256->valuestring);
    }
    if (size) {
        if (fault bad = read_byte_count(size, "size", &facts.size))
            return bad;
    }
    r->claims.names_hash_and_size = sha256 && size;
    return std::nullopt;
}

// The optional "expires": a time after which the document is refused.
fault read_expiry(reading *r)
{
    const cJSON *expires = cJSON_GetObjectItem(r->json, "expires");
    time_t when;
    if (!expires)
        return std::nullopt;
    if (!cJSON_IsString(expires) || !parse_expiry(expires->valuestring, &when))
        return refuse(kNotADocument,
                      "version json \"expires\" is not a UTC time like 2027-01-31T00:00:00Z.\n");
    strcpy(r->offer.facts.expires, expires->valuestring);
    return std::nullopt;
}

// The optional chunk index: its URL, size and SHA-256 come together or not
// at all, since the index is trusted only as far as they vouch for it.
fault read_index(reading *r)
{
    const cJSON *url = cJSON_GetObjectItem(r->json, "index");
    const cJSON *size = cJSON_GetObjectItem(r->json, "index-size");
    const cJSON *sha256 = cJSON_GetObjectItem(r->json, "index-sha256");
    package_facts &facts = r->offer.facts;
    if (!url && !size && !sha256)
        return std::nullopt;
    if (!url || !size || !sha256)
        return refuse(kNotADocument,
                      "version json \"index\" needs \"index-size\" and \"index-sha256\".\n");
    if (!cJSON_IsString(url) || strlen(url->valuestring) >= sizeof facts.index_url)
        return refuse(kNotADocument, "version json \"index\" is not a URL of at most %zu bytes.\n",
                      sizeof facts.index_url - 1);
    if (!cJSON_IsString(sha256) || !is_sha256_hex(sha256->valuestring))
        return refuse(kNotADocument,
                      "version json \"index-sha256\" is not 64 lower-case hex digits.\n");
    if (fault bad = read_byte_count(size, "index-size", &facts.index_size))
        return bad;
    strcpy(facts.index_url, url->valuestring);
    strcpy(facts.index_sha256, sha256->valuestring);
    return std::nullopt;
}

// The optional fine index: its URL and size together. Only an aid to the
// differential download, which falls back to whole chunks without it, so a
// pair that is not usable is left out rather than refused; a signed build
// checks both under "extras-signature".
void read_fine_index(reading *r)
{
    const char *url = text_of(r->json, "fine-index");
    long long size;
    package_facts &facts = r->offer.facts;
    if (!url || strlen(url) >= sizeof facts.fine_index_url || !fits_signed_line(url) ||
        !is_byte_count(cJSON_GetObjectItem(r->json, "fine-index-size"), &size))
        return;
    strcpy(facts.fine_index_url, url);
    facts.fine_index_size = size;
}

// The optional "document": the URL the publisher bound the document to
// (judge_document compares it).
fault read_document_url(reading *r)
{
    const cJSON *item = cJSON_GetObjectItem(r->json, "document");
    if (!item)
        return std::nullopt;
    if (!cJSON_IsString(item) || strlen(item->valuestring) >= sizeof version_json_url ||
        !fits_signed_line(item->valuestring))
        return refuse(kNotADocument,
                      "version json \"document\" is not a URL of at most %zu bytes.\n",
                      sizeof version_json_url - 1);
    r->claims.names_document = true;
    r->claims.terms.document_url = item->valuestring;
    return std::nullopt;
}

// Members that only this updater's generation acts on. Earlier updaters
// ignore them and verify "signature", which leaves them out; this one
// verifies "extras-signature", which covers them, whenever one is present.
constexpr const char *signed_extra_members[] = {"rollout", "notes", "fine-index", "fine-index-size"};

// The extras the document carries, each as the signed text of its value:
// a string as it stands, a byte count in decimal. One that is neither, or
// holds a control character, is a fault only where a signature is needed.
void read_signed_extras(reading *r)
{
    // Room for all at once: the extras are views into these texts.
    r->extra_texts.reserve(std::size(signed_extra_members));
    for (const char *name : signed_extra_members) {
        const cJSON *item = cJSON_GetObjectItem(r->json, name);
        long long count;
        if (!item)
            continue;
        if (cJSON_IsNumber(item) && is_byte_count(item, &count)) {
            r->extra_texts.push_back(std::to_string(count));
        } else if (cJSON_IsNumber(item)) {
            r->claims.extras_fault =
                refuse(kNotADocument, "version json \"%s\" is not a byte count.\n", name).line;
            return;
        } else if (cJSON_IsString(item) && fits_signed_line(item->valuestring)) {
            r->extra_texts.emplace_back(item->valuestring);
        } else {
            r->claims.extras_fault = refuse(kNotADocument,
                                            "version json \"%s\" is not a line of text or a byte "
                                            "count.\n", name).line;
            return;
        }
        r->claims.terms.extras.push_back({name, r->extra_texts.back()});
    }
}

// Cut as descriptor is: the window shows at most that much.
std::string shown_part(const char *text)
{
    return std::string(text, utf8_prefix_length(text, sizeof(upgrade_info::descriptor) - 1));
}

// Why the optional "descriptions" cannot be read, or "" when it can (or is
// not there), with the descriptions in r's offer and signed terms.
std::string descriptions_fault(reading *r)
{
    const cJSON *member = cJSON_GetObjectItem(r->json, "descriptions");
    if (!member)
        return "";
    if (!cJSON_IsObject(member))
        return "is not an object";
    std::vector<language_description> &read = r->offer.descriptions;
    for (const cJSON *item = member->child; item; item = item->next) {
        if (read.size() == description_language_limit)
            return "names more than " + std::to_string(description_language_limit) + " languages";
        const std::string key = language_key(item->string ? item->string : "");
        if (key.empty())
            return "names no language by its key";
        if (description_for(read, {key}))
            return "names " + key + " twice";
        if (!cJSON_IsString(item) || !item->valuestring)
            return "holds a value that is not text";
        read.push_back({key, shown_part(item->valuestring)});
        r->claims.terms.descriptions.push_back({item->string, item->valuestring});
    }
    return "";
}

// The descriptions only help the user, who reads "descriptor" without
// them: a member that cannot be read is left out, with a line. Under keys
// nothing unreadable can have been signed, and the document is refused.
void read_descriptions(reading *r)
{
    const std::string fault = descriptions_fault(r);
    if (fault.empty())
        return;
    r->offer.descriptions.clear();
    r->claims.terms.descriptions.clear();
    const std::string line = "version json \"descriptions\" " + fault;
    r->offer.notice += line + ": not shown.\n";
    if (r->claims.extras_fault.empty())
        r->claims.extras_fault = line + ".\n";
}

// The members "signed-members" lists, for the fourth signature. A list
// that cannot be read could only have been signed as something else, so
// under keys the document is refused; without keys nothing reads it.
void read_member_list(reading *r)
{
    const std::string fault = read_signed_members(r->json, &r->claims.terms.members);
    if (!fault.empty() && r->claims.extras_fault.empty())
        r->claims.extras_fault = "version json \"signed-members\" " + fault + ".\n";
}

// Whether a member this updater acts on may be acted on, once the document
// holds under the rules: without keys the document is trusted as a whole,
// under keys only what "signed-members" lists. Its value is then
// member_value's, the one the signature covers.
[[maybe_unused]] bool vouched_for(const reading &r, const document_rules &rules,
                                  std::string_view name)
{
    return rules.keys.empty() || member_is_signed(r.claims.terms.members, name);
}

// The optional "withdrawn": the versions the publisher called bad. Only a
// signed word withdraws a release, for an attacker who could withdraw one
// could also hold an installation back: without keys it is ignored, and
// under keys one the signature does not cover is refused, as is a list
// that could not have been signed.
fault read_withdrawn(reading *r, const document_rules &rules)
{
    if (!cJSON_GetObjectItem(r->json, "withdrawn"))
        return std::nullopt;
    if (rules.keys.empty()) {
        r->offer.notice += "version json \"withdrawn\" ignored: no release key here to verify it by.\n";
        return std::nullopt;
    }
    if (!member_is_signed(r->claims.terms.members, "withdrawn"))
        return refuse(N_("signature refused"),
                      "version json \"withdrawn\" is not covered by \"members-signature\".\n");
    const std::string fault =
        read_withdrawn_versions(member_value(r->json, "withdrawn"), &r->offer.facts.withdrawn);
    if (!fault.empty())
        return refuse(kNotADocument, "version json \"withdrawn\" %s.\n", fault.c_str());
    return std::nullopt;
}

// The rollout share and the notes link, handed to check/rollout.h as the
// members' texts.
fault read_rollout_and_notes(reading *r)
{
    package_facts &facts = r->offer.facts;
    const cJSON *rollout = cJSON_GetObjectItem(r->json, "rollout");
    const char *share = text_of(r->json, "rollout");
    if (rollout && (!share || !parse_rollout_share(share, &facts.rollout_percent)))
        return refuse(kNotADocument,
                      "version json \"rollout\" is not a share of 0%% to 100%%, like 25%%.\n");
    const cJSON *notes = cJSON_GetObjectItem(r->json, "notes");
    if (!notes)
        return std::nullopt;
    // The link only helps the user; the release is just as good without it.
    const char *link = text_of(r->json, "notes");
    if (!link || !notes_link_allowed(link)) {
        r->offer.notice += refuse(kNotADocument,
                                 "version json \"notes\" is not an https link of at most %zu "
                                 "bytes: not shown.\n", notes_link_limit).line;
        return std::nullopt;
    }
    static_assert(sizeof facts.notes_url > notes_link_limit);
    strcpy(facts.notes_url, link);
    return std::nullopt;
}

// Why the compact index's member cannot be read, or "" with it in facts.
std::string compact_index_fault(const cJSON *member, package_facts *facts)
{
    const cJSON *url = cJSON_GetObjectItemCaseSensitive(member, "url");
    const cJSON *sha256 = cJSON_GetObjectItemCaseSensitive(member, "sha256");
    const cJSON *sections = cJSON_GetObjectItemCaseSensitive(member, "sections");
    long long size = -1;
    if (!cJSON_IsObject(member))
        return "is not an object";
    if (!cJSON_IsString(url) || strlen(url->valuestring) >= sizeof facts->compact_index_url ||
        !fits_signed_line(url->valuestring))
        return "names no URL of at most " + std::to_string(sizeof facts->compact_index_url - 1) + " bytes";
    if (!is_byte_count(cJSON_GetObjectItemCaseSensitive(member, "size"), &size))
        return "names no size";
    if (!cJSON_IsString(sha256) || !is_sha256_hex(sha256->valuestring))
        return "names no sha256 of 64 lower-case hex digits";
    // The sections are only an aid: without them the chunks come whole.
    if (sections && (!cJSON_IsString(sections) ||
                     strlen(sections->valuestring) >= sizeof facts->compact_sections_url ||
                     !fits_signed_line(sections->valuestring)))
        return "names sections that are no URL of at most " +
               std::to_string(sizeof facts->compact_sections_url - 1) + " bytes";
    strcpy(facts->compact_index_url, url->valuestring);
    facts->compact_index_size = size;
    strcpy(facts->compact_index_sha256, sha256->valuestring);
    if (sections)
        strcpy(facts->compact_sections_url, sections->valuestring);
    return "";
}

// The compact index only saves bytes beside "index": one that keys do not
// vouch for, or that cannot be read, is left out with a line, and the
// chunk index serves.
void read_compact_index_member(reading *r, const document_rules &rules)
{
    const cJSON *member = member_value(r->json, "compact-index");
    if (!member)
        return;
    std::string fault = "is not signed";
    package_facts read = r->offer.facts;
    if (vouched_for(*r, rules, "compact-index"))
        fault = compact_index_fault(member, &read);
    if (!fault.empty()) {
        r->offer.notice += "version json \"compact-index\" " + fault + ": the chunk index serves.\n";
        return;
    }
    r->offer.facts = read;
}

// Every member the signatures cover, into r's claims and offer; the
// refusal when one cannot be read.
fault read_claims(reading *r)
{
    if (fault bad = read_three(r))
        return bad;
    fault bad = read_hash_and_size(r);
    if (!bad)
        bad = read_expiry(r);
    if (!bad)
        bad = read_index(r);
    if (!bad)
        bad = read_document_url(r);
    if (bad)
        return bad;
    read_fine_index(r);
    read_signed_extras(r);
    read_descriptions(r);
    read_member_list(r);
    r->claims.signature = text_of(r->json, "signature");
    r->claims.extras_signature = text_of(r->json, "extras-signature");
    r->claims.descriptions_signature = text_of(r->json, "descriptions-signature");
    r->claims.members_signature = text_of(r->json, "members-signature");
    r->claims.signatures = listed_signatures(cJSON_GetObjectItem(r->json, "signatures"));
    const package_facts &facts = r->offer.facts;
    release_terms &terms = r->claims.terms;
    terms.sha256 = facts.sha256;
    terms.size = facts.size;
    terms.expires = facts.expires;
    terms.index_url = facts.index_url;
    terms.index_size = facts.index_size;
    terms.index_sha256 = facts.index_sha256;
    return std::nullopt;
}

// The package's content and its recipe only save bytes: one that cannot
// be read, or that keys do not vouch for, is left out with a line, and the
// package is fetched as before.
void read_content(reading *r, const document_rules &rules)
{
    const cJSON *member = cJSON_GetObjectItem(r->json, "content");
    if (!member)
        return;
    std::string fault = vouched_for(*r, rules, "content") ? read_package_content(member, &r->offer.facts.content)
                                                          : "is not signed";
    if (!fault.empty()) {
        r->offer.facts.content = {};
        r->offer.notice += "version json \"content\" " + fault + ": the package is fetched as before.\n";
    }
}

fault read_members(reading *r, const document_rules &rules)
{
    if (fault bad = read_claims(r))
        return bad;
    if (fault refused = judge_document(r->claims, rules))
        return refused;
    if (fault refused = read_withdrawn(r, rules))
        return refused;
    read_content(r, rules);
    read_compact_index_member(r, rules);
    return read_rollout_and_notes(r);
}

using json_tree = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The document's first JSON value, which must be an object.
fault parse_object(const char *text, json_tree *json)
{
    const char *end = nullptr;
    json->reset(cJSON_ParseWithOpts(text, &end, false));
    if (!*json)
        return refuse(kNotADocument, "cJSON_Parse fail.\n");
    if (writes_nul(text, end))
        return refuse(kNotADocument, "version json holds a NUL character (\\u0000).\n");
    if (!cJSON_IsObject(json->get()))
        return refuse(kNotADocument, "version json is not an object.\n");
    return std::nullopt;
}

}  // namespace

std::optional<refusal> read_document_claims(const char *text,
                                            const std::function<void(const document_claims &)> &use)
{
    json_tree json(nullptr, cJSON_Delete);
    if (fault refused = parse_object(text, &json))
        return refused;
    reading r{.json = json.get(), .claims = {}, .extra_texts = {}, .offer = {}};
    r.offer.facts = {"", -1, ""};
    if (fault refused = read_claims(&r))
        return refused;
    use(r.claims);
    return std::nullopt;
}

std::variant<version_offer, refusal> read_version_offer(const char *text,
                                                        const document_rules &rules)
{
    json_tree json(nullptr, cJSON_Delete);
    if (fault refused = parse_object(text, &json))
        return *std::move(refused);
    reading r{.json = json.get(), .claims = {}, .extra_texts = {}, .offer = {}};
    r.offer.facts = {"", -1, ""};
    if (fault refused = read_members(&r, rules))
        return *std::move(refused);
    version_offer &offer = r.offer;
    strcpy(offer.version, std::string(r.claims.terms.version).c_str());
    strcpy(offer.url, std::string(r.claims.terms.url).c_str());
    const char *descriptor = r.claims.terms.descriptor.data();
    size_t length = utf8_prefix_length(descriptor, sizeof offer.descriptor - 1);
    memcpy(offer.descriptor, descriptor, length);
    offer.descriptor[length] = '\0';
    return std::move(offer);
}

int parse_upgrade_json(const char *text, char (&version_out)[16], char (&url_out)[512],
                       char (&descriptor_out)[256], package_facts &facts_out,
                       const document_rules &rules)
{
    std::variant<version_offer, refusal> read = read_version_offer(text, rules);
    if (const refusal *refused = std::get_if<refusal>(&read)) {
        say(*refused);
        return -1;
    }
    const version_offer &offer = std::get<version_offer>(read);
    if (!offer.notice.empty())
        console_printf("%s", offer.notice.c_str());
    facts_out = offer.facts;
    strcpy(version_out, offer.version);
    strcpy(url_out, offer.url);
    strcpy(descriptor_out, offer.descriptor);
    return 0;
}
