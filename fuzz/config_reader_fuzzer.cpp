// Feeds config.ini's bytes to the installed-version reader. The first byte
// picks the token index ('1' to '8' for 1 to 8); the rest is the file.
#include "check/config_reader.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int index = 1 + static_cast<unsigned char>(data[0] - '1') % 8;
    const std::string_view file(reinterpret_cast<const char *>(data) + 1, size - 1);
    quiet_console();

    char out[16], before[16];
    memset(out, '#', sizeof out);
    strcpy(out, "KEEP");
    memcpy(before, out, sizeof out);
    if (!parse_version_from_text("qmx_version", file, out, sizeof out, index)) {
        FUZZ_CHECK(memcmp(out, before, sizeof out) == 0);
        return 0;
    }

    // A value was taken: one non-empty token of the file, NUL-terminated
    // within the field, and no byte written past its NUL.
    const size_t length = strnlen(out, sizeof out);
    FUZZ_CHECK(length > 0 && length < sizeof out);
    const std::string_view value(out, length);
    FUZZ_CHECK(value.find(' ') == std::string_view::npos);
    FUZZ_CHECK(file.find(value) != std::string_view::npos);
    FUZZ_CHECK(memcmp(out + length + 1, before + length + 1, sizeof out - length - 1) == 0);
    return 0;
}
