#include "check/signature_policy.h"

#include "check/expiry.h"
#include "check/release_keys.h"
#include "common/translatable.h"

#include <algorithm>
#include <string>

document_rules rules_under(const release_key_set &keys, const std::string &url)
{
    return {keys.keys, url, keys.binding_required, keys.threshold};
}

namespace {

constexpr char kSignatureRefused[] = N_("signature refused");

// The optional "document": the URL the publisher bound the document to, so
// that one signed for another product or channel (a pre-release, whose
// version sorts after the release's) is not taken here.
std::optional<refusal> bound_elsewhere(const document_claims &claims, const document_rules &rules)
{
    if (!claims.names_document || rules.url == claims.terms.document_url)
        return std::nullopt;
    const std::string document(claims.terms.document_url);
    return refuse("document for another URL", "version json is published for %s, not for %s.\n",
                  document.c_str(), rules.url.c_str());
}

}  // namespace

// The fourth with signed members, else the third with descriptions, else
// the second with extras, else the first.
covering_signature covering(const document_claims &claims)
{
    const release_terms &terms = claims.terms;
    if (!terms.members.empty())
        return {"members-signature", claims.members_signature, members_release_message(terms)};
    if (!terms.descriptions.empty())
        return {"descriptions-signature", claims.descriptions_signature, described_release_message(terms)};
    if (has_extras(terms))
        return {"extras-signature", claims.extras_signature, extended_release_message(terms)};
    return {"signature", claims.signature, release_message(terms)};
}

std::optional<refusal> unsignable_claims(const document_claims &claims)
{
    const release_terms &terms = claims.terms;
    if (!claims.extras_fault.empty())
        return refusal{claims.extras_fault, kSignatureRefused};
    const covering_signature covered = covering(claims);
    if (!claims.names_hash_and_size || !covered.text)
        return refuse(kSignatureRefused,
                      "version json is not signed: it needs \"sha256\", \"size\" and \"%s\".\n",
                      covered.name);
    // A line feed in a value could make one message read as another.
    if (!fits_signed_line(terms.version) || !fits_signed_line(terms.url) ||
        !fits_signed_line(terms.index_url))
        return refuse(kSignatureRefused,
                      "version json holds a control character in a signed value.\n");
    return std::nullopt;
}

int signing_key_count(const document_claims &claims, const std::vector<std::string> &keys)
{
    const covering_signature covered = covering(claims);
    std::vector<const char *> signatures = {covered.text};
    signatures.insert(signatures.end(), claims.signatures.begin(), claims.signatures.end());
    return count_signing_keys(keys, covered.message, signatures);
}

namespace {

// Keys are counted, never signatures: one key that signed twice, or is
// listed twice, or under two spellings, is one key. The covering signature
// is the one updaters without thresholds check; further keys sign the same
// message in "signatures".
std::optional<refusal> unsigned_claims(const document_claims &claims, const document_rules &rules)
{
    if (std::optional<refusal> refused = unsignable_claims(claims))
        return refused;
    const int threshold = std::max(rules.threshold, 1);
    const int signers = signing_key_count(claims, rules.keys);
    if (signers >= threshold)
        return std::nullopt;
    if (threshold == 1)
        return refuse(kSignatureRefused, "version json signature does not verify.\n");
    return refuse(kSignatureRefused, "version json is signed by %d of the %d keys release.pub asks for.\n",
                  signers, threshold);
}

}  // namespace

std::optional<refusal> judge_document(const document_claims &claims, const document_rules &rules)
{
    if (std::optional<refusal> refused = bound_elsewhere(claims, rules))
        return refused;
    if (!rules.keys.empty()) {
        if (std::optional<refusal> refused = unsigned_claims(claims, rules))
            return refused;
    }
    // Earlier releases were published unbound, and still hold where the key
    // file does not ask for more. Checked once the signature holds, so that
    // a forged document is told of as such.
    if (rules.binding_required && claims.terms.document_url.empty())
        return refuse("document bound to no URL",
                      "version json is bound to no URL, and release.pub asks for one.\n");
    // So that an old signed document cannot be replayed for ever.
    if (has_passed(claims.terms.expires)) {
        const std::string expires(claims.terms.expires);
        return refuse("version document expired", "version json expired on %s.\n",
                      expires.c_str());
    }
    return std::nullopt;
}
