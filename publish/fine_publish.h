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

// What the compact index's and its sections' names add to the package's.
inline constexpr char compact_suffix[] = ".cindex";
inline constexpr char compact_sections_suffix[] = ".csections";

// Whether the compact index's and its sections' URLs beside package_url
// fit what the updater takes; a release whose do not goes without them.
bool compact_urls_fit(const std::string &package_url);

// The document's "compact-index" member as JSON text, for the package at
// package_url whose compact index is `compact` and fine counts `counts`.
std::string compact_index_member(const std::string &package_url, const std::string &compact,
                                 const std::vector<uint16_t> &counts);

// Stages the compact sections of the package at package_path (package_path
// + ".csections"), as stage_fine_index stages the fine index.
bool stage_compact_sections(const std::string &package_path, const chunk_index &top,
                            const std::vector<uint16_t> &counts, staged_file *out);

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
