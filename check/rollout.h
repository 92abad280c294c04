// Staged rollouts and release-notes links: the two members of a version
// document that only this generation of the updater acts on. Both are
// covered by the document's "extras-signature" in a signed build; the
// document's reader hands their texts here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The buckets an installation falls into: a share of N % offers the release
// to buckets below N * 100.
inline constexpr int rollout_buckets = 10000;

// The longest "notes" link taken, in bytes.
inline constexpr size_t notes_link_limit = 511;

// Reads a rollout share written as a whole percentage, "0%" to "100%" (no
// sign, no fraction, no spaces); false for any other text.
bool parse_rollout_share(std::string_view text, int *percent);

// True when url is an https link of at most notes_link_limit bytes, with a
// host, made only of printable ASCII without spaces: nothing a browser could
// take for a local file or a program to run.
bool notes_link_allowed(std::string_view url);

// The bucket, 0 to rollout_buckets - 1, of the installation in install_dir
// on the machine with this id: from their SHA-256, so it is the same on
// every run and spread evenly over machines and installations.
int rollout_bucket_of(std::string_view machine_id, std::string_view install_dir);

// This machine's id: the first of settings.machine_id_paths that is a
// readable regular file holding a line of text, without its line end;
// nothing when there is none.
std::optional<std::string> read_machine_id();

// Whether a release rolled out to `percent` of installations is offered to
// the one in install_dir. Without a machine id the installation counts as
// inside every share, which one line says; a release held back is told of
// in one line naming version and share.
bool rollout_offers_here(int percent, const char *install_dir, const char *version);
