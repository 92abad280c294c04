// A compressed package's content, published beside it so that updaters
// fetch only what changed in the content and make the package again. The
// release finds, by trying, a compressor here that makes the package byte
// for byte from its content, and names it in the document's "content"; a
// package none makes again is published as before.
#pragma once

#include "publish/output_files.h"
#include "publish/release_tool.h"
#include "repack/recipe.h"

#include <optional>
#include <string>
#include <vector>

// The file beside the package that holds its content, and the content's
// chunk index.
inline constexpr char content_suffix[] = ".content";
inline constexpr char content_index_suffix[] = ".content.index";

// What a release publishes of its package's content.
struct content_release {
    std::optional<release_member> member;  // "content", when a recipe makes the package
    std::vector<staged_file> staged;       // the content and its index, for commit_files
};

// The first recipe that makes the gzip package open at package_fd, whose
// header is header, from content_fd (read from its start) byte for byte:
// the compressors tried are gzip(1), pigz and zlib, each at the level the
// header's extra flags suggest first. A first stretch of the content is
// tried before the whole, each try stopping at the first byte that
// differs. gzip(1) or pigz with --rsyncable is tried on the first stretch
// alone, beside each: such a recipe only tells the package apart. Nothing
// when none makes it.
std::optional<repack_recipe> find_recipe(int content_fd, int package_fd, const std::string &header);

// The first zstd level, the default first, that makes the zstd package open
// at package_fd from content_fd byte for byte, as its frame header says it
// was made: its checksum, its size named or not (a file, or a pipe), and
// --long. Nothing when none does, or zstd is not here.
std::optional<repack_recipe> find_zstd_recipe(int content_fd, int package_fd);

// For a gzip or zstd package, stages its content and the content's index
// beside it, and the member that names them with the recipe found (zstd's
// levels, as its frame header says it was made), saying so on standard
// error; for one no recipe makes, stages nothing and says why. For a
// package made with --rsyncable (whose own chunks serve updaters), or of
// any other kind, stages nothing and says nothing. False after
// one line on standard error when the files cannot be written.
bool prepare_content(const std::string &package_path, const std::string &package_url, content_release *out);
