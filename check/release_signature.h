// Signed releases: an Ed25519 signature over everything the updater acts on
// or shows (the version, the package's URL, SHA-256 and size, the expiry,
// the chunk index, the description, and the URL the document belongs at),
// checked against the installation's release keys or one built into the
// program.
#pragma once

#include "check/signed_members.h"

#include <string>
#include <string_view>
#include <vector>

// A member that only updaters which know it act on (a rollout share, a
// link, a further file): it is covered by a second signature, so that
// updaters which predate the member still verify the first one.
struct signed_extra {
    std::string_view name;
    std::string_view value;  // as the updater reads it: text, or a count in decimal
};

// What one signature covers.
struct release_terms {
    std::string_view version;
    std::string_view url;      // the package's: it also names the file saved
    std::string_view sha256;
    long long size;
    std::string_view expires;  // "" when the document does not expire
    std::string_view index_url = {};  // the chunk index; "" when there is none
    long long index_size = -1;
    std::string_view index_sha256 = {};
    std::string_view descriptor = {};    // whole, as the document carries it
    std::string_view document_url = {};  // where it is published; "" when not bound
    std::vector<signed_extra> extras = {};  // any order; names unique
        // The description in further languages, by the document's keys: only
    // under the third signature.
    std::vector<signed_extra> descriptions = {};  // any order; keys unique
    // The members "signed-members" lists: only under the fourth signature.
    std::vector<signed_member> members = {};  // any order; names unique
};

// True when the terms hold an extra, which the second signature covers.
bool has_extras(const release_terms &terms);

// The signed message: binds the terms together so that none of them can be
// taken from another release or another document. Every term but the
// description must pass fits_signed_line; the description goes last with its
// length in bytes, so that any byte may appear in it.
std::string release_message(const release_terms &terms);

// The message of the second signature, "extras-signature": everything the
// first covers and every extra by name. Each extra's value must pass
// fits_signed_line.
std::string extended_release_message(const release_terms &terms);

// The message of the third signature, "descriptions-signature", which a
// document carries beside the second when it has descriptions in further
// languages: everything the second covers and every description by its
// key. Updaters that predate the descriptions verify the second signature
// and show the descriptor, so a release may carry them without shutting
// those out. A description, like the first one, may hold any byte.
std::string described_release_message(const release_terms &terms);

// The message of the fourth signature, "members-signature", which a
// document carries when it lists members in "signed-members": everything
// the third covers and every listed member by name (see signed_members.h).
std::string members_release_message(const release_terms &terms);

// True when text holds no control character, so that no value can pose as
// a further line of the signed message.
bool fits_signed_line(std::string_view text);

// True when signature_b64 is a valid signature of message under
// public_key_b64 (both base64, as in the version document).
bool verify_release_signature(const std::string &public_key_b64, const std::string &message,
                              const char *signature_b64);

// Strict base64 (RFC 4648, with padding) into out; false on any other text.
bool decode_base64(std::string_view text, std::string *out);
std::string encode_base64(std::string_view bytes);
