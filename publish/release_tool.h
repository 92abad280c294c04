// Publishing releases: key pairs, signed version documents, and checking a
// published release the way the updater will.
#pragma once

#include <string>

// Makes an Ed25519 key pair: the private key as PEM text, the public key as
// base64 of its 32 raw bytes. False when the library fails.
bool generate_release_keys(std::string *private_pem, std::string *public_b64);

// The public key (base64) of a private key in PEM text; "" when unreadable.
std::string public_key_of(const std::string &private_pem);

// Signs message with the PEM private key; the base64 signature, or "" on failure.
std::string sign_release(const std::string &private_pem, const std::string &message);

// SHA-256 (lower-case hex) and size of a file; false when it cannot be read.
bool hash_file(const std::string &path, std::string *sha256, long long *size);

// Writes text to path whole (a fresh file renamed over the name, mode 0644),
// never through a symbolic link or other non-regular file at path. False
// after a line on standard error.
bool write_public_file(const std::string &path, const std::string &text);

// Writes the chunk index of the package (package_path + ".index") and gives
// its SHA-256 and size. False after a line on standard error when the
// package cannot be read or is not package_size bytes long any more.
bool write_chunk_index(const std::string &package_path, long long package_size,
                       std::string *sha256, long long *size);

// The version document (version, URL, description, sha256, size, the
// expiry when given as a UTC time like "2027-01-31T00:00:00Z", the chunk
// index's URL, size and sha256, the URL it is published at when given, and
// the signature over all of them; the fine index's URL and size, with a
// second signature over all of those), after writing the chunk index and
// the fine index beside the package; or "" after a line on standard error saying why (a version or URL
// too long for the updater or holding a control character, a description
// that it would cut, a URL whose last component the updater would refuse as
// the package's name, a document URL the updater could not be started with,
// a malformed expiry, an unreadable package or key).
std::string make_release_document(const std::string &package_path, const std::string &version,
                                  const std::string &url, const std::string &description,
                                  const std::string &private_pem,
                                  const std::string &expires = "",
                                  const std::string &document_url = "");

// Fetches the version document at url and its package as the updater does,
// checking the signature against public_b64 (and that the document belongs
// at url) and the package's size and hash, and prints one line for each. Nothing is installed and the package is not
// kept. Returns true when all hold.
bool verify_release(const std::string &url, const std::string &public_b64);
