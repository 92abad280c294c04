// The fine index a release publishes beside its package and chunk index,
// and the members of the version document that name it.
#pragma once

#include "check/release_signature.h"

#include <cJSON.h>

#include <string>

// Writes the fine index of the package beside it (package_path + ".fine"),
// made from the chunk index just written there (whose SHA-256 is
// index_sha256) and the package's bytes, and gives its size. The file is
// replaced whole and never written through a link. False after a line on
// standard error when the package no longer matches its index or the file
// cannot be written.
bool write_fine_index_file(const std::string &package_path, const std::string &index_sha256,
                           long long *size);

// Writes the fine index of the package that `terms` describe and adds to
// json "fine-index" (url with ".fine" added), "fine-index-size" and
// "extras-signature": private_pem's signature over the terms with those two
// as extras. Updaters that predate them verify "signature", over the terms
// alone, and ignore all three. False after a line on standard error.
bool add_fine_index(cJSON *json, const std::string &package_path, const std::string &url,
                    const release_terms &terms, const std::string &private_pem);
