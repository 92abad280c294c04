/*
 * Builds a small old release and a new one, then runs the updater's own download functions against
 * a mirror whose answers a chooser picks. run_upgrade keeps the old release as the base if the
 * path needs one, has the mirror serve the new one, and lets press repeat the download while a
 * verdict records what lay at the package's path. Choosers map a request to an answer; some draw
 * it from a hash of the request, others keep state between requests. The settings and the console
 * capture are global, so two runs must not overlap in one process.
 */
#include "mirror_run.h"

#include "chunks.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "delta/differential.h"
#include "format/compact_index.h"
#include "download/download.h"
#include "temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Small chunks, so that tens of KiB make a dozen of them; the updater takes
// the chunker's sizes from the index.
constexpr chunk_params small_chunks = {1024, 4096, 16384};

// make_package's bytes (bytes.h), made here because the fuzzer that runs
// this links no GoogleTest, which bytes.cpp needs.
std::string random_bytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        // One xorshift step on 32 bits. A seed of 0 would stay 0 and give nothing but zero bytes,
        // so callers must pass another value; a fixed seed gives the same bytes in each run.
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

mirror_release release_of(const std::string &package, bool with_fine)
{
    mirror_release r;
    r.package = package;
    // Without an index the release holds the package alone, with no chunk ends and no finer
    // levels.
    std::optional<chunk_index> index = index_of(package, small_chunks);
    if (!index)
        return r;
    r.index = format_chunk_index(*index);
    for (const chunk &c : index->chunks)
        r.chunk_ends.push_back(c.offset + c.length);
    if (with_fine) {
        r.fine = fine_index_of(package, *index, sha256_hex(r.index));
        std::vector<uint16_t> counts;
        for (const chunk &c : index->chunks) {
            const std::string_view bytes = std::string_view(package).substr(c.offset, c.length);
            counts.push_back(0);
            // The callback ignores where each fine chunk lies and only counts it. Counts and
            // sections are appended in the same pass, so both follow the order of the chunks in
            // the index.
            cut_fine_chunks(bytes, default_fine_layout, [&](size_t, size_t) { ++counts.back(); });
            r.compact_sections += format_compact_section(bytes);
        }
        r.compact = format_compact_index(*index, counts);
    }
    return r;
}

mirror_releases make_releases()
{
    mirror_releases r;
    const std::string package = random_bytes(48 << 10, 31);
    const std::optional<chunk_index> index = index_of(package, small_chunks);
    std::string base = package;
    if (index && index->chunks.size() > 1) {
        // Both sides of the first chunk end differ from the base.
        const uint64_t end = index->chunks[0].length;
        // XOR with a value other than zero changes each of these 80 bytes, 40 before the chunk end
        // and 40 from it on. With a single chunk there is no end inside the package, hence the
        // test above.
        for (uint64_t at = end - 40; at < end + 40; ++at)
            base[at] = static_cast<char>(base[at] ^ 0x5a);
    }
    const std::string fresh = random_bytes(2000, 7);
    // Replacing 200 bytes by 200 moves nothing, but the next two edits shift what follows. Offset
    // 40000 is counted after the erase, so it matches byte 40300 of the package, and the base ends
    // up 49152 - 300 + 150 = 49002 bytes long.
    base.replace(20000, 200, fresh.substr(0, 200));
    base.erase(30000, 300);                 // the package holds 300 bytes more here
    base.insert(40000, fresh.substr(500, 150));  // and 150 fewer here
    r.base = base;
    r.with_fine = release_of(package, true);
    r.without_fine = release_of(package, false);
    return r;
}

// Ends a run that takes longer than its limit, through the progress hook
// that every transfer calls at least ten times a second.
struct run_clock {
    std::chrono::steady_clock::time_point deadline;
    bool overran = false;
};

int watch_clock(void *data, double, double, double, double)
{
    auto *clock = static_cast<run_clock *>(data);
    // The flag is never cleared, so once the deadline has passed, later transfers of the same run
    // are told to stop too, and press sees it and gives up.
    if (std::chrono::steady_clock::now() > clock->deadline)
        clock->overran = true;
    return clock->overran ? 1 : 0;
}

