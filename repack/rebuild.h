// An upgrade of a compressed package that moves only what changed in its
// content: the base is decompressed, the new content assembled from it and
// the ranges it lacks, and the package made again from the content with
// the recipe the document names. The package's signed SHA-256 decides
// whether the rebuilt file is the package; when not, the caller fetches
// the package as before.
#pragma once

#include "common/upgrade_globals.h"
#include "delta/differential.h"
#include "repack/recipe.h"

#include <optional>

// The recipe content names; nothing when it names none this updater
// follows.
std::optional<repack_recipe> recipe_of(const package_content &content);

// Makes the package again at path from its content, as
// differential_download assembles it (`progress` gets `progress_data`).
// not_tried, saying nothing, when the document names no content, the
// package's size or SHA-256, or the base is not of the kind the recipe
// makes (gzip, or zstd for a zstd recipe). fell_back after
// "the package could not be rebuilt from its content (REASON): downloading
// it as before." when the content cannot be had or the rebuilt file is not
// the package. The files of the work (the decompressed base, the content,
// the rebuilt package) are the user's own, mode 0600, beside path, and go
// once it is over; the package takes its name only once it is checked.
differential_outcome rebuild_package(const char *path, const package_facts &expect, range_progress_fn progress,
                                     void *progress_data);
