/*
 * Turns the members a document lists for signing into text with one spelling per value, and that
 * text into lines for a signed message. The reader takes the list entry by entry, vets each name,
 * finds the one member it names and encodes that member's value recursively. Its result is a
 * sorted vector, which the line builder later joins. No state is kept between calls, and failures
 * come back as sentence fragments for the caller to complete.
 */
#include "check/signed_members.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// The length counts bytes, so quotes, colons or line feeds inside s need no escaping: "a:b"
// becomes "s3:a:b".
void append_string(std::string *text, std::string_view s)
{
    text->append("s").append(std::to_string(s.size())).append(":").append(s);
}

// 2^53: every integer up to it is a double exactly, so the document's
// digits and the value read from them agree.
constexpr double kLargestExact = 9007199254740992.0;

// Appends as it descends, so a failure leaves a partial encoding in *text; canonical_member_text
// hands in a scratch string for that reason. An example: ["a",1] gives "a2:", "s1:a" and "i1",
// together "a2:s1:ai1".
bool append_value(const cJSON *value, int depth, std::string *text, std::string *why)
{
    if (cJSON_IsString(value)) {
        append_string(text, value->valuestring ? value->valuestring : "");
        return true;
    }
    if (cJSON_IsNumber(value)) {
        const double n = value->valuedouble;
        // These tests must come before the cast below, which is undefined for a double outside
        // long long's range. Spelling does not matter: 1, 1.0 and 1e0 all give "i1", and -0 gives
        // "i0".
        if (!std::isfinite(n) || n != std::floor(n) || std::fabs(n) > kLargestExact) {
            *why = "holds a number that is not a whole number of at most 2^53";
            return false;
        }
        text->append("i").append(std::to_string(static_cast<long long>(n)));
        return true;
    }
    if (cJSON_IsTrue(value) || cJSON_IsFalse(value) || cJSON_IsNull(value)) {
        text->append(cJSON_IsTrue(value) ? "t" : cJSON_IsFalse(value) ? "f" : "n");
        return true;
    }
    if (!cJSON_IsArray(value) && !cJSON_IsObject(value)) {
        *why = "holds a value that is not JSON";
        return false;
    }
    // Scalars have returned by now, so only containers count: with a limit of 8 they may sit at
    // depths 0 to 7, and the innermost may still hold scalars.
    if (depth == signed_value_depth_limit) {
        *why = "nests deeper than " + std::to_string(signed_value_depth_limit) + " levels";
        return false;
    }
    std::vector<const cJSON *> items;
    for (const cJSON *item = value->child; item; item = item->next)
        items.push_back(item);
    text->append(cJSON_IsArray(value) ? "a" : "o").append(std::to_string(items.size())).append(":");
    if (cJSON_IsObject(value)) {
        // The parser keeps a key named twice; which one a reader takes is
        // its own choice, so such an object cannot mean one thing.
        auto key = [](const cJSON *item) { return std::string_view(item->string ? item->string : ""); };
        // Sorting makes the order of writing irrelevant and puts equal keys side by side for the
        // search below. {"b":1,"a":true} gives "o2:s1:ats1:bi1". Arrays skip this, as their order
        // is part of the value.
        std::sort(items.begin(), items.end(),
                  [&](const cJSON *a, const cJSON *b) { return key(a) < key(b); });
        if (std::adjacent_find(items.begin(), items.end(), [&](const cJSON *a, const cJSON *b) {
                return key(a) == key(b);
            }) != items.end()) {
            *why = "holds an object that names a key twice";
            return false;
        }
    }
    for (const cJSON *item : items) {
        if (cJSON_IsObject(value))
            append_string(text, item->string ? item->string : "");
        if (!append_value(item, depth + 1, text, why))
            return false;
    }
    return true;
}

