// Members of the version document that a signature covers by name. A
// document lists them in "signed-members", and "members-signature" signs
// every term of the earlier messages together with each listed member's
// value in one canonical form. An updater that does not know a listed
// member still verifies that signature and leaves the member alone, so a
// member added later needs no signature of its own, and updaters that
// predate the list verify the signatures they know.
#pragma once

#include <cJSON.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One listed member: its name and its value's canonical text.
struct signed_member {
    std::string name;
    std::string text;
};

// The most members one document may list: far more than it carries.
constexpr size_t signed_member_limit = 32;

// The deepest nesting of arrays and objects a signed value may have.
constexpr int signed_value_depth_limit = 8;

// The canonical text of a JSON value, the same for every way of writing it:
// a string as s, its length in bytes, ':' and its bytes; an integer as i
// and its decimal digits; true, false and null as t, f and n; an array as
// a, its count, ':' and its items; an object as o, its count, ':' and its
// pairs sorted by key, each key as a string. Every part says where it
// ends, so no value can pose as another. False, with the reason in *why,
// for a number that is no integer of at most 2^53, an object that names
// a key twice, or nesting deeper than signed_value_depth_limit.
bool canonical_member_text(const cJSON *value, std::string *text, std::string *why);

// The members json lists in "signed-members", each with its value's
// canonical text, sorted by name. "" when they can be read (or there is no
// list), else why not: a list that is not an array of names, more than
// signed_member_limit, a name twice, a name that is not a member of json,
// one of the signature members themselves, or that holds a control
// character or '=', or a value that has no canonical text.
std::string read_signed_members(const cJSON *json, std::vector<signed_member> *members);

// The value of json's member written exactly name: the one a signature
// over name covers. Null when there is none, or two (which one is meant is
// then the reader's guess). Readers of a signed member take it from here,
// never from a match that ignores case.
const cJSON *member_value(const cJSON *json, std::string_view name);

// True when members names name.
bool member_is_signed(const std::vector<signed_member> &members, std::string_view name);

// The members' lines of the signed message: "member NAME=TEXT", sorted by
// name.
std::string signed_member_lines(const std::vector<signed_member> &members);
