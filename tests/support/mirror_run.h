// Upgrades run against a hostile mirror as the updater runs them (a
// differential download where there is a base and an index, else or after
// it the whole package), pressed again after each failure, and what they
// leave at the package's path: the signed package, or nothing.
#pragma once

#include "hostile_mirror.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The installed release (kept as the base) and the new one, small enough
// for thousands of runs: tens of KiB in chunks of about 4 KiB. The new
// one differs from the base on both sides of its first chunk end, so that
// one fetched range holds a chunk end, and in a few places further on.
struct mirror_releases {
    std::string base;
    mirror_release with_fine;     // the new package, its chunk index and its fine index
    mirror_release without_fine;  // the same without a fine index
};
const mirror_releases &small_releases();

// What an upgrade has to go through.
enum class upgrade_path {
    whole,        // no index: the whole package
    resume,       // the same, its first answer cut part-way
    chunk_level,  // a base and a chunk index
    fine_level,   // a base, a chunk index and a fine index
    compact_level,  // a base and a compact index with its sections, the other two beside it
};
const char *upgrade_path_name(upgrade_path path);

struct run_settings {
    upgrade_path path = upgrade_path::whole;
    size_t transfers = 4;             // range requests in flight at once
    size_t ranges_per_request = 128;
    int presses = 3;                  // upgrades tried, each after the last failed
    std::chrono::milliseconds limit{30000};  // for the whole run
};

struct run_verdict {
    bool wrong_package = false;  // the package's path held other bytes after some press
    bool installed = false;      // it held the signed package at the end
    bool overran = false;        // the run had to be ended by its time limit
    int presses = 0;             // upgrades tried
    std::string said;            // the console's lines
};

// Runs the upgrade in a fresh directory against `mirror`, which serves the
// new release with answers from `chooser`.
run_verdict run_upgrade(HostileMirror &mirror, const run_settings &settings, answer_chooser chooser);

// The attack of a short first part: the first answer to a request for
// several ranges whose first range holds a chunk end is one part for that
// range alone, correct up to a chunk end inside it (`variant` picks which)
// and then ended cleanly; that range asked for again gets other bytes just
// before that end, after `pause`, so that the updater has accepted the
// chunk by then. Every other answer is honest: a refusal anywhere would
// send the updater to the whole package.
answer_chooser short_part_then_other_bytes(const mirror_release &release, uint64_t variant,
                                           std::chrono::milliseconds pause);

// The release that an upgrade on `path` is served.
const mirror_release &release_for(upgrade_path path);

// Answers picked by `seed` alone, for `release`: how often honest, which
// kinds, whether a range asked for again gets other bytes, or the attack
// of a short first part whose range, asked for again, comes with other
// bytes. The same request gets the same answer in every run of the seed.
answer_chooser seeded_chooser(uint64_t seed, const mirror_release &release);

// The settings that `seed` picks for a run on `path`: how many transfers,
// and how many ranges a request holds.
run_settings seeded_settings(uint64_t seed, upgrade_path path);

// Answers read from bytes, seven to an answer, in the order the requests
// come: the kind (the high bit waits 20 ms first), then a, b and c in two
// bytes each, little-endian; honest ones once the bytes run out.
answer_chooser chooser_from_bytes(const uint8_t *data, size_t size);
