/*
 * Builds and parses the framing that puts a document of stated length ahead of the package on one
 * stream. The readers get their bytes through read_waiting, header first, then the document. They
 * ask for no byte beyond the document's last, so a caller finds the package's first byte next on
 * the same descriptor.
 */
#include "privileged/handover.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// One line of at most `room` bytes, its end taken and dropped.
bool read_line(int fd, size_t room, int wait_ms, std::string *line)
{
    line->clear();
    for (;;) {
        char c;
        ssize_t n = read_waiting(fd, &c, 1, wait_ms);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        // Tested after the newline, so a line of exactly `room` bytes still passes.
        if (line->size() == room)
            return false;
        line->push_back(c);
    }
}

}  // namespace

ssize_t read_waiting(int fd, char *data, size_t size, int wait_ms)
{
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&ready, 1, wait_ms);
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // A hangup also wakes poll; read then tells the end of the stream from an error.
        ssize_t got = read(fd, data, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return got;
    }
}

std::string handover_header(size_t length)
{
    return std::string(handover_magic) + "document " + std::to_string(length) + "\n";
}

bool read_handover_header(int fd, size_t limit, int wait_ms, size_t *length, std::string *why)
{
    std::string line;
    const std::string magic(handover_magic, strlen(handover_magic) - 1);
    if (!read_line(fd, magic.size(), wait_ms, &line) || line != magic) {
        *why = "its input is not a handover from the updater";
        return false;
    }
    // The prefix fills indexes 0 to 8, so a line of size 9 has no digits. Checking for digits
    // alone keeps out signs and blanks, which strtoull would accept: "-1" would wrap to a huge
    // value.
    if (!read_line(fd, 32, wait_ms, &line) || line.rfind("document ", 0) != 0 ||
        line.size() == 9 || line.find_first_not_of("0123456789", 9) != std::string::npos) {
        *why = "its input names no document length";
        return false;
    }
    // At most 32 digits were taken: an overflow reads as a huge value.
    errno = 0;
    unsigned long long value = strtoull(line.c_str() + 9, nullptr, 10);
    if (errno == ERANGE || value == 0 || value > limit) {
        *why = "the document's length is out of bounds";
        return false;
    }
    *length = static_cast<size_t>(value);
    return true;
}

bool read_handover_document(int fd, size_t limit, int wait_ms, std::string *text, std::string *why)
{
    size_t length = 0;
    if (!read_handover_header(fd, limit, wait_ms, &length, why))
        return false;
    // The length has passed the limit by now, which bounds this allocation.
    text->resize(length);
    for (size_t got = 0; got < length;) {
        // A pipe may give less than asked: of 100000 bytes, a first read of 65536 leaves 34464 to
        // fetch.
        ssize_t n = read_waiting(fd, text->data() + got, length - got, wait_ms);
        if (n <= 0) {
            *why = "the document was cut short";
            return false;
        }
        got += static_cast<size_t>(n);
    }
    // Parsed as text: a NUL inside would hide what follows it from the reader.
    if (text->find('\0') != std::string::npos) {
        *why = "the document holds a NUL byte";
        return false;
    }
    return true;
}
