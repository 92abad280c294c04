// The chunk index that a version document names, fetched and checked
// against what the document says of it before a byte of it is believed.
#pragma once

#include "common/upgrade_globals.h"
#include "format/chunk_index.h"
#include "format/compact_index.h"

#include <optional>
#include <string>

struct window_word;

// Fetches the index that `expect` names (index_url, index_size and
// index_sha256 all given), within the time its size allows (see
// waited_transfer_time) and no more bytes than index_size, and parses it.
// Nothing, with the reason in *why (part of a sentence), when it cannot be
// fetched, is not of that size and SHA-256, is malformed, or names a
// chunker other than ours. With a `word`, counts its bytes there and ends
// when it says stop; on any thread.
std::optional<chunk_index> fetch_chunk_index(const package_facts &expect, std::string *why,
                                             window_word *word = nullptr);

// The same for the compact index that `expect` names (compact_index_url,
// compact_index_size and compact_index_sha256).
std::optional<compact_index> fetch_compact_index(const package_facts &expect, std::string *why,
                                                 window_word *word = nullptr);
