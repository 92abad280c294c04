// Feeds document texts to the scanner that adds a signature to the
// "signatures" list the updater reads, keeping every other byte. Whatever
// the text, the result is one insertion into it, and the JSON the updater
// reads from it is the document's own with one entry more in that list.
#include "fuzz_support.h"
#include "publish/sign_text.h"

#include <cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

json_ptr parsed(const std::string &text)
{
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// The tree as text, members in order and a name written twice kept twice
// (which a comparison by lookup would not tell apart).
std::string printed(const cJSON *json)
{
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(json), cJSON_free);
    return text ? text.get() : "";
}

// True when out is text with one run of bytes inserted somewhere.
bool is_one_insertion(const std::string &text, const std::string &out)
{
    if (out.size() <= text.size())
        return false;
    size_t prefix = 0;
    while (prefix < text.size() && text[prefix] == out[prefix])
        ++prefix;
    size_t suffix = 0;
    while (suffix < text.size() - prefix && text[text.size() - 1 - suffix] == out[out.size() - 1 - suffix])
        ++suffix;
    return prefix + suffix == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The document as its readers see it: up to a NUL, as a C string.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    const json_ptr before = parsed(text);
    std::string out = "untouched", why;
    const bool added = add_listed_signature(text, "S", &out, &why);
    const cJSON *first = cJSON_GetObjectItem(before.get(), "signatures");
    if (!added) {
        FUZZ_CHECK(out == "untouched" && !why.empty());
        // Only what the updater could not read as an object, or a list
        // that is none, is refused.
        FUZZ_CHECK(!cJSON_IsObject(before.get()) || (first && !cJSON_IsArray(first)));
        return 0;
    }
    FUZZ_CHECK(cJSON_IsObject(before.get()) && (!first || cJSON_IsArray(first)));
    FUZZ_CHECK(is_one_insertion(text, out));
    const json_ptr after = parsed(out);
    FUZZ_CHECK(cJSON_IsObject(after.get()));
    const cJSON *list = cJSON_GetObjectItem(after.get(), "signatures");
    FUZZ_CHECK(cJSON_IsArray(list));
    const int count = cJSON_GetArraySize(list);
    FUZZ_CHECK(count == (first ? cJSON_GetArraySize(first) : 0) + 1);
    const cJSON *last = cJSON_GetArrayItem(list, count - 1);
    FUZZ_CHECK(cJSON_IsString(last) && std::string(last->valuestring) == "S");
    // Everything else is as it was.
    if (first) {
        json_ptr old_list(cJSON_Duplicate(first, true), cJSON_Delete);
        json_ptr new_list(cJSON_Duplicate(list, true), cJSON_Delete);
        cJSON_DeleteItemFromArray(new_list.get(), count - 1);
        FUZZ_CHECK(printed(old_list.get()) == printed(new_list.get()));
    }
    cJSON_DeleteItemFromObject(before.get(), "signatures");
    cJSON_DeleteItemFromObject(after.get(), "signatures");
    FUZZ_CHECK(printed(before.get()) == printed(after.get()));
    return 0;
}
