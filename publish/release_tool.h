// Publishing releases: key pairs, and the signed version document with
// the chunk index of its package.
#pragma once

#include "format/chunk_index.h"
#include "publish/output_files.h"
#include "publish/release_extras.h"

#include <string>
#include <vector>

// Makes an Ed25519 key pair: the private key as PEM text, the public key as
// base64 of its 32 raw bytes. False when the library fails.
bool generate_release_keys(std::string *private_pem, std::string *public_b64);

// The public key (base64) of a private key in PEM text; "" when unreadable.
std::string public_key_of(const std::string &private_pem);

// Signs message with the PEM private key; the base64 signature, or "" on failure.
std::string sign_release(const std::string &private_pem, const std::string &message);

// SHA-256 (lower-case hex) and size of a file; false when it cannot be read.
bool hash_file(const std::string &path, std::string *sha256, long long *size);

// A release ready to be written: the signed version document, and the
// chunk index that goes beside the package.
struct release_files {
    std::string document;
    std::string index;
    std::string package_sha256;  // what the document promises of the package
    // What the fine index is made from when it is written, streamed from
    // the package: the chunk index, the SHA-256 of its text, and the number
    // of fine chunks in each chunk, which the document's fine-index-size
    // was worked out from.
    chunk_index top;
    std::string index_sha256;
    std::vector<uint16_t> fine_counts;
    // The compact index, which newer updaters fetch in place of the chunk
    // index and the fine index's table.
    std::string compact_index;
};

// A member only newer updaters act on, under "members-signature": its name
// and its value as JSON text ("[\"1.2.0\"]", "{\"url\": \"...\"}").
struct release_member {
    std::string name;
    std::string json;
};

// What a release is made of: the package file and the document's terms.
struct release_request {
    std::string package_path, version, url, description, private_pem;
    std::string expires = "";       // a UTC time like "2027-01-31T00:00:00Z", or none
    std::string document_url = "";  // the URL the document is published at, or none
    release_extras extras = {};     // for newer updaters, under a second signature
    std::vector<release_member> members = {};  // for newer still, under "members-signature"
};

// Makes the version document (version, URL, description, sha256, size,
// the expiry, the chunk index's URL, size and sha256, the document's URL
// when given, and the signature over all of them; with extras, those and
// "extras-signature" over everything, while "signature" still covers all
// but the extras for earlier updaters) and the package's chunk
// index, writing nothing. False after one line on standard error naming
// what is at fault and why: a field the updater could not use
// (usable_by_updater), a malformed or passed expiry, a package that cannot
// be read (with the system's reason), is not a regular file or is empty, a
// key that is not an Ed25519 private key in PEM form, extras the updater
// would refuse (extras_usable), a member that is no JSON value, names a
// member the document has already or has no canonical text. With members,
// "signed-members" lists them and "members-signature" signs everything.
bool prepare_release(const release_request &request, release_files *out);

// Stages what a release writes beside its package (the chunk index as
// package_path + ".index", the fine index as package_path + ".fine", the
// compact index and its sections as package_path + ".cindex" and
// ".csections") into
// *staged, for commit_files. False after one line on standard error.
bool stage_package_files(const std::string &package_path, const release_files &files,
                         std::vector<staged_file> *staged);

// prepare_release, then the indexes written beside the package: the
// document, or "" after one line on standard error, in which case nothing
// was written.
std::string make_release_document(const std::string &package_path, const std::string &version,
                                  const std::string &url, const std::string &description,
                                  const std::string &private_pem,
                                  const std::string &expires = "",
                                  const std::string &document_url = "",
                                  const release_extras &extras = {});
