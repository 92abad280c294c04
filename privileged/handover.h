// What the updater hands the privileged installer on its standard input:
// the signed version document and then the package, nothing else. The
// installer is given no path of the user's, so nothing the user could
// change between the updater's checks and root's install is ever looked at
// again: root checks the very bytes it installs.
//
//     upgrade-handover 1\n
//     document LENGTH\n
//     LENGTH bytes of the document
//     the package's bytes, to the end of the stream
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// The stream's first line, which names its format.
inline constexpr char handover_magic[] = "upgrade-handover 1\n";

// read(2) on fd once it has input, waiting at most wait_ms for it: the
// bytes read, 0 at its end, -1 on an error or (errno ETIMEDOUT) no input
// in time. A stream its writer leaves open and silent cannot hold root up.
ssize_t read_waiting(int fd, char *data, size_t size, int wait_ms);

// The header that comes before a document of `length` bytes.
std::string handover_header(size_t length);

// Reads the header's two lines from fd, a byte at a time so that nothing
// past them is taken; the document's length in *length, at most `limit`.
// False, with the reason in *why, for another format or a length over the
// limit; `wait_ms` bounds each wait for more input.
bool read_handover_header(int fd, size_t limit, int wait_ms, size_t *length, std::string *why);

// Reads the header and then the document from fd: *text holds it whole.
// False, with the reason in *why, as read_handover_header, or for a
// document cut short or holding a NUL byte.
bool read_handover_document(int fd, size_t limit, int wait_ms, std::string *text, std::string *why);
