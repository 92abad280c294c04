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
};

// The key file's line that asks every document to name the URL it is
// published at ("document"). Earlier updaters read it as a comment.
constexpr char release_key_binding_line[] = "#!require-document-url";

// The largest key file read: some hundred keys, far more than rotation needs.
constexpr long long release_key_file_limit = 64 * 1024;

// Reads the text of a key file: one base64 Ed25519 public key (32 bytes) a
// line; blank lines and lines whose first character other than a space or
// tab is '#' are skipped, and spaces, tabs and a CR around a key are
// ignored. A line "#!OPTION" is an option: release_key_binding_line sets
// *binding_required (when given). False, with the reason in *why ("line 3
// is not an Ed25519 public key", "line 1 is an unknown option", "it lists
// no key"), when any other line is there or no key is.
bool parse_release_keys(std::string_view text, std::vector<std::string> *keys, std::string *why,
                        bool *binding_required = nullptr);

// The keys for one check: those of the key file at path when it is there
// (and whether it asks for bound documents), else built_in when it is not
// empty, else none. A key file that is there but
// that others could change (see path_is_trusted), that is no regular file,
// over release_key_file_limit, unreadable or malformed refuses every
// document: "release.pub at PATH is refused: REASON." Says nothing itself.
release_key_set load_release_keys(const std::string &path, const std::string &built_in);
