// Feeds key files and signature lists to their parsers and counts the keys
// that signed, against an oracle. The input is a key file's text, a NUL,
// then a JSON value read as a document's "signatures". In the key file "@A",
// "@B" and "@C" stand for three known public keys and "@a" for the first one
// spelt otherwise; in the list "@A", "@B" and "@C" stand for each key's
// signature over one message and "@X" for the first key's over another.
#include "check/release_keys.h"
#include "check/release_signature.h"
#include "fuzz_support.h"

#include <cJSON.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kMessage[] = "upgrade release v3\nversion=1.1\n";
const char kOtherMessage[] = "upgrade release v4\nversion=1.1\n";

struct known_key {
    std::string public_b64, raw_public, signature, raw_signature, other_signature;
};

std::string sign_with(EVP_PKEY *key, const std::string &message)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    FUZZ_CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
               EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char *>(message.data()),
                              message.size()) == 1);
    return std::string(reinterpret_cast<char *>(signature), size);
}

// Three keys from fixed seeds, so that every run and every seed file sees
// the same ones.
const std::vector<known_key> &known_keys()
{
    static const std::vector<known_key> keys = [] {
        std::vector<known_key> made;
        for (unsigned char seed = 1; seed <= 3; ++seed) {
            const std::vector<unsigned char> secret(32, seed);
            std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
                EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()),
                EVP_PKEY_free);
            unsigned char raw[32];
            size_t size = sizeof raw;
            FUZZ_CHECK(key && EVP_PKEY_get_raw_public_key(key.get(), raw, &size) == 1 && size == 32);
            known_key k;
            k.raw_public.assign(reinterpret_cast<char *>(raw), size);
            k.public_b64 = encode_base64(k.raw_public);
            k.raw_signature = sign_with(key.get(), kMessage);
            k.signature = encode_base64(k.raw_signature);
            k.other_signature = encode_base64(sign_with(key.get(), kOtherMessage));
            made.push_back(std::move(k));
        }
        return made;
    }();
    return keys;
}

// The first key with the two bits its last character carries past the
// 32 bytes flipped: another text of the same key.
std::string other_spelling(const std::string &key)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string spelt = key;
    spelt[42] = alphabet[alphabet.find(key[42]) ^ 1];
    return spelt;
}

std::string expanded(std::string text, bool in_list)
{
    const std::vector<known_key> &keys = known_keys();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char mark = text[i + 1];
        if (mark >= 'A' && mark <= 'C')
            out += in_list ? keys[mark - 'A'].signature : keys[mark - 'A'].public_b64;
        else if (mark == 'a' && !in_list)
            out += other_spelling(keys[0].public_b64);
        else if (mark == 'X' && in_list)
            out += keys[0].other_signature;
        else {
            out += text[i];
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\0');
    const std::string key_file = expanded(input.substr(0, split), false);
    const std::string list = split == std::string::npos ? "" : expanded(input.substr(split + 1), true);

    std::vector<std::string> keys = {"untouched"};
    std::string why;
    bool binding = false;
    int threshold = -5;
    if (!parse_release_keys(key_file, &keys, &why, &binding, &threshold)) {
        // Refused whole, with one reason for the line it goes into.
        FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);
        FUZZ_CHECK(keys == std::vector<std::string>{"untouched"} && threshold == -5);
        return 0;
    }
    FUZZ_CHECK(threshold >= 1 && threshold <= static_cast<int>(keys.size()));
    std::vector<std::string> raw;
    for (const std::string &key : keys) {
        std::string bytes;
        FUZZ_CHECK(decode_base64(key, &bytes) && bytes.size() == 32);
        FUZZ_CHECK(std::find(raw.begin(), raw.end(), bytes) == raw.end());
        raw.push_back(bytes);
    }

    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(list.c_str()), cJSON_Delete);
    const std::vector<const char *> signatures = listed_signatures(json.get());
    FUZZ_CHECK(signatures.size() <= release_signature_limit);
    FUZZ_CHECK(signatures.empty() || cJSON_IsArray(json.get()));
    const int count = count_signing_keys(keys, kMessage, signatures);
    // The oracle: a known key of the file counts when its signature's bytes
    // are in the list, however spelt; nothing else can count.
    int expected = 0;
    for (const known_key &k : known_keys()) {
        const bool listed = std::find(raw.begin(), raw.end(), k.raw_public) != raw.end();
        const bool signed_here = std::any_of(signatures.begin(), signatures.end(), [&](const char *s) {
            std::string bytes;
            return s && decode_base64(s, &bytes) && bytes == k.raw_signature;
        });
        expected += listed && signed_here;
    }
    FUZZ_CHECK(count == expected);
    FUZZ_CHECK(count <= static_cast<int>(std::min(keys.size(), signatures.size())));
    return 0;
}
