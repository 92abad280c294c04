// The names of the updater's own working files beside the package. All
// begin with ".upgrade-", and no package may take a dot name, so none of
// them can ever be a package or be mistaken for one.
#pragma once

#include <string_view>

// What every working file's name begins with.
inline constexpr std::string_view working_file_prefix = ".upgrade-";

// An interrupted whole download: ".upgrade-KEY.part" and ".upgrade-KEY.tag",
// KEY being this many hex digits of the package URL's SHA-256.
inline constexpr size_t partial_key_digits = 16;
inline constexpr std::string_view partial_part_suffix = ".part";
inline constexpr std::string_view partial_tag_suffix = ".tag";

// The file a differential download assembles the package in.
inline constexpr char differential_part_name[] = ".upgrade-differential.part";

// The package of the last installation, and its saved chunk index.
inline constexpr char base_file_name[] = ".upgrade-base";
inline constexpr char base_index_name[] = ".upgrade-base.index";
