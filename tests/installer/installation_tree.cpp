/*
 * Builds an installation and release archives on disk, and turns directory trees into maps from
 * relative path to a line of text, so that a test compares a whole tree with one ==. snapshot()
 * and kept() read the disk; the functions that give expected trees derive them from an earlier
 * snapshot without touching it. Their literals must therefore match snapshot()'s wording to the
 * character, mode digits included. names_whole() and tree_difference() work on such maps alone, to
 * explain a mismatch.
 */
#include "installation_tree.h"

#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace fs = std::filesystem;

// The mode is set after creation because the umask would cut it down. Only dir itself gets it:
// parents made on the way keep what the umask leaves.
void make_dirs(const fs::path &dir)
{
    fs::create_directories(dir);
    fs::permissions(dir, static_cast<fs::perms>(0755));
}

void tar_package(const fs::path &package, const std::vector<File> &files)
{
    ScopedTempDir tree("package tree");
    for (const File &f : files) {
        // For a file at the top level the parent is the tree itself, so the archive's "." entry
        // becomes 0755 too.
        make_dirs((tree / f.path).parent_path());
        write_file(tree / f.path, f.content);
        fs::permissions(tree / f.path, static_cast<fs::perms>(f.mode));
    }
    RunResult r = run_program(
        {"/usr/bin/tar", "-czf", package.string(), "-C", tree.str(), "."});
    // A fatal assertion leaves only this function: the caller runs on with the failure recorded.
    ASSERT_EQ(0, r.status) << r.errors;
}

void lay_out_installation(const fs::path &dir)
{
    for (const fs::path &d : {dir, dir / "bin", dir / "share"})
        make_dirs(d);
    write_file(dir / "bin" / "tool", "old tool\n");
    fs::permissions(dir / "bin" / "tool", static_cast<fs::perms>(0755));
    write_file(dir / "tool.sh", "old launcher\n");
    write_file(dir / "share" / "notes.txt", "kept notes\n");
    write_file(dir / "upgrade.log", "kept log\n");
    write_file(dir / "config.ini", kConfig);
    fs::permissions(dir / "config.ini", static_cast<fs::perms>(0600));
}

namespace {

std::string mode_of(fs::file_status st)
{
    // Room for six octal digits and the terminator; permission bits need four, as in "0755".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.permissions()));
    return mode;
}

}  // namespace

// A device or FIFO is never opened: reading one could block or read a disk.
Tree snapshot(const fs::path &dir)
{
    Tree tree;
    for (auto e = fs::recursive_directory_iterator(dir); e != fs::recursive_directory_iterator(); ++e) {
        if (e.depth() == 0 && e->path().filename() == ".upgrade-previous") {
            // Without this, continue would skip the directory's own entry but still descend into
            // it.
            e.disable_recursion_pending();
            continue;
        }
        // The link's own status, not its target's: a link to a directory or to nothing is recorded
        // as a link.
        fs::file_status st = e->symlink_status();
        const std::string mode = mode_of(st);
        std::string &what = tree[e->path().lexically_relative(dir).string()];
        if (fs::is_symlink(st))
            what = "symlink to " + fs::read_symlink(e->path()).string();
        else if (fs::is_directory(st))
            what = "directory " + mode;
        else if (fs::is_regular_file(st))
            what = "file " + mode + ": " + read_file(e->path());
        else
            what = "special " + mode;
    }
    return tree;
}

Tree kept(const fs::path &dir)
{
    const fs::path previous = dir / ".upgrade-previous";
    // A dangling link still counts as existing here, and any link is reported as "not a directory"
    // rather than followed.
    const fs::file_status st = fs::symlink_status(previous);
    if (!fs::exists(st))
        return {};
    if (!fs::is_directory(st))
        return {{".", "not a directory"}};
    Tree tree = snapshot(previous);
    // The walk yields only what is below its root, so the directory's own mode is added by hand.
    tree["."] = "directory " + mode_of(st);
    return tree;
}

