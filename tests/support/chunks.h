// Chunk indexes of test packages, and what an updater holding one release
// lacks of another.
#pragma once

#include "format/chunk_index.h"
#include "format/fine_index.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The index of bytes, chunked with params (read from a scratch file, as the
// publisher reads a package); nothing when it cannot be made.
std::optional<chunk_index> index_of(const std::string &bytes,
                                    const chunk_params &params = default_chunk_params);

// The same, as the text of the index file ("" when it cannot be made).
std::string index_text(const std::string &bytes);

// Bytes of `after` in chunks that `before` has nowhere: what a holder of
// `before` must fetch.
uint64_t missing_bytes(const std::vector<chunk> &before, const std::vector<chunk> &after);

// The whole fine index of bytes, which `top` (whose text has SHA-256
// index_sha256) describes, as the publisher writes it ("" when it cannot
// be made).
std::string fine_index_of(const std::string &bytes, const chunk_index &top, std::string_view index_sha256,
                          const fine_layout &layout = default_fine_layout);
