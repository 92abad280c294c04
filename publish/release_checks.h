// What a release must be for every updater to use it well: each check says
// which field is at fault and why, before anything is written.
#pragma once

#include <string>
#include <string_view>

// The chunk index's URL for a package URL: ".index" added to the path, the
// query kept and the fragment (which no server sees) dropped:
// "https://h/app.tar?t=1#x" gives "https://h/app.tar.index?t=1".
std::string index_url_of(std::string_view package_url);

// The URL of a file published beside the package, the same way:
// sibling_url_of(url, ".fine") for its fine index.
std::string sibling_url_of(std::string_view package_url, std::string_view suffix);

// Where text stops being UTF-8 (a byte offset), or npos when all of it is.
// Overlong forms, surrogates and code points past U+10FFFF count as faults.
size_t utf8_fault_at(std::string_view text);

// Compares versions as people read them: runs of digits as numbers, and a
// suffix after '-' or '~' (1.2.0-rc1) as a pre-release, before the version
// without it. Negative, 0 or positive, as strcmp.
int reading_order(std::string_view a, std::string_view b);

// Why `next` may not follow `previous`, the version of the document it
// replaces (named `document`), as a line without "upgrade-publish: ", its
// full stop and what would let it through; "" when it may. The updater compares bytes, so next must sort
// after previous byte by byte, and must read as newer too.
std::string version_order_fault(const std::string &previous, const std::string &next,
                                const std::string &document);

// Whether the updater can use these fields, checked in this order: the
// document URL, the version, the package URL, the description. False after
// one line on standard error naming the field and why.
bool usable_by_updater(const std::string &version, const std::string &url,
                       const std::string &description, const std::string &document_url);
