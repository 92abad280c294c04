// The version document: one small JSON object on an HTTP(S) server naming
// the newest version, its package URL and a description.
#pragma once

#include "common/upgrade_globals.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// GETs url (any scheme libcurl knows; redirects are not followed) and returns
// the whole body. Nothing when the transfer failed (after "get version json
// perform error : CODE TEXT"), the server answered with an HTTP status of
// 400 or more or a redirect (after one line naming the status, and where a
// redirect points), or the body was empty. A body over 1 MiB, a
// connection that cannot be made in 10 s, a transfer under 1 byte/s for 15 s
// and a fetch over 30 s all fail the transfer.
std::optional<std::string> get_version_jsonstr_from_url(const char *url);

// libcurl body sink: appends the chunk to the version_body at `collected`.
// Returns the chunk's length, or 0 to abort (out of memory: "malloc pstr
// fail.", or the body grew too large).
size_t get_version_write_cb(char *chunk, size_t size, size_t count, void *collected);

struct version_body {
    std::string text;
    bool too_large = false;
};

// What a document is held to beyond its form.
struct document_rules {
    // Base64 Ed25519 public keys; a document must be signed by one of them.
    // None: no signature is needed.
    std::vector<std::string> keys = {};
    // The URL the document was fetched from: one that names another
    // ("document") is refused.
    std::string url = {};
    // The key file asks for bound documents: one that names no URL is
    // refused too.
    bool binding_required = false;
};

// Reads the first JSON value of text and copies "lastest-version", "url" and
// "descriptor" (names matched without regard to case, the first match wins)
// into the three fields, and the optional "sha256", "size", "expires",
// "rollout" and "notes" into facts_out (see check/rollout.h). Returns 0, or -1 after one line naming the fault; on -1
// nothing is touched. A document is refused when it is not a JSON object, lacks a
// member or holds a non-string one, its version or URL does not fit its
// field, its "sha256" is not 64 lower-case hex digits, its "size" not a
// byte count or its "expires" not a UTC time, or that time has passed; when
// its "document" is not rules.url, or it names none where the rules require
// one; and, when rules name keys, when "sha256",
// "size" or a "signature" that verifies under one of them is missing. The
// signature covers the whole description; a long one is then cut at a
// character boundary.
int parse_upgrade_json(const char *text, char (&version_out)[16], char (&url_out)[512],
                       char (&descriptor_out)[256], package_facts &facts_out,
                       const document_rules &rules);

// The longest prefix of text that fits `room` bytes and does not end inside a
// UTF-8 character.
size_t utf8_prefix_length(const char *text, size_t room);

// Why the last get_version_jsonstr_from_url or parse_upgrade_json gave
// nothing usable, in a few words for the window: "no connection", "server
// answered 404", "empty answer", "not a version document", "signature
// refused", "version document expired", "document for another URL", ...;
// "" after one that succeeded.
const char *last_document_failure();
