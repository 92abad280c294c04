#include "publish/outside_links.h"

#include <deque>
#include <map>
#include <string_view>

namespace {

// As many links as the kernel follows in one path (MAXSYMLINKS); past
// them a path leads nowhere at all (ELOOP), so not outside either.
constexpr int most_links_followed = 40;

using link_table = std::map<std::string, std::string, std::less<>>;

link_table links_of(const std::vector<tar_member> &members)
{
    link_table links;
    for (const tar_member &m : members)
        if (m.kind == tar_kind::symlink)
            links.emplace(m.name, m.link_target);
    return links;
}

// The "/"-separated parts of path, empty ones and "." left out.
std::deque<std::string> parts_of(std::string_view path)
{
    std::deque<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = slash + 1;
    }
    return parts;
}

std::string joined(const std::deque<std::string> &parts)
{
    std::string path;
    for (const std::string &part : parts)
        path += (path.empty() ? "" : "/") + part;
    return path;
}

// Walks target from the folder `at` as path resolution does: "x/../.."
// from the root is outside even though "x/.." alone is not, and "a/.."
// where a is a link to "sub/deep" is "sub", not the root.
bool leads_outside(const link_table &links, std::deque<std::string> at, std::string_view target)
{
    if (target.starts_with('/'))
        return true;
    std::deque<std::string> rest = parts_of(target);
    for (int followed = 0; !rest.empty();) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == "..") {
            if (at.empty())
                return true;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        auto link = links.find(joined(at));
        if (link == links.end())
            continue;
        if (++followed > most_links_followed)
            return false;
        if (link->second.starts_with('/'))
            return true;
        at.pop_back();
        std::deque<std::string> inner = parts_of(link->second);
        rest.insert(rest.begin(), inner.begin(), inner.end());
    }
    return false;
}

bool leads_outside(const link_table &links, const std::string &name, const std::string &target)
{
    std::deque<std::string> folder = parts_of(name);
    if (!folder.empty())
        folder.pop_back();
    return leads_outside(links, folder, target);
}

}  // namespace

std::string outside_link_refusal(const std::vector<tar_member> &members, const std::string &shown_root)
{
    const link_table links = links_of(members);
    for (const tar_member &m : members)
        if (m.kind == tar_kind::symlink && leads_outside(links, m.name, m.link_target))
            return "the link " + printable_name(shown_root + "/" + m.name) + " -> " +
                   printable_name(m.link_target) + " points outside " + printable_name(shown_root) +
                   ": not packed (--allow-outside-links packs it).";
    return "";
}
