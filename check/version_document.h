// The version document read into one typed result: what it offers, or why
// it is refused.
#pragma once

#include "check/descriptions.h"
#include "check/signature_policy.h"
#include "common/refusal.h"
#include "common/upgrade_globals.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A usable document: the newest version, its package and description,
// and the facts the updater checks the package by.
struct version_offer {
    char version[16];
    char url[512];
    char descriptor[256];  // cut at a character boundary when longer
    package_facts facts;
    // The description in further languages, each cut as descriptor is.
    std::vector<language_description> descriptions;
    // Lines about members left out ("notes" that is no allowed link,
    // "descriptions" that cannot be read); "" when there is none.
    std::string notice;
};

// Reads the first JSON value of text: "lastest-version", "url" and
// "descriptor" (names matched without regard to case, the first match wins)
// and the optional "sha256", "size", "expires", "index", "index-size",
// "index-sha256", "fine-index", "fine-index-size", "document", "rollout",
// "notes" and "descriptions" (an object of texts by language_key, at most
// description_language_limit, keys unique once normalised). Refused, with one line, when the text is not a JSON object,
// lacks a member or holds a non-string one, writes a NUL ("\u0000") in any
// text, its version holds a control byte, its version or URL does not fit
// its field, its "sha256" is not 64 lower-case hex digits, its "size" not a
// byte count or its "expires" not a UTC time, or its "rollout" no share;
// or when the rules refuse it (see judge_document). Bar words: "not a
// version document" unless the rules name others. Says nothing itself.
std::variant<version_offer, refusal> read_version_offer(const char *text,
                                                        const document_rules &rules);

// Reads text as read_version_offer does, up to what the rules judge, and
// hands the claims to `use` while the document is held: what signing it
// again needs. The refusal when it is no version document.
std::optional<refusal> read_document_claims(const char *text,
                                            const std::function<void(const document_claims &)> &use);

// read_version_offer, with its line said (the offer's notice, or the
// refusal's): copies the offer into the three fields and facts_out and
// returns 0; on a refusal returns -1, and nothing is touched.
int parse_upgrade_json(const char *text, char (&version_out)[16], char (&url_out)[512],
                       char (&descriptor_out)[256], package_facts &facts_out,
                       const document_rules &rules);

// The longest prefix of text that fits `room` bytes and does not end inside a
// UTF-8 character.
size_t utf8_prefix_length(const char *text, size_t room);
