// The fine index a release publishes beside its package and chunk index.
#pragma once

#include "format/chunk_index.h"
#include "publish/output_files.h"

#include <cstdint>
#include <string>
#include <vector>

// What the fine index's name adds to the package's, in its file name and
// in its URL.
inline constexpr char fine_suffix[] = ".fine";

// The length of the fine index of a package with these numbers of fine
// chunks in its chunks (count_fine_chunks).
long long fine_index_size(const std::vector<uint16_t> &counts);

// Stages the fine index of the package at package_path (package_path +
// ".fine"), streamed from the package, which `top` (whose text has SHA-256
// index_sha256) describes and `counts` counts. False after one line on
// standard error when the package no longer matches them or the file cannot
// be written.
bool stage_fine_index(const std::string &package_path, const chunk_index &top,
                      const std::vector<uint16_t> &counts, const std::string &index_sha256,
                      staged_file *out);
