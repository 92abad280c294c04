#include "check/release_keys.h"

#include "check/key_point.h"
#include "check/release_signature.h"
#include "common/fd_io.h"
#include "platform/platform.h"
#include "platform/trust.h"

#include <cJSON.h>

#include <algorithm>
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

namespace {

// What the key file's lines say, as they are read.
struct key_file_reading {
    std::vector<std::string> keys, raw;  // as written, and their bytes
    std::vector<size_t> key_lines;
    bool binding = false;
    int threshold = 0;  // 0: no threshold line
    size_t threshold_line = 0;
};

// "#!threshold 2": a count of at most four digits, nothing else.
bool read_threshold(std::string_view option, int *threshold)
{
    std::string_view count = trimmed(option);
    if (count.empty() || count.size() > 4 || count.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    *threshold = std::stoi(std::string(count));
    return true;
}

// Why the option line cannot be taken, or "".
std::string read_option(std::string_view option, size_t number, key_file_reading *r)
{
    const std::string line = "line " + std::to_string(number);
    const std::string_view threshold_name = std::string_view(release_key_threshold_option).substr(2);
    if (option == std::string_view(release_key_binding_line).substr(2)) {
        r->binding = true;
        return "";
    }
    if (!option.starts_with(threshold_name) ||
        (option.size() > threshold_name.size() && option[threshold_name.size()] != ' ' &&
         option[threshold_name.size()] != '\t'))
        return line + " is an unknown option";
    if (r->threshold_line)
        return line + " sets the threshold again";
    int threshold;
    if (!read_threshold(option.substr(threshold_name.size()), &threshold))
        return line + " is no threshold like \"#!threshold 2\"";
    if (threshold == 0)
        return line + " asks for 0 keys";
    r->threshold = threshold;
    r->threshold_line = number;
    return "";
}

// The key whose secret is the negation of raw's: only the top bit, x's
// sign, differs, and whoever holds one secret holds the other.
std::string negated(std::string raw)
{
    raw[31] = static_cast<char>(raw[31] ^ 0x80);
    return raw;
}

// Why the keys cannot be used as the file asks, or "". A key written twice
// counts once; where keys are counted towards a threshold, a key written
// twice is a mistake in the file, most likely one key meant to be two, and
// a key beside its negation would let one secret count twice.
std::string judge_keys(key_file_reading *r)
{
    std::vector<std::string> keys;
    std::vector<std::string> raw;
    for (size_t i = 0; i < r->keys.size(); ++i) {
        size_t seen = std::find(raw.begin(), raw.end(), r->raw[i]) - raw.begin();
        const size_t opposite = std::find(raw.begin(), raw.end(), negated(r->raw[i])) - raw.begin();
        if (r->threshold_line && seen == raw.size() && opposite != raw.size())
            return "line " + std::to_string(r->key_lines[i]) + " lists the key of line " +
                   std::to_string(r->key_lines[opposite]) + " negated, which the same secret signs as";
        if (seen == raw.size()) {
            keys.push_back(r->keys[i]);
            raw.push_back(r->raw[i]);
        } else if (r->threshold_line) {
            return "line " + std::to_string(r->key_lines[i]) + " lists the key of line " +
                   std::to_string(r->key_lines[seen]) + " again";
        }
    }
    if (keys.empty())
        return "it lists no key";
    if (r->threshold > static_cast<int>(keys.size()))
        return "it asks for " + std::to_string(r->threshold) + " keys and lists " + std::to_string(keys.size());
    r->keys = std::move(keys);
    return "";
}

}  // namespace

bool parse_release_keys(std::string_view text, std::vector<std::string> *keys, std::string *why,
                        bool *binding_required, int *threshold)
{
    key_file_reading r;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // An option this updater does not know could be one that keeps
        // documents out: a key file that asks for it is not read past.
        if (line.starts_with("#!")) {
            if (std::string fault = read_option(trimmed(line.substr(2)), number, &r); !fault.empty()) {
                *why = fault;
                return false;
            }
            continue;
        }
        if (line.empty() || line.front() == '#')
            continue;
        std::string raw;
        if (!decode_base64(line, &raw) || raw.size() != 32) {
            *why = "line " + std::to_string(number) + " is not an Ed25519 public key";
            return false;
        }
        // Verification would take it, and count a signature that no secret,
        // or the secret of another listed key, made.
        if (!is_prime_order_key(raw)) {
            *why = "line " + std::to_string(number) + " is a weak Ed25519 public key, which others could sign as";
            return false;
        }
        r.keys.emplace_back(line);
        r.raw.push_back(std::move(raw));
        r.key_lines.push_back(number);
    }
    if (std::string fault = judge_keys(&r); !fault.empty()) {
        *why = fault;
        return false;
    }
    if (!threshold && r.threshold > 1) {
        *why = "line " + std::to_string(r.threshold_line) + " asks for a threshold this reader does not count";
        return false;
    }
    *keys = std::move(r.keys);
    if (binding_required)
        *binding_required = r.binding;
    if (threshold)
        *threshold = std::max(r.threshold, 1);
    return true;
}

int count_signing_keys(const std::vector<std::string> &keys, const std::string &message,
                       const std::vector<const char *> &signatures)
{
    // Counted by their bytes: "one key" is the same 32 bytes, whatever the
    // text around them, however many signatures it made.
    std::vector<std::string> counted;
    for (const std::string &key : keys) {
        std::string raw;
        if (!decode_base64(key, &raw) || raw.size() != 32 ||
            std::find(counted.begin(), counted.end(), raw) != counted.end())
            continue;
        for (const char *signature : signatures) {
            if (signature && verify_release_signature(key, message, signature)) {
                counted.push_back(raw);
                break;
            }
        }
    }
    return static_cast<int>(counted.size());
}

std::vector<const char *> listed_signatures(const cJSON *member)
{
    std::vector<const char *> texts;
    if (!cJSON_IsArray(member))
        return texts;
    size_t taken = 0;
    for (const cJSON *item = member->child; item && taken < release_signature_limit; item = item->next, ++taken) {
        if (cJSON_IsString(item) && item->valuestring)
            texts.push_back(item->valuestring);
    }
    return texts;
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
        !parse_release_keys(text, &set.keys, &why, &set.binding_required, &set.threshold)) {
        set.keys.clear();
        set.binding_required = false;
        set.threshold = 1;
        set.refused = refuse("release key file refused", "release.pub at %s is refused: %s.\n",
                             path.c_str(), why.c_str());
    }
    return set;
}
