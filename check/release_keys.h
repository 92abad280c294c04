// The keys a version document must be signed by: the installation's own
// key file, release.pub beside config.ini, or else a key built into the
// program. The key file belongs to the installation, so a release can
// replace it and carry the next key.
#pragma once

#include "common/refusal.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct cJSON;

// The key file's path, beside config.ini; filled at start-up with the
// installation paths. Kept whole, never cut: a cut name is another file.
extern std::string release_key_path;

// The keys one check holds documents to.
struct release_key_set {
    std::vector<std::string> keys;  // base64 Ed25519 public keys; none: no signature needed
    // A key file is there but unusable: no document is usable, for this
    // reason ("release key file refused" on the bar).
    std::optional<refusal> refused = std::nullopt;
    bool binding_required = false;  // a document must name the URL it is fetched from
    int threshold = 1;  // how many distinct keys must sign a document
};

// The key file's line that asks every document to name the URL it is
// published at ("document"). Earlier updaters read it as a comment.
constexpr char release_key_binding_line[] = "#!require-document-url";

// The key file's option "#!threshold K": a document must be signed by K
// distinct keys of the file, not one. Earlier updaters refuse the file as
// one with an unknown option, rather than take a document signed by one.
constexpr char release_key_threshold_option[] = "#!threshold";

// The most signatures a document's "signatures" list counts: enough for any
// set of release keys, and a bound on the work a hostile document asks for.
constexpr size_t release_signature_limit = 32;

// The largest key file read: some hundred keys, far more than rotation needs.
constexpr long long release_key_file_limit = 64 * 1024;

// Reads the text of a key file: one base64 Ed25519 public key (32 bytes) a
// line; blank lines and lines whose first character other than a space or
// tab is '#' are skipped, and spaces, tabs and a CR around a key are
// ignored. A key must be one keygen could make (is_prime_order_key). A line "#!OPTION" is an option: release_key_binding_line sets
// *binding_required (when given), "#!threshold K" sets *threshold (1
// without it). A key written twice (the same 32 bytes, however spelt) is
// kept once. False, with the reason in *why ("line 3 is not an Ed25519
// public key", "line 2 is a weak Ed25519 public key, which others could
// sign as", "line 1 is an unknown option", "it lists no key", "it asks
// for 3 keys and lists 2"), when any other line is there or no key is, or
// when a file with a threshold lists a key twice (or beside its negation,
// the key of the negated secret) or asks for 0 keys or
// more than it lists. Without `threshold`, a threshold above 1 refuses the
// file: a reader that counts one key must not take it.
bool parse_release_keys(std::string_view text, std::vector<std::string> *keys, std::string *why,
                        bool *binding_required = nullptr, int *threshold = nullptr);

// How many of `keys` (base64), told apart by their raw bytes, verify at
// least one of `signatures` (base64; null entries count for nothing) over
// message. A key listed twice, or one that signed twice, counts once.
int count_signing_keys(const std::vector<std::string> &keys, const std::string &message,
                       const std::vector<const char *> &signatures);

// The texts of a document's "signatures" member (null when it has none):
// its entries that are strings, the first release_signature_limit entries
// only; nothing when it is no array. Entries that are no signature are kept
// and count for nothing. Views into the member.
std::vector<const char *> listed_signatures(const cJSON *member);

// The keys for one check: those of the key file at path when it is there
// (and whether it asks for bound documents, and its threshold), else built_in when it is not
// empty, else none. A key file that is there but
// that others could change (see path_is_trusted), that is no regular file,
// over release_key_file_limit, unreadable or malformed refuses every
// document: "release.pub at PATH is refused: REASON." Says nothing itself.
release_key_set load_release_keys(const std::string &path, const std::string &built_in);