// Members that are the signatures or the list: a signature cannot cover
// itself, and the list is covered by the lines it gives rise to.
constexpr std::string_view kUnlistable[] = {"signed-members", "signature", "extras-signature",
                                            "descriptions-signature", "members-signature",
                                            "signatures"};

// '=' ends the name in a signed line and a line feed ends the line, so a name may hold neither.
// Reading bytes as unsigned lets UTF-8 names through; as signed chars they could compare below
// 0x20.
bool fits_member_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '=')
            return false;
    }
    return true;
}

// The one member of json named name, matched as written; null when there
// is none. Two of that name make the value mean nothing for certain.
const cJSON *only_member(const cJSON *json, std::string_view name, bool *twice)
{
    const cJSON *found = nullptr;
    *twice = false;
    for (const cJSON *item = json->child; item; item = item->next) {
        if (item->string && name == item->string) {
            *twice = found != nullptr;
            found = item;
        }
    }
    return found;
}

}  // namespace

// Writes *text only on success. A null value returns false without setting *why, so
// read_signed_members rules out an absent member first.
bool canonical_member_text(const cJSON *value, std::string *text, std::string *why)
{
    std::string built;
    if (!value || !append_value(value, 0, &built, why))
        return false;
    *text = std::move(built);
    return true;
}

// On any failure *members stays empty, since entries collect in a local vector until the whole
// list has passed. An absent list and an empty array both succeed with no members, and covering()
// then picks another signature.
std::string read_signed_members(const cJSON *json, std::vector<signed_member> *members)
{
    members->clear();
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(json, "signed-members");
    if (!list)
        return "";
    if (!cJSON_IsArray(list))
        return "is not a list of member names";
    std::vector<signed_member> read;
    for (const cJSON *item = list->child; item; item = item->next) {
        // Tested before the entry is looked at, so a 33rd entry is refused whatever it holds.
        if (read.size() == signed_member_limit)
            return "lists more than " + std::to_string(signed_member_limit) + " members";
        if (!cJSON_IsString(item) || !fits_member_name(item->valuestring))
            return "holds an entry that is not a member name";
        const std::string name = item->valuestring;
        if (std::find(std::begin(kUnlistable), std::end(kUnlistable), name) != std::end(kUnlistable))
            return "lists " + name + ", which no signature can cover";
        if (member_is_signed(read, name))
            return "lists " + name + " twice";
        bool twice;
        const cJSON *member = only_member(json, name, &twice);
        if (!member)
            return "lists " + name + ", which the document does not hold";
        if (twice)
            return "lists " + name + ", which the document holds twice";
        std::string text, why;
        if (!canonical_member_text(member, &text, &why))
            return "lists " + name + ", which " + why;
        read.push_back({name, std::move(text)});
    }
    std::sort(read.begin(), read.end(),
              [](const signed_member &a, const signed_member &b) { return a.name < b.name; });
    *members = std::move(read);
    return "";
}

// Does not check that name is listed; member_is_signed answers that. json must not be null, as its
// children are walked directly.
const cJSON *member_value(const cJSON *json, std::string_view name)
{
    bool twice;
    const cJSON *value = only_member(json, name, &twice);
    return twice ? nullptr : value;
}

bool member_is_signed(const std::vector<signed_member> &members, std::string_view name)
{
    return std::any_of(members.begin(), members.end(),
                       [&](const signed_member &m) { return m.name == name; });
}

// Sorts again because release_terms allows members in any order, and signer and verifier must
// build identical bytes. Pointers are sorted, which spares copying the texts. A member notes with
// value "hi" gives "member notes=s2:hi" and a line feed; no members give an empty string.
std::string signed_member_lines(const std::vector<signed_member> &members)
{
    std::vector<const signed_member *> sorted;
    for (const signed_member &m : members)
        sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(),
              [](const signed_member *a, const signed_member *b) { return a->name < b->name; });
    std::string lines;
    for (const signed_member *m : sorted)
        lines.append("member ").append(m->name).append("=").append(m->text).append("\n");
    return lines;
}
