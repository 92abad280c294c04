#include "check/release_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace {

// Every line but the first: the version's header names the message.
std::string message_terms(const release_terms &terms, std::string_view extras)
{
    std::string message = "version=";
    message.append(terms.version).append("\nurl=").append(terms.url);
    message.append("\nsha256=").append(terms.sha256);
    message.append("\nsize=").append(std::to_string(terms.size));
    message.append("\nexpires=").append(terms.expires);
    message.append("\nindex=").append(terms.index_url);
    message.append("\nindex_size=");
    if (!terms.index_url.empty())
        message.append(std::to_string(terms.index_size));
    message.append("\nindex_sha256=").append(terms.index_sha256);
    message.append("\ndocument=").append(terms.document_url).append("\n");
    message.append(extras);
    // "descriptor=11:Hello\nWorld": the count says where the text ends, so a
    // line feed in it cannot pose as another term.
    message.append("descriptor=").append(std::to_string(terms.descriptor.size())).append(":");
    message.append(terms.descriptor).append("\n");
    return message;
}

}  // namespace

std::string release_message(const release_terms &terms)
{
    // v1 left the URL out, so whoever carried the document chose the file
    // name; v2 left out what the window shows and where the document
    // belongs. No earlier message verifies against this text.
    return "upgrade release v3\n" + message_terms(terms, "");
}

namespace {

// "extra NAME=VALUE" lines, sorted, so that the order of the document's
// members does not matter; "extra " sets them apart from the first
// message's own terms.
std::string extra_lines(const release_terms &terms)
{
    std::vector<signed_extra> extras = terms.extras;
    std::sort(extras.begin(), extras.end(),
              [](const signed_extra &a, const signed_extra &b) { return a.name < b.name; });
    std::string lines;
    for (const signed_extra &extra : extras)
        lines.append("extra ").append(extra.name).append("=").append(extra.value).append("\n");
    return lines;
}

}  // namespace

std::string extended_release_message(const release_terms &terms)
{
    return "upgrade release v4\n" + message_terms(terms, extra_lines(terms));
}

namespace {

// The second message's extras, then "description de=5:Hallo": counted, as
// the first description is.
std::string described_lines(const release_terms &terms)
{
    std::vector<signed_extra> descriptions = terms.descriptions;
    std::sort(descriptions.begin(), descriptions.end(),
              [](const signed_extra &a, const signed_extra &b) { return a.name < b.name; });
    std::string lines = extra_lines(terms);
    for (const signed_extra &d : descriptions) {
        lines.append("description ").append(d.name).append("=").append(std::to_string(d.value.size()));
        lines.append(":").append(d.value).append("\n");
    }
    return lines;
}

}  // namespace

std::string described_release_message(const release_terms &terms)
{
    return "upgrade release v5\n" + message_terms(terms, described_lines(terms));
}

std::string members_release_message(const release_terms &terms)
{
    return "upgrade release v6\n" +
           message_terms(terms, described_lines(terms) + signed_member_lines(terms.members));
}

bool has_extras(const release_terms &terms)
{
    return !terms.extras.empty();
}

bool fits_signed_line(std::string_view text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

bool decode_base64(std::string_view text, std::string *out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    for (unsigned char c : text.substr(0, text.size() - padding)) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!(alnum || c == '+' || c == '/'))
            return false;
    }
    out->resize(text.size() / 4 * 3);
    // Decodes padding as zero bytes, which the length then drops.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out->data()),
                            reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return false;
    out->resize(n - padding);
    return true;
}

std::string encode_base64(std::string_view bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    text.resize(n);
    return text;
}

bool verify_release_signature(const std::string &public_key_b64, const std::string &message,
                              const char *signature_b64)
{
    std::string key, signature;
    if (!decode_base64(public_key_b64, &key) || key.size() != 32 ||
        !decode_base64(signature_b64, &signature) || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(key.data()), key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char *>(message.data()),
                            message.size()) == 1;
}
