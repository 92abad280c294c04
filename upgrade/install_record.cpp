#include "upgrade/install_record.h"

#include "check/config_reader.h"
#include "common/console.h"
#include "common/fd_io.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "files/durable.h"
#include "files/own_file.h"
#include "upgrade/install_journal.h"

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char record_head[] = "upgrade install record 1";
// Far more than a record's few lines.
constexpr size_t record_limit = 8192;

struct install_record {
    std::string version;
    long long size = -1;
    std::string sha256;
    pid_t pid = 0;
    unsigned long long started = 0;
    std::string package;
};

// Beside the bases: the installation's own folder, whatever the working
// directory of the next start. "" when no base is kept.
std::string record_path()
{
    const std::string base = base_path_for("package");
    return base.empty() ? "" : directory_of(base.c_str()) + install_record_name;
}

// When process pid started, in clock ticks since boot (/proc's field 22),
// so that a process id used again later is not taken for the script; 0 when
// there is no such process, or it has ended and waits to be reaped.
unsigned long long process_start(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    if (text.compare(end + 2, 1, "Z") == 0 || text.compare(end + 2, 1, "X") == 0)
        return 0;
    // After the name come the state (field 3) and 18 more before the start.
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long started = 0;
    return fields >> started ? started : 0;
}

bool still_running(const install_record &r)
{
    return r.pid > 0 && r.started != 0 && process_start(r.pid) == r.started;
}

// The value of line `key VALUE`, or "" when line is another one.
std::string value_of(const std::string &line, const char *key)
{
    const std::string prefix = std::string(key) + " ";
    return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
}

bool read_count(const std::string &text, long long *count)
{
    std::string_view rest(text);
    uint64_t value;
    if (!read_number(rest, &value) || !rest.empty() || value > static_cast<uint64_t>(LLONG_MAX))
        return false;
    *count = static_cast<long long>(value);
    return true;
}

// The record's lines, in their order, or false when they are not a record
// of ours.
bool parse_record(const std::string &text, install_record *r)
{
    std::istringstream in(text);
    std::string head, version, size, sha256, pid, package;
    if (!std::getline(in, head) || head != record_head || !std::getline(in, version) ||
        !std::getline(in, size) || !std::getline(in, sha256) || !std::getline(in, pid) ||
        !std::getline(in, package) || in.peek() != EOF)
        return false;
    r->version = value_of(version, "version");
    r->sha256 = value_of(sha256, "sha256");
    r->package = value_of(package, "package");
    const std::string process = value_of(pid, "pid");
    const size_t space = process.find(' ');
    long long id = 0, started = 0;
    if (r->version.empty() || !read_count(value_of(size, "size"), &r->size) || !is_sha256_hex(r->sha256) ||
        !r->package.starts_with('/') || space == std::string::npos ||
        !read_count(process.substr(0, space), &id) || !read_count(process.substr(space + 1), &started))
        return false;
    r->pid = static_cast<pid_t>(id);
    r->started = static_cast<unsigned long long>(started);
    return true;
}

bool read_record(const std::string &path, install_record *r)
{
    struct stat st;
    fd_owner fd = open_own_file(path.c_str(), O_RDONLY, &st);
    if (!fd.is_open() || st.st_size > static_cast<off_t>(record_limit))
        return false;
    std::string text(record_limit, '\0');
    const ssize_t n = read_up_to(fd.get(), text.data(), text.size());
    if (n < 0)
        return false;
    text.resize(static_cast<size_t>(n));
    return parse_record(text, r);
}

// The version config.ini names now, without its line end.
std::string installed_version(const char *config_path)
{
    char version[16] = "";
    parse_version_from_config("qmx_version", config_path, version, 1);
    std::string text(version);
    text.erase(text.find_last_not_of("\r\n") + 1);
    return text;
}

// Whether the file at path is the package the record names: a regular
// file of the user's, of its size and SHA-256.
bool is_recorded_package(const install_record &r)
{
    struct stat st;
    fd_owner fd = open_own_file(r.package.c_str(), O_RDONLY, &st);
    std::string sha256;
    long long size = -1;
    return fd.is_open() && st.st_size == r.size && sha256_of_descriptor(fd.get(), &sha256, &size) &&
           size == r.size && sha256 == r.sha256;
}

}  // namespace

bool record_install(const char *name, const char *version, pid_t script)
{
    const std::string path = record_path();
    char cwd[PATH_MAX];
    if (path.empty() || !getcwd(cwd, sizeof cwd))
        return false;
    install_record r{version, -1, "", script, process_start(script), std::string(cwd) + "/" + name};
    std::string text;
    // The download was checked against the document's hash, when it had one.
    if (expected_package.sha256[0] && expected_package.size >= 0) {
        r.sha256 = expected_package.sha256;
        r.size = expected_package.size;
    }
    if (r.package.find('\n') == std::string::npos &&
        (!r.sha256.empty() || sha256_of_file(r.package, &r.sha256, &r.size)))
        text = std::string(record_head) + "\nversion " + r.version + "\nsize " + std::to_string(r.size) +
               "\nsha256 " + r.sha256 + "\npid " + std::to_string(r.pid) + " " + std::to_string(r.started) +
               "\npackage " + r.package + "\n";
    struct stat st;
    fd_owner fd = text.empty() ? fd_owner() : open_own_file(path.c_str(), O_WRONLY | O_CREAT, &st);
    if (!write_all(fd.get(), text.data(), text.size()) || !sync_file(fd.get()) || !fd.close() ||
        !sync_directory_of(path.c_str())) {
        unlink(path.c_str());
        console_printf("cannot record the install in %s: a next start would not keep its package as the base.\n",
                       path.c_str());
        return false;
    }
    return true;
}

void forget_install()
{
    const std::string path = record_path();
    if (!path.empty())
        unlink(path.c_str());
}

void settle_unwatched_install(const char *config_path, const char *exe_dir)
{
    const std::string path = record_path();
    install_record r;
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0)
        return;
    if (!read_record(path, &r)) {
        unlink(path.c_str());
        return;
    }
    // Still at work, or cut off and not yet settled: a later start decides.
    const std::string journal = std::string(exe_dir) + "/" + install_journal_name;
    if (still_running(r) || lstat(journal.c_str(), &st) == 0)
        return;
    // Not installed: the package stays, as after a failed install. A file
    // not proven the installed package is neither kept nor removed: it may
    // be the user's by now.
    if (installed_version(config_path) == r.version) {
        if (!is_recorded_package(r)) {
            console_printf("version %s was installed while no updater watched, but %s is no longer its "
                           "package: no base is kept.\n", r.version.c_str(), r.package.c_str());
        } else if (keep_base(r.package.c_str())) {
            keep_base_index(r.package.c_str(), nullptr, [] { return true; });
            console_printf("version %s was installed while no updater watched: %s is kept as the base of "
                           "the next upgrade.\n", r.version.c_str(), r.package.c_str());
        }
    }
    unlink(path.c_str());
}
