// Compressed packages for the rebuild's tests: tar-like text content, and
// gzip files made of it by the compressors a publisher uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Text in `files` runs of `file_size` bytes, like the files of a tar:
// words drawn from a vocabulary by seed, so that it compresses as code
// and prose do.
std::string text_content(size_t files, size_t file_size, uint32_t seed);

// The same content with `changed` of its files edited: a stretch in the
// middle of each rewritten with other words.
std::string with_files_changed(std::string content, size_t file_size, size_t changed, uint32_t seed);

// Writes content to dir/name and compresses it there with `command` run by
// the shell on that file (e.g. "gzip -9 -k"), which must make dir/name.gz;
// the compressed file's bytes, or "" when the command failed.
std::string compressed_by(const std::filesystem::path &dir, const std::string &name, const std::string &content,
                          const std::string &command);