package_facts facts_for(const HostileMirror &mirror, const mirror_release &r, upgrade_path path)
{
    // Starts zeroed, so that levels the path does not use stay empty. Each level adds to the one
    // before: compact_level gets the chunk, fine and compact entries. Sizes and hashes come from
    // the release itself, not from what the mirror sends.
    package_facts facts{};
    snprintf(facts.sha256, sizeof facts.sha256, "%s", sha256_hex(r.package).c_str());
    facts.size = static_cast<long long>(r.package.size());
    if (path != upgrade_path::whole && path != upgrade_path::resume) {
        snprintf(facts.index_url, sizeof facts.index_url, "%s", mirror.index_url().c_str());
        facts.index_size = static_cast<long long>(r.index.size());
        snprintf(facts.index_sha256, sizeof facts.index_sha256, "%s", sha256_hex(r.index).c_str());
    }
    if (path == upgrade_path::fine_level || path == upgrade_path::compact_level) {
        snprintf(facts.fine_index_url, sizeof facts.fine_index_url, "%s", mirror.fine_url().c_str());
        facts.fine_index_size = static_cast<long long>(r.fine.size());
    }
    if (path == upgrade_path::compact_level) {
        snprintf(facts.compact_index_url, sizeof facts.compact_index_url, "%s", mirror.compact_url().c_str());
        facts.compact_index_size = static_cast<long long>(r.compact.size());
        snprintf(facts.compact_index_sha256, sizeof facts.compact_index_sha256, "%s",
                 sha256_hex(r.compact).c_str());
        snprintf(facts.compact_sections_url, sizeof facts.compact_sections_url, "%s",
                 mirror.sections_url().c_str());
    }
    return facts;
}

// The first answer for the whole package is cut part-way, so that the next
// press resumes; the chooser answers the rest.
answer_chooser cut_first(answer_chooser chooser, uint64_t size)
{
    // Held by pointer because the lambda's own captures are const when it is called, and so that
    // copies of the chooser share one flag.
    auto cut = std::make_shared<bool>(false);
    return [chooser = std::move(chooser), size, cut](const mirror_request &req) {
        mirror_answer a = chooser(req);
        if (!req.ranges.empty() || *cut)
            return a;
        *cut = true;
        // The wrapped chooser was asked even though its answer is replaced; its a picks the place.
        // For a package of 49152 bytes that is 12288 plus 0 to 24575, so the cut falls from a
        // quarter up to just under three quarters.
        return mirror_answer{answer_kind::cut, static_cast<uint32_t>(size / 4 + a.a % (size / 2)), 0, 0};
    };
}

