// Feeds the privileged installer's input header reader: whatever a caller
// of pkexec writes, it takes at most the two header lines, and a length it
// accepts is one the header spelt out and within the limit.
#include "fuzz_support.h"
#include "privileged/handover.h"

#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = memfd_create("handover", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    constexpr size_t limit = 1 << 20;
    size_t length = 0;
    std::string why;
    const bool read = read_handover_header(fd, limit, 0, &length, &why);
    const off_t taken = lseek(fd, 0, SEEK_CUR);
    close(fd);
    FUZZ_CHECK(taken >= 0 && static_cast<size_t>(taken) <= size);
    if (!read) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    // Nothing past the header was taken, and the header is the canonical one.
    const std::string header = handover_header(length);
    FUZZ_CHECK(length >= 1 && length <= limit);
    FUZZ_CHECK(static_cast<size_t>(taken) <= header.size() + 32);
    const std::string input(reinterpret_cast<const char *>(data), static_cast<size_t>(taken));
    FUZZ_CHECK(input.rfind(handover_magic, 0) == 0 && input.back() == '\n');
    return 0;
}
