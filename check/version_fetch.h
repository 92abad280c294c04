// The version document over HTTP(S): one small JSON object naming the
// newest version, its package URL and a description.
#pragma once

#include "common/refusal.h"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

// GETs url (http and https only; redirects are not followed) and
// returns the whole body, or the refusal when the transfer failed ("get
// version json perform error : CODE TEXT"), the server answered with an
// HTTP status of 400 or more or a redirect (one line naming the status, and
// where a redirect points), or the body was empty (no line). A body over
// 1 MiB, a connection that cannot be made in 10 s, a transfer under
// 1 byte/s for 15 s and a fetch over 30 s all fail the transfer. Says
// nothing itself, but for the sink's "malloc pstr fail.".
std::variant<std::string, refusal> fetch_version_document(const char *url);

// fetch_version_document, with the refusal's line said; nothing on a
// refusal.
std::optional<std::string> get_version_jsonstr_from_url(const char *url);

// libcurl body sink: appends the chunk to the version_body at `collected`.
// Returns the chunk's length, or 0 to abort (out of memory: "malloc pstr
// fail.", or the body grew too large).
size_t get_version_write_cb(char *chunk, size_t size, size_t count, void *collected);

struct version_body {
    std::string text;
    bool too_large = false;
};
