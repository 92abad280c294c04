// The fine level of a differential download: the sections of the fine index
// for the chunks still to fetch, fetched by range in one go; the plan of
// their fine chunks; and those fine chunks copied and fetched into the part.
// Any fault here only means the chunks are fetched whole, as without a fine
// index.
#pragma once

#include "common/upgrade_globals.h"
#include "delta/assembly_hash.h"
#include "delta/chunk_plan.h"
#include "delta/fine_plan.h"
#include "format/chunk_index.h"

#include <optional>

struct window_word;

// The fine index's header and table that the document's fine index (its
// fine_index_url and fine_index_size) can hold for a chunk index of the
// document's index_size: fetched while the chunk index is, as its own
// length is not known until then, on any thread. Counts its bytes in
// *word and ends when it says stop. "" when the document names no fine
// index, it cannot be fetched by range, or in the time its length allows
// (a line says so then).
std::string fetch_fine_prefix(const package_facts &expect, window_word *word);

// The plan for the chunks that `plan` fetches, from the fine index whose
// header and table `prefix` holds, and the base open at base_fd, which
// `base` describes. Nothing when the prefix is not of a fine index for
// `index` and this layout, the table does not give the fine index the
// document's fine_index_size, or the server does not send its sections; a
// section that is malformed, or one past what settings.fine_level lets it
// hold, leaves its chunk to be fetched whole. Holds only the sections
// asked for; the base is cut finer while they come, and the window is
// shown the bytes that came. Nothing either when the sections take longer
// than their length allows (a line says so), or when `progress` answers
// non-zero: a closed window, which says so again when asked.
std::optional<fine_plan> plan_fine_level(const package_facts &expect, std::string_view prefix,
                                         const chunk_index &index, const chunk_plan &plan,
                                         int base_fd, const chunk_index &base, range_progress_fn progress,
                                         void *progress_data);

// Fetches the fine chunks of `fine` into the part while copying the others
// and checking each chunk so assembled against the index beside the fetch
// (see fine_chunk_checker): the ones that pass are accepted, become
// chunk_source::part in *plan and are told to `hash`, the others stay to be
// fetched whole (plan->ranges is made again). A byte of a range is written
// once, however often a server sends it. Abandoned
// when `progress` says stop; failed (with nothing but those chunks left to
// fetch) when a copy or the fetching fails.
fetch_status assemble_fine(const char *url, int base_fd, part_writer &part, const chunk_index &index,
                           const fine_plan &fine, chunk_plan *plan, assembly_sha256 &hash,
                           range_progress_fn progress, void *progress_data);

// The same from a compact index: its fine counts `counts` place the
// sections in the document's compact_sections_url, whose entries are
// compact_fine_layout's.
std::optional<fine_plan> plan_compact_fine_level(const package_facts &expect,
                                                 const std::vector<uint16_t> &counts, const chunk_index &index,
                                                 const chunk_plan &plan, int base_fd, const chunk_index &base,
                                                 range_progress_fn progress, void *progress_data);