// Works on its own copy; entries not named here, such as share/notes.txt, carry over unchanged.
Tree with_release_201(Tree tree)
{
    tree["tool.sh"] = "file 0755: new launcher\n";
    tree["bin/tool"] = "file 0755: new tool\n";
    tree["bin/helper"] = "file 0755: new helper\n";
    tree["lib"] = "directory 0755";
    tree["lib/libtool.so"] = "file 0644: new library\n";
    tree["config.ini"] = "file 0600: " + kConfigAt201;
    return tree;
}

Tree kept_after_201(const Tree &before)
{
    // The installation before has no lib to keep, so an empty marker file stands for it.
    Tree tree = {{".", "directory 0755"}, {"release", "directory 0700"},
                 {"release/.upgrade-added.lib", "file 0644: "}, {"version", "file 0644: 1.0.0\n"}};
    for (const auto &[path, what] : before)
        if (path == "tool.sh" || path == "bin" || path.rfind("bin/", 0) == 0)
            tree["release/" + path] = what;
    return tree;
}

Tree kept_after_rollback(const Tree &after)
{
    Tree tree = {{".", "directory 0755"}, {"release", "directory 0700"}, {"version", "file 0644: 2.0.1\n"}};
    // With no slash, find() gives npos and substr() the whole path: "lib" and "lib/libtool.so"
    // both yield "lib", while "library" would not.
    for (const auto &[path, what] : after)
        if (path == "tool.sh" || path.substr(0, path.find('/')) == "bin" || path.substr(0, path.find('/')) == "lib")
            tree["release/" + path] = what;
    return tree;
}

namespace {

// The entries of tree at name and under it.
Tree entry(const Tree &tree, const std::string &name)
{
    Tree part;
    for (const auto &[path, what] : tree)
        if (path == name || path.rfind(name + "/", 0) == 0)
            part[path] = what;
    return part;
}

}  // namespace

testing::AssertionResult names_whole(const Tree &now, const Tree &before, const Tree &after)
{
    std::set<std::string> names;
    for (const Tree *tree : {&now, &before, &after})
        for (const auto &[path, what] : *tree)
            names.insert(path.substr(0, path.find('/')));
    for (const std::string &name : names) {
        if (name.rfind(".upgrade-", 0) == 0)
            continue;
        const Tree is = entry(now, name);
        // An absent name is an empty tree, so it passes where before or after lacks it too. A bin
        // holding the new tool but no helper equals neither side and fails.
        if (is != entry(before, name) && is != entry(after, name) &&
            !(is.empty() && !before.count(name)))
            return testing::AssertionFailure()
                   << name << " is neither a whole old entry nor a whole new one:"
                   << tree_difference(entry(before, name), is);
    }
    return testing::AssertionSuccess();
}

namespace {

// What an entry is, without a file's content.
std::string kind_of(const std::string &what)
{
    // Cuts at the first colon, which follows the mode: "file 0755: new tool" becomes "file 0755".
    // A link keeps its target, even one with a colon.
    return what.rfind("file ", 0) == 0 ? what.substr(0, what.find(':')) : what;
}

}  // namespace

std::string tree_difference(const Tree &want, const Tree &got)
{
    std::string text;
    auto w = want.begin(), g = got.begin();
    // Walks both maps in step, relying on their shared key order. With want {bin, lib} and got
    // {bin, tool.sh}, bin is compared, lib sorts first and is missing, then tool.sh is extra.
    // Equal trees give an empty string.
    while (w != want.end() || g != got.end()) {
        if (g == got.end() || (w != want.end() && w->first < g->first)) {
            text += "\n  missing " + w->first + " (" + kind_of(w->second) + ")";
            ++w;
        } else if (w == want.end() || g->first < w->first) {
            text += "\n  extra " + g->first + " (" + kind_of(g->second) + ")";
            ++g;
        } else {
            if (w->second != g->second)
                text += "\n  " + w->first + ": " +
                        (kind_of(w->second) == kind_of(g->second)
                             ? "another content"
                             : kind_of(g->second) + " instead of " + kind_of(w->second));
            ++w, ++g;
        }
    }
    return text;
}
