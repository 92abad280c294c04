// Feeds version documents to their parser. An odd first byte ('1') sets a
// release key, so that the signature checks run too; an even one ('0')
// leaves the program without one. The rest is the document, fetched as if
// from kDocumentUrl.
#include "check/release_signature.h"
#include "check/version_document.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The public half of a key that signed the signed_* seeds; the private half
// was thrown away.
const char kReleaseKey[] = "wb2aEH5tY/rUkg6Y5Om7t5kaTdpJje4uA8NXHNyvVfQ=";
// Where the signed_* seeds that name a "document" are published.
const char kDocumentUrl[] = "http://h/version.json";

// The fields the parser fills, as a previous document left them, with every
// byte past the texts marked so that any write shows.
struct Record {
    char version[16];
    char url[512];
    char descriptor[256];
    package_facts facts;
};

// Marks every byte of a text field, so that a write past its end shows.
template <size_t N>
void mark(char (&field)[N])
{
    memset(field, '#', N);
}

Record old_record()
{
    Record record;
    mark(record.version);
    mark(record.url);
    mark(record.descriptor);
    package_facts &f = record.facts;
    mark(f.sha256);
    mark(f.expires);
    mark(f.index_url);
    mark(f.index_sha256);
    mark(f.notes_url);
    mark(f.fine_index_url);
    f.withdrawn = {"OLD"};
    f.content.url = "http://old/old.content";
    strcpy(record.version, "OLD");
    strcpy(record.url, "http://old/old.run");
    strcpy(record.descriptor, "old");
    strcpy(record.facts.sha256, "");
    record.facts.size = 7;
    return record;
}

template <size_t N>
bool same(const char (&a)[N], const char (&b)[N])
{
    return memcmp(a, b, N) == 0;
}

// Every field the parser may fill, compared byte for byte.
bool same_record(const Record &a, const Record &b)
{
    const package_facts &f = a.facts, &g = b.facts;
    return same(a.version, b.version) && same(a.url, b.url) && same(a.descriptor, b.descriptor) &&
           same(f.sha256, g.sha256) && f.size == g.size && same(f.expires, g.expires) &&
           same(f.index_url, g.index_url) && f.index_size == g.index_size &&
           same(f.index_sha256, g.index_sha256) && f.rollout_percent == g.rollout_percent &&
           same(f.notes_url, g.notes_url) && same(f.fine_index_url, g.fine_index_url) &&
           f.fine_index_size == g.fine_index_size && f.withdrawn == g.withdrawn &&
           f.content.url == g.content.url && f.content.size == g.content.size &&
           f.content.sha256 == g.content.sha256 && f.content.header == g.content.header;
}

bool is_lower_hex(const char *text)
{
    return std::all_of(text, text + strlen(text),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    document_rules rules{{}, kDocumentUrl};
    if (data[0] & 1)
        rules.keys.push_back(kReleaseKey);
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string &said = quiet_console();

    const Record old = old_record();
    Record record = old;
    const int result = parse_upgrade_json(text.c_str(), record.version, record.url,
                                          record.descriptor, record.facts, rules);
    if (result != 0) {
        // Refused after one line, with nothing touched.
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(std::count(said.begin(), said.end(), '\n') == 1 && said.ends_with('\n'));
        FUZZ_CHECK(same_record(record, old));
        return 0;
    }
    // An accepted document may still tell of members it leaves out, each
    // in lines of its own.
    FUZZ_CHECK(said.empty() || said.ends_with('\n'));
    FUZZ_CHECK(strnlen(record.version, sizeof record.version) < sizeof record.version);
    FUZZ_CHECK(strnlen(record.url, sizeof record.url) < sizeof record.url);
    FUZZ_CHECK(strnlen(record.descriptor, sizeof record.descriptor) < sizeof record.descriptor);
    FUZZ_CHECK(strnlen(record.facts.sha256, sizeof record.facts.sha256) < sizeof record.facts.sha256);
    const size_t hash_length = strlen(record.facts.sha256);
    FUZZ_CHECK((hash_length == 0 || hash_length == 64) && is_lower_hex(record.facts.sha256));
    FUZZ_CHECK(record.facts.size >= -1);
    const size_t expiry_length = strnlen(record.facts.expires, sizeof record.facts.expires);
    FUZZ_CHECK(expiry_length == 0 || expiry_length == 20);
    // Only a signed word withdraws a release, and each version it names is
    // one that config.ini could hold.
    FUZZ_CHECK(rules.keys.empty() ? record.facts.withdrawn.empty() : true);
    for (const std::string &version : record.facts.withdrawn)
        FUZZ_CHECK(!version.empty() && version.size() < sizeof record.version &&
                   fits_signed_line(version));
    // Under a key only a signed document, which names both facts, gets in.
    if (!rules.keys.empty())
        FUZZ_CHECK(hash_length == 64 && record.facts.size >= 0);
    return 0;
}
