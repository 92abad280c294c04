// Feeds package URLs to the file-name derivation. The input is the URL, up
// to its first NUL byte.
#include "download/download.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string &said = quiet_console();

    char name[package_name_size], before[package_name_size];
    memset(name, '#', sizeof name);
    strcpy(name, "untouched");
    memcpy(before, name, sizeof name);
    const int result = get_download_filename_from_url(input.c_str(), name);

    const std::string_view url(input.c_str());
    const size_t slash = url.rfind('/');
    if (slash == std::string_view::npos || url.size() - slash - 1 >= package_name_size) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(said == "have no find fille name.\n");
        FUZZ_CHECK(memcmp(name, before, sizeof name) == 0);
        return 0;
    }
    // The text after the last '/', whole: a file name, never a path.
    FUZZ_CHECK(result == 0 && said.empty());
    const size_t length = strnlen(name, sizeof name);
    FUZZ_CHECK(length < sizeof name);
    FUZZ_CHECK(std::string_view(name, length) == url.substr(slash + 1));
    FUZZ_CHECK(memchr(name, '/', length) == nullptr);
    return 0;
}
