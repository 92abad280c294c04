#include "publish/sign_text.h"

#include <cJSON.h>

#include <cstring>
#include <memory>
#include <optional>

namespace {

// The JSON parser takes every byte up to a space as white space, and a
// UTF-8 byte order mark before the value: so do we, so that both find the
// same members.
size_t skip_space(const std::string &text, size_t at)
{
    if (at == 0 && text.starts_with("\xEF\xBB\xBF"))
        at = 3;
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ' && text[at] != '\0')
        ++at;
    return at;
}

// Past the string that starts at `at` (its opening quote).
size_t skip_string(const std::string &text, size_t at)
{
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\')
            ++at;
    }
    return at + 1;
}

// Past the value that starts at `at`. The text has parsed already, so
// nesting is only counted, not checked.
size_t skip_value(const std::string &text, size_t at)
{
    if (text[at] == '"')
        return skip_string(text, at);
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && !strchr(",]} \t\r\n", text[at]) && static_cast<unsigned char>(text[at]) > ' ')
            ++at;
        return at;
    }
    int depth = 0;
    do {
        if (text[at] == '"') {
            at = skip_string(text, at);
            continue;
        }
        if (text[at] == '{' || text[at] == '[')
            ++depth;
        else if (text[at] == '}' || text[at] == ']')
            --depth;
        ++at;
    } while (at < text.size() && depth > 0);
    return at;
}

// A member's name as the parser reads it: "sign\u0061tures" is "signatures".
std::string name_of(const std::string &quoted)
{
    if (quoted.find('\\') == std::string::npos)
        return quoted.substr(1, quoted.size() - 2);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> name(cJSON_Parse(quoted.c_str()), cJSON_Delete);
    return cJSON_IsString(name.get()) && name->valuestring ? name->valuestring : "";
}

bool is_signatures(const std::string &name)
{
    const char wanted[] = "signatures";
    if (name.size() != strlen(wanted))
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != wanted[i])
            return false;
    }
    return true;
}

struct object_layout {
    size_t close = 0;                         // the object's closing brace
    std::optional<size_t> list_start, list_end;  // the first "signatures" value
};

// Where the top-level object closes and where its "signatures" value lies;
// false when the text does not start with an object.
bool lay_out(const std::string &text, object_layout *layout)
{
    size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{')
        return false;
    at = skip_space(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        const size_t name_end = skip_string(text, at);
        const std::string name = name_of(text.substr(at, name_end - at));
        at = skip_space(text, name_end);
        if (at >= text.size() || text[at] != ':')
            return false;
        const size_t value = skip_space(text, at + 1);
        if (value >= text.size())
            return false;
        at = skip_value(text, value);
        if (!layout->list_start && is_signatures(name)) {
            layout->list_start = value;
            layout->list_end = at;
        }
        at = skip_space(text, at);
        if (at < text.size() && text[at] == ',')
            at = skip_space(text, at + 1);
    }
    if (at >= text.size() || text[at] != '}')
        return false;
    layout->close = at;
    return true;
}

// The last byte before `at` that is not white space.
size_t last_before(const std::string &text, size_t at)
{
    while (at > 0 && static_cast<unsigned char>(text[at - 1]) <= ' ')
        --at;
    return at - 1;
}

}  // namespace

bool add_listed_signature(const std::string &document, const std::string &signature, std::string *out,
                          std::string *why)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(document.c_str()), cJSON_Delete);
    object_layout layout;
    if (!cJSON_IsObject(json.get()) || !lay_out(document, &layout)) {
        *why = "it is no JSON object";
        return false;
    }
    const std::string quoted = "\"" + signature + "\"";
    std::string text = document;
    if (!layout.list_start) {
        // After the last member, as release writes its members: a tab
        // before each, one a line.
        const size_t last = last_before(text, layout.close);
        text.insert(last + 1, std::string(text[last] == '{' ? "" : ",") + "\n\t\"signatures\":\t[" + quoted + "]");
    } else if (text[*layout.list_start] != '[') {
        *why = "its \"signatures\" is no list";
        return false;
    } else {
        const size_t last = last_before(text, *layout.list_end - 1);
        text.insert(last + 1, text[last] == '[' ? quoted : ", " + quoted);
    }
    *out = std::move(text);
    return true;
}
