// What a version document is held to beyond its form: the URL it is bound
// to, the signature the installation's keys ask for, and its expiry.
#pragma once

#include "check/release_keys.h"
#include "check/release_signature.h"
#include "common/refusal.h"

#include <optional>
#include <string>
#include <vector>

// The rules one check holds documents to.
struct document_rules {
    // Base64 Ed25519 public keys; a document must be signed by `threshold`
    // of them. None: no signature is needed.
    std::vector<std::string> keys = {};
    // The URL the document was fetched from: one that names another
    // ("document") is refused.
    std::string url = {};
    // The key file asks for bound documents: one that names no URL is
    // refused too.
    bool binding_required = false;
    // How many distinct keys must sign: distinct by their bytes, each
    // counted once however many signatures it made.
    int threshold = 1;
};

// The rules of a check of the document at url under the keys loaded.
document_rules rules_under(const release_key_set &keys, const std::string &url);

// What a document claims, as its reader found it: every term a signature
// covers (views into the document) and the signature members.
struct document_claims {
    release_terms terms;
    bool names_document = false;        // it has a "document", maybe ""
    bool names_hash_and_size = false;   // it has both "sha256" and "size"
    const char *signature = nullptr;         // "signature"'s text; null when none
    const char *extras_signature = nullptr;  // "extras-signature"'s text; null when none
    const char *descriptions_signature = nullptr;  // "descriptions-signature"'s text; null when none
    const char *members_signature = nullptr;  // "members-signature"'s text; null when none
    // "signatures": further signatures over what the covering one signs,
    // by other keys (see listed_signatures); none when there are none.
    std::vector<const char *> signatures = {};
    // The line for an extra that is neither a line of text nor a byte
    // count, which no signature can cover; "" when every extra is one.
    std::string extras_fault = {};
};

// The signature that covers everything the claims hold, with its member's
// name, its text (null when the document has none) and the message it
// signs: "members-signature" with signed members, else
// "descriptions-signature" with descriptions, else "extras-signature" with
// extras, else "signature". Every entry of "signatures" signs this message.
struct covering_signature {
    const char *name;
    const char *text;
    std::string message;
};
covering_signature covering(const document_claims &claims);

// Why no key could have signed the claims ("signature refused"): an extra
// that cannot be signed, no hash and size, no covering signature, or a
// control character in a signed value. Nothing when they can be signed.
std::optional<refusal> unsignable_claims(const document_claims &claims);

// How many distinct keys of `keys` signed the covering message, in the
// covering signature or among "signatures" (see count_signing_keys).
int signing_key_count(const document_claims &claims, const std::vector<std::string> &keys);

// Nothing when the claims hold under the rules; else the refusal, in this
// order: a "document" other than rules.url ("document for another URL");
// under keys, an extra that cannot be signed, a missing hash, size or
// signature ("signature"; with extras "extras-signature"; with descriptions
// in further languages "descriptions-signature"; with "signed-members"
// "members-signature"), a control
// character in a signed value, or fewer than rules.threshold distinct keys
// that verify the covering signature or an entry of "signatures" (all
// "signature refused": "version json signature does not verify." for one
// key, "version json is signed by 1 of the 2 keys release.pub asks for."
// for more); then no "document" where the rules require one ("document
// bound to no URL"), and an expiry that has passed ("version document
// expired").
std::optional<refusal> judge_document(const document_claims &claims, const document_rules &rules);
