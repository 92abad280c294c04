/*
 * Checks a JSON object that describes a package's content and copies it into a package_content.
 * read_package_content first checks the members every compressor shares, then splits: zstd is
 * finished by read_zstd_recipe, the gzip family in place. Both paths fill a local value and move
 * it to the caller only after the last check, so a refused object leaves *content as it was. The
 * first check to fail decides the reason returned; an empty string means success.
 */
#include "check/package_content.h"

#include "common/text.h"

#include <algorithm>
#include <cstring>

namespace {

// A gzip header is ten bytes at least, and no ordinary one holds a kilobyte.
constexpr size_t header_hex_limit = 2048;

constexpr size_t url_limit = 1024;

bool is_line(const char *text)
{
    // Null and empty text fail here. The cast below keeps UTF-8 bytes from 0x80 up, negative where
    // char is signed, from passing for control characters.
    return text && *text && strlen(text) <= url_limit &&
           std::none_of(text, text + strlen(text),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A whole number from low to high, exactly.
bool is_whole(const cJSON *item, double low, double high, long long *value)
{
    // The range comes before the cast, since converting a double that long long cannot hold is
    // undefined. A fraction fails the round trip: 2.5 becomes 2, which differs.
    if (!cJSON_IsNumber(item) || item->valuedouble < low || item->valuedouble > high ||
        item->valuedouble != static_cast<double>(static_cast<long long>(item->valuedouble)))
        return false;
    *value = static_cast<long long>(item->valuedouble);
    return true;
}

bool is_header_hex(const char *text)
{
    const size_t length = text ? strlen(text) : 0;
    // Twenty digits are the ten bytes of the shortest header, and an odd count would leave half a
    // byte. Capital digits are refused.
    return length >= 20 && length <= header_hex_limit && length % 2 == 0 &&
           strncmp(text, "1f8b08", 6) == 0 &&
           std::all_of(text, text + length, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const char *string_of(const cJSON *value, const char *name)
{
    // A missing member and one that is no string both give null, so callers need a single test.
    return cJSON_GetStringValue(cJSON_GetObjectItem(value, name));
}

// Tests nothing itself: read_package_content must have accepted all four members before this runs.
void take_texts(const cJSON *value, package_content *read)
{
    read->url = string_of(value, "url");
    read->sha256 = string_of(value, "sha256");
    read->index_url = string_of(value, "index");
    read->index_sha256 = string_of(value, "index-sha256");
}

// zstd's recipe: a level of 1 to 19, and maybe "checksum" (true when left
// out), "stream-size" and "long".
std::string read_zstd_recipe(const cJSON *value, package_content read, package_content *content)
{
    // 0 stands for a member left out; it lies outside both ranges below, so no given value can be
    // mistaken for it.
    long long level, stream_size = 0, window = 0;
    if (!is_whole(cJSON_GetObjectItem(value, "level"), 1, 19, &level))
        return "\"level\" is not a zstd level of 1 to 19";
    const cJSON *checksum = cJSON_GetObjectItem(value, "checksum");
    if (checksum && !cJSON_IsBool(checksum))
        return "\"checksum\" is not true or false";
    const cJSON *size = cJSON_GetObjectItem(value, "stream-size");
    // The upper bound is 2^53: up to there a double, which is how cJSON keeps numbers, holds every
    // whole number exactly.
    if (size && !is_whole(size, 1, 9007199254740992.0, &stream_size))
        return "\"stream-size\" is not a byte count";
    const cJSON *long_window = cJSON_GetObjectItem(value, "long");
    if (long_window && !is_whole(long_window, 10, 31, &window))
        return "\"long\" is not a window of 10 to 31";
    take_texts(value, &read);
    read.compressor = "zstd";
    read.level = static_cast<int>(level);
    // No member gives a null pointer and so true; only an explicit false turns the checksum off.
    read.checksum = !checksum || cJSON_IsTrue(checksum);
    read.stream_size = stream_size;
    read.long_window = static_cast<int>(window);
    *content = std::move(read);
    return "";
}

}  // namespace

std::string read_package_content(const cJSON *value, package_content *content)
{
    if (!cJSON_IsObject(value))
        return "is not an object";
    package_content read;
    for (const char *name : {"url", "index"}) {
        if (!is_line(string_of(value, name)))
            return "\"" + std::string(name) + "\" is not a URL of at most " + std::to_string(url_limit) + " bytes";
    }
    for (const char *name : {"sha256", "index-sha256"}) {
        const char *hex = string_of(value, name);
        if (!hex || !is_sha256_hex(hex))
            return "\"" + std::string(name) + "\" is not 64 lower-case hex digits";
    }
    for (const char *name : {"size", "index-size"}) {
        long long count;
        // Unlike "stream-size", 0 is accepted here.
        if (!is_whole(cJSON_GetObjectItem(value, name), 0, 9007199254740992.0, &count))
            return "\"" + std::string(name) + "\" is not a byte count";
        (strcmp(name, "size") == 0 ? read.size : read.index_size) = count;
    }
    const char *tool = string_of(value, "compressor");
    if (!tool || (strcmp(tool, "zlib") != 0 && strcmp(tool, "gzip") != 0 && strcmp(tool, "pigz") != 0 &&
                  strcmp(tool, "zstd") != 0))
        return "\"compressor\" is not zlib, gzip, pigz or zstd";
    // Must come before the level check below, which would refuse zstd's levels 10 to 19.
    if (strcmp(tool, "zstd") == 0)
        return read_zstd_recipe(value, std::move(read), content);
    long long level;
    if (!is_whole(cJSON_GetObjectItem(value, "level"), 1, 9, &level))
        return "\"level\" is not a level of 1 to 9";
    const char *header = string_of(value, "header");
    if (!is_header_hex(header))
        return "\"header\" is not a gzip header in hex";
    take_texts(value, &read);
    read.compressor = tool;
    read.level = static_cast<int>(level);
    read.header = header;
    *content = std::move(read);
    return "";
}
