#include "check/rollout.h"

#include "common/console.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

bool parse_rollout_share(std::string_view text, int *percent)
{
    if (!text.ends_with('%'))
        return false;
    text.remove_suffix(1);
    uint64_t value;
    // "007%" would read as 7, but a publisher who wrote it meant something
    // else; one spelling per share keeps the signed text unambiguous too.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0') ||
        !read_number(text, &value) || !text.empty() || value > 100)
        return false;
    *percent = static_cast<int>(value);
    return true;
}

bool notes_link_allowed(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    if (url.size() > notes_link_limit || !url.starts_with(scheme) || url.size() == scheme.size() ||
        url[scheme.size()] == '/')
        return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f)
            return false;
    }
    return true;
}

int rollout_bucket_of(std::string_view machine_id, std::string_view install_dir)
{
    // A line feed parts the two: no directory name can begin with one that
    // another machine's id ends in.
    std::string key(machine_id);
    key.append("\n").append(install_dir);
    const std::string digest = sha256_hex(key);
    // The first 8 bytes; the remainder's bias over 2^64 is far below a
    // bucket.
    const unsigned long long value = std::stoull(digest.substr(0, 16), nullptr, 16);
    return static_cast<int>(value % rollout_buckets);
}

std::optional<std::string> read_machine_id()
{
    for (const std::string &path : settings.machine_id_paths) {
        std::string bytes;
        if (read_regular_file(path.c_str(), 4096, &bytes) != 0)
            continue;
        const size_t end = bytes.find_first_of("\r\n");
        bytes.resize(end == std::string::npos ? bytes.size() : end);
        if (!bytes.empty())
            return bytes;
    }
    return std::nullopt;
}

namespace {

std::string machine_id_places()
{
    std::string places;
    for (const std::string &path : settings.machine_id_paths)
        places.append(places.empty() ? "" : " or ").append(path);
    return places.empty() ? "nowhere" : places;
}

}  // namespace

bool rollout_offers_here(int percent, const char *install_dir, const char *version)
{
    if (percent >= 100)
        return true;
    bool offered = false;
    if (percent > 0) {
        std::optional<std::string> id = read_machine_id();
        if (!id) {
            // Held back for ever would be worse: such a machine could never
            // be told apart from the others, and would never upgrade.
            console_printf("no machine id in %s: this installation counts as inside the "
                           "rollout.\n", machine_id_places().c_str());
            return true;
        }
        // The same installation reached by another path (a link, "."), is
        // the same installation.
        std::unique_ptr<char, decltype(&free)> real(realpath(install_dir, nullptr), free);
        offered = rollout_bucket_of(*id, real ? real.get() : install_dir) <
                  percent * (rollout_buckets / 100);
    }
    if (!offered)
        console_printf("version %s is rolled out to %d%% of installations; this one is not "
                       "among them yet.\n", version, percent);
    return offered;
}