uint64_t mix(uint64_t x)
{
    // The SplitMix64 step. Each operation can be undone, so different inputs give different
    // results, and neighbouring seeds lead to unrelated runs.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

const mirror_releases &small_releases()
{
    // Built on the first call and kept until the program ends, so the references and pointers to
    // its releases that choosers and the mirror hold stay valid between runs.
    static const mirror_releases r = make_releases();
    return r;
}

const char *upgrade_path_name(upgrade_path path)
{
    switch (path) {
    case upgrade_path::whole: return "whole";
    case upgrade_path::resume: return "resume";
    case upgrade_path::chunk_level: return "chunk_level";
    case upgrade_path::fine_level: return "fine_level";
    case upgrade_path::compact_level: return "compact_level";
    }
    return "?";
}

const mirror_release &release_for(upgrade_path path)
{
    return path == upgrade_path::fine_level || path == upgrade_path::compact_level ? small_releases().with_fine
                                                                                   : small_releases().without_fine;
}

namespace {

// Presses the upgrade button until the package is in or run.presses have
// failed: a differential download first where there is one, then the whole
// package, as the updater's action does. Looks at the package's path after
// every download.
void press(const run_settings &run, const std::string &url, const fs::path &path, const package_facts &facts,
           const std::string &package, run_clock &clock, run_verdict *verdict)
{
    const bool differential = run.path != upgrade_path::whole && run.path != upgrade_path::resume;
    auto look = [&] {
        std::error_code absent;
        if (!fs::exists(path, absent))
            return;
        verdict->installed = read_file(path) == package;
        // wrong_package stays set once a wrong file was seen, even if a later press puts the right
        // one there. installed follows the last file found, and a missing file changes neither.
        verdict->wrong_package |= !verdict->installed;
    };
    for (verdict->presses = 1;; ++verdict->presses) {
        if (differential) {
            differential_outcome outcome =
                differential_download(url.c_str(), path.c_str(), &facts, watch_clock, &clock, nullptr);
            look();
            // Any other outcome falls through to the whole package within the same press.
            if (outcome == differential_outcome::done || outcome == differential_outcome::abandoned)
                return;
        }
        const int failed = downloadfile_from_url(url.c_str(), path.c_str(), &facts, watch_clock, &clock);
        look();
        // Counting starts at 1, so a limit of 3 ends after the third whole download fails.
        // run.presses must be at least 1, since the test is for equality.
        if (!failed || verdict->presses == run.presses || clock.overran)
            return;
    }
}

}  // namespace

run_verdict run_upgrade(HostileMirror &mirror, const run_settings &run, answer_chooser chooser)
{
    const mirror_release &release = release_for(run.path);
    ScopedTempDir dir("hostile mirror");
    const fs::path path = dir / "pkg.tar";
    if (run.path != upgrade_path::whole && run.path != upgrade_path::resume) {
        // The old release is put where the package will go, kept as the base, and then removed, so
        // that whatever press finds at the path was put there by this run.
        write_file(path, small_releases().base);
        if (!keep_base(path.c_str()))
            throw std::runtime_error("no base could be kept in " + dir.str());
        fs::remove(path);
    }
    // Wrapped before the chooser is moved into the mirror, which then answers the first request
    // without ranges with the cut.
    if (run.path == upgrade_path::resume)
        chooser = cut_first(std::move(chooser), release.package.size());
    mirror.serve(&release, std::move(chooser));

    settings_scope restore;
    settings.range_fetching.transfers = run.transfers;
    settings.range_fetching.ranges_per_request = run.ranges_per_request;
    run_verdict verdict;
    // The limit counts from here, after the base has been prepared, and covers all presses
    // together.
    run_clock clock{std::chrono::steady_clock::now() + run.limit};
    console_capture = &verdict.said;
    press(run, mirror.package_url(), path, facts_for(mirror, release, run.path), release.package, clock, &verdict);
    // The capture points into a local verdict, so it is cleared before that goes out of scope.
    console_capture = nullptr;
    verdict.overran = clock.overran;
    return verdict;
}

namespace {

// Chunk ends strictly inside [first, last].
std::vector<uint64_t> ends_inside(const mirror_release &r, uint64_t first, uint64_t last)
{
    std::vector<uint64_t> inside;
    for (uint64_t e : r.chunk_ends) {
        // last is the range's final byte, while a chunk end is the offset after the chunk's final
        // byte. For the range 0 to 8191 and ends at 4096 and 8192, only 4096 counts: at 8192 the
        // range simply stops.
        if (e > first && e <= last)
            inside.push_back(e);
    }
    return inside;
}

}  // namespace

answer_chooser short_part_then_other_bytes(const mirror_release &release, uint64_t variant,
                                           std::chrono::milliseconds pause)
{
    struct state {
        bool cut = false;
        std::pair<uint64_t, uint64_t> range{};
        uint32_t end = 0;  // which end inside the range
        size_t ends = 0;   // of how many
    };
    // Two steps share this state: the first fitting request is cut short and its range remembered,
    // then the next request that starts with that range gets changed bytes. After that both
    // branches are closed and answers are honest. The release is captured by reference and must
    // outlive the chooser.
    auto s = std::make_shared<state>();
    return [s, variant, pause, &release](const mirror_request &req) {
        mirror_answer a;
        if (req.ranges.empty())
            return a;
        const auto &[first, last] = req.ranges[0];
        const std::vector<uint64_t> inside = ends_inside(release, first, last);
        if (!s->cut && req.ranges.size() > 1 && !inside.empty()) {
            s->cut = true;
            s->range = req.ranges[0];
            s->end = static_cast<uint32_t>(variant % inside.size());
            s->ends = inside.size();
            a.kind = answer_kind::short_clean;  // a even: one part, not multipart
            a.b = s->end;
        } else if (s->cut && s->ends > 0 && req.ranges[0] == s->range) {
            s->ends = 0;  // once
            a.kind = answer_kind::changed;  // b = 0: just before the end picked by c
            // Adding multiples of the number of ends keeps the choice of end while the rest of c
            // varies. With 3 ends and variant 514, end is 514 % 3 = 1 and c is 2 * 7 * 3 + 1 = 43,
            // and 43 % 3 is 1 again.
            a.c = static_cast<uint32_t>((variant >> 8) % 32 * 7 * inside.size() + s->end);
            a.pause = pause;
        }
        return a;
    };
}

answer_chooser seeded_chooser(uint64_t seed, const mirror_release &release)
{
    // Separate bits of one number decide separate things: the lowest two the share of honest
    // answers, the next two the mode, and those from bit 4 up the variant or the focus.
    const uint64_t run = mix(seed);
    static const int honest_percent[] = {0, 30, 60, 85};
    const int honest = honest_percent[run % 4];
    // A quarter of the runs play the attacker; a quarter give other bytes
    // to every range asked for again; a quarter keep to one bad answer, and
    // the rest mix them all.
    enum { attacking, fickle, focused, mixed };
    const int mode = static_cast<int>((run >> 2) % 4);
    if (mode == attacking)
        return short_part_then_other_bytes(release, run >> 4, std::chrono::milliseconds(20));
    // Adding 1 after the remainder leaves out kind 0 and stays below answer_kinds.
    const auto focus = static_cast<answer_kind>(1 + (run >> 4) % (answer_kinds - 1));
    return [=](const mirror_request &req) {
        // The answer depends on the run, the request's ranges and how often it was asked before,
        // not on when it arrives. Parallel transfers may therefore reach the mirror in another
        // order without changing the answers.
        uint64_t h = mix(run ^ static_cast<uint64_t>(req.asked_before) * 0x2545f4914f6cdd1dULL);
        for (const auto &[first, last] : req.ranges)
            h = mix(h ^ first ^ (last << 32));
        mirror_answer a;
        a.a = static_cast<uint32_t>(h >> 8);
        a.b = static_cast<uint32_t>(h >> 24);
        a.c = static_cast<uint32_t>(h >> 40);
        // Comes before the honest draw, so a repeated range gets changed bytes whatever the honest
        // share is.
        if (mode == fickle && (req.asked_before > 0 || req.range_asked_before > 0)) {
            a.kind = answer_kind::changed;
            return a;
        }
        // With a share of 60, remainders 0 to 59 give the default answer and 60 to 99 a bad one;
        // with 0 no answer is spared.
        if (static_cast<int>(h % 100) < honest)
            return a;
        a.kind = mode == focused ? focus : static_cast<answer_kind>(1 + (h >> 56) % (answer_kinds - 1));
        return a;
    };
}

run_settings seeded_settings(uint64_t seed, upgrade_path path)
{
    // The seed is altered first, so that the settings are not drawn from the same number as
    // seeded_chooser's mode and share.
    const uint64_t h = mix(seed ^ 0x5bd1e995);
    static const size_t transfers[] = {1, 2, 4};
    static const size_t per_request[] = {1, 3, 128};
    run_settings s;
    s.path = path;
    s.transfers = transfers[h % 3];
    s.ranges_per_request = per_request[(h >> 8) % 3];
    return s;
}

answer_chooser chooser_from_bytes(const uint8_t *data, size_t size)
{
    auto answers = std::make_shared<std::vector<mirror_answer>>();
    // A tail shorter than seven bytes is dropped: 16 bytes make two answers and leave 2 unused.
    // The answers are copied out, so data need not outlive this call.
    for (size_t at = 0; at + 7 <= size; at += 7) {
        const uint8_t *b = data + at;
        mirror_answer a;
        a.kind = static_cast<answer_kind>((b[0] & 0x7f) % answer_kinds);
        if (b[0] & 0x80)
            a.pause = std::chrono::milliseconds(20);
        a.a = b[1] | b[2] << 8;
        a.b = b[3] | b[4] << 8;
        a.c = b[5] | b[6] << 8;
        answers->push_back(a);
    }
    auto next = std::make_shared<size_t>(0);
    // The mirror asks its chooser one request at a time.
    return [answers, next](const mirror_request &) {
        // Each request takes the next answer whatever it asks for, so unlike with seeded_chooser
        // the order of arrival matters.
        return *next < answers->size() ? (*answers)[(*next)++] : mirror_answer{};
    };
}
