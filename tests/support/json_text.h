// Reading the version documents that tests get back from the publisher.
#pragma once

#include <cJSON.h>

#include <memory>
#include <string>

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

inline JsonPtr parse_json(const std::string &text)
{
    return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// The string member `name` of the document's text; "" when it has none.
inline std::string string_member(const std::string &document, const char *name)
{
    JsonPtr json = parse_json(document);
    const char *value = cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), name));
    return value ? value : "";
}
