#include "check/release_keys.h"

#include "check/release_signature.h"
#include "common/fd_io.h"
#include "platform/platform.h"
#include "platform/trust.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::string release_key_path;

namespace {

std::string_view trimmed(std::string_view line)
{
    const char *blank = " \t\r";
    size_t first = line.find_first_not_of(blank);
    if (first == std::string_view::npos)
        return {};
    return line.substr(first, line.find_last_not_of(blank) - first + 1);
}

bool is_public_key(std::string_view text)
{
    std::string raw;
    return decode_base64(text, &raw) && raw.size() == 32;
}

// The key file, judged by what was opened: the name was judged already, and
// nobody else can change what it leads to, but what lies there may still be
// a FIFO or a directory, or have grown.
bool read_key_file(const std::string &path, std::string *text, std::string *why)
{
    std::string resolved;
    if (!path_is_trusted(path.c_str(), geteuid(), &resolved, why))
        return false;
    struct stat st;
    fd_owner file(open_without_waiting(resolved.c_str(), &st));
    if (!file.is_open()) {
        *why = std::string("it cannot be opened (") + strerror(errno) + ")";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        return false;
    }
    if (!file_is_private(st, geteuid())) {
        *why = resolved + " can be changed by other users";
        return false;
    }
    if (st.st_size > release_key_file_limit) {
        *why = "it is larger than " + std::to_string(release_key_file_limit / 1024) + " KiB";
        return false;
    }
    text->resize(static_cast<size_t>(st.st_size));
    if (!pread_all(file.get(), text->data(), text->size(), 0)) {
        *why = "it cannot be read";
        return false;
    }
    return true;
}

}  // namespace

bool parse_release_keys(std::string_view text, std::vector<std::string> *keys, std::string *why,
                        bool *binding_required)
{
    std::vector<std::string> found;
    bool binding = false;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // An option this updater does not know could be one that keeps
        // documents out: a key file that asks for it is not read past.
        if (line.starts_with("#!")) {
            if (trimmed(line.substr(2)) != std::string_view(release_key_binding_line).substr(2)) {
                *why = "line " + std::to_string(number) + " is an unknown option";
                return false;
            }
            binding = true;
            continue;
        }
        if (line.empty() || line.front() == '#')
            continue;
        if (!is_public_key(line)) {
            *why = "line " + std::to_string(number) + " is not an Ed25519 public key";
            return false;
        }
        found.emplace_back(line);
    }
    if (found.empty()) {
        *why = "it lists no key";
        return false;
    }
    *keys = std::move(found);
    if (binding_required)
        *binding_required = binding;
    return true;
}

release_key_set load_release_keys(const std::string &path, const std::string &built_in)
{
    release_key_set set;
    struct stat st;
    // Only a name that is not there at all counts as no key file: a dangling
    // link, or a directory that cannot be searched, is a key file that
    // cannot be read, and never lets an unsigned document in.
    if (path.empty() || (lstat(path.c_str(), &st) != 0 && errno == ENOENT)) {
        if (!built_in.empty())
            set.keys.push_back(built_in);
        return set;
    }
    std::string text, why;
    if (!read_key_file(path, &text, &why) ||
        !parse_release_keys(text, &set.keys, &why, &set.binding_required)) {
        set.keys.clear();
        set.binding_required = false;
        set.refused = refuse("release key file refused", "release.pub at %s is refused: %s.\n",
                             path.c_str(), why.c_str());
    }
    return set;
}
