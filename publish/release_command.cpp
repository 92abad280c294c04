#include "publish/release_command.h"

#include "check/expiry.h"
#include "check/withdrawn.h"
#include "common/upgrade_globals.h"
#include "common/fd_io.h"
#include "publish/command_line.h"
#include "publish/content_publish.h"
#include "publish/fine_publish.h"
#include "publish/output_files.h"
#include "publish/package_version.h"
#include "publish/release_checks.h"
#include "publish/release_tool.h"

#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char release_arguments[] =
    "(--document-url DOCUMENT_URL | --any-url) [--expires WHEN | --no-expiry] [--force] "
    "[--rollout SHARE] [--notes NOTES_URL] [--description LANG=TEXT]... [--withdraw VERSION]... PACKAGE VERSION URL DESCRIPTION PRIVATE_KEY_FILE [DOCUMENT]";

const char release_help[] =
    "Hashes PACKAGE, signs the release with PRIVATE_KEY_FILE and writes the version\n"
    "document to DOCUMENT, or to standard output, and beside PACKAGE its chunk\n"
    "index PACKAGE.index, fine index PACKAGE.fine and compact index PACKAGE.cindex\n"
    "with its sections PACKAGE.csections (named in the document as URL with .index,\n"
    ".fine, .cindex and .csections added to its path), all whole or not at all.\n"
    "Upload PACKAGE, PACKAGE.index, PACKAGE.fine, PACKAGE.cindex and\n"
    "PACKAGE.csections to URL's folder, and DOCUMENT last;\n"
    "release lists them on standard error. A VERSION file at the top of a tar\n"
    "PACKAGE must hold VERSION as its first line. The document is bound to one URL,\n"
    "or explicitly to none, and expires in 30 days unless told otherwise.\n"
    "\n"
    "  --document-url URL   binds the document to the URL it is published at, as\n"
    "                       host tools start the updater with it: an updater\n"
    "                       started with another URL (another channel's) refuses it\n"
    "  --any-url            binds it to no URL: any URL may serve it, and\n"
    "                       installations whose release.pub asks for a bound\n"
    "                       document (keygen's does) refuse it\n"
    "  --expires WHEN       the document expires WHEN: a number of days (30d) or\n"
    "                       hours (12h) from now, or a UTC time like\n"
    "                       2027-01-31T00:00:00Z; without it, 30 days from now, so\n"
    "                       that a replayed document holds nobody back for longer:\n"
    "                       publish it again before then\n"
    "  --no-expiry          the document never expires\n"
    "  --force              publish a VERSION that does not sort after the version\n"
    "                       in DOCUMENT, or reads as older than it, over a DOCUMENT\n"
    "                       that cannot be read, or with a PACKAGE whose VERSION\n"
    "                       file says another version; each check it overrides is\n"
    "                       named on standard error\n"
    "  --rollout SHARE      offer the release to that share of installations only,\n"
    "                       a whole percentage (25%); publish the same release\n"
    "                       again with a larger share to widen it\n"
    "  --notes NOTES_URL    an https link to the release's full notes, which the\n"
    "                       window shows under the description\n"
    "  --description LANG=TEXT\n"
    "                       DESCRIPTION in the language LANG (de, pt_BR, pt-BR),\n"
    "                       which the window shows instead to users who read it;\n"
    "                       given once for each language\n"
    "  --withdraw VERSION   calls an earlier release bad: installations at VERSION\n"
    "                       are told so and offered this release, or the\n"
    "                       installation they kept from before it; given once for\n"
    "                       each version, and again at each later release\n"
    "  -h, --help           print this help\n";

namespace {

// The options release takes; ids past any character getopt_long returns.
enum release_option_id {
    expires_id = 0x100, document_url_id, force_id, rollout_id, notes_id, no_expiry_id, any_url_id,
    description_id, withdraw_id
};

const std::vector<option> release_options = {
    {"expires", required_argument, nullptr, expires_id},
    {"no-expiry", no_argument, nullptr, no_expiry_id},
    {"document-url", required_argument, nullptr, document_url_id},
    {"any-url", no_argument, nullptr, any_url_id},
    {"force", no_argument, nullptr, force_id},
    {"rollout", required_argument, nullptr, rollout_id},
    {"notes", required_argument, nullptr, notes_id},
    {"description", required_argument, nullptr, description_id},
    {"withdraw", required_argument, nullptr, withdraw_id},
};

// A document lives this long unless the publisher says otherwise: long
// enough for a monthly republication, short enough that a mirror replaying
// it holds users back for a month at most.
constexpr char default_expiry[] = "30d";

struct release_call {
    std::string expires, document_url;
    bool force = false, no_expiry = false, any_url = false;
    bool expiry_chosen = false;  // default_expiry, the call naming none
    release_extras extras;
    std::vector<std::string> withdrawn;  // --withdraw, in the order given
};

// Takes one --withdraw VERSION: a version the updater could hold, once.
// False after a line naming it.
bool take_withdrawn(const char *version, std::vector<std::string> *withdrawn)
{
    const std::string text = version;
    if (text.empty() || text.size() >= sizeof(upgrade_info::current_version) ||
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        say_error("--withdraw %s: not a version of 1 to %zu printable bytes.\n", text.c_str(),
                  sizeof(upgrade_info::current_version) - 1);
        return false;
    }
    if (std::find(withdrawn->begin(), withdrawn->end(), text) != withdrawn->end()) {
        say_error("--withdraw %s is given twice.\n", text.c_str());
        return false;
    }
    if (withdrawn->size() == withdrawn_version_limit) {
        say_error("--withdraw is given more than %zu times.\n", withdrawn_version_limit);
        return false;
    }
    withdrawn->push_back(text);
    return true;
}

// The withdrawn versions as the document's member, signed by name. The
// release published may be among them: a bad release with no fix yet is
// published again withdrawn, so that no updater offers it. False when
// memory ran out.
bool add_withdrawn(const release_call &call, release_request *request)
{
    if (call.withdrawn.empty())
        return true;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> list(cJSON_CreateArray(), cJSON_Delete);
    for (const std::string &version : call.withdrawn) {
        if (!list || !cJSON_AddItemToArray(list.get(), cJSON_CreateString(version.c_str())))
            return false;
    }
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(list.get()), cJSON_free);
    if (!text)
        return false;
    request->members.push_back({"withdrawn", text.get()});
    return true;
}

// Takes one option into call; false after a line naming it and why.
bool take_option(int id, const char *value, release_call *call)
{
    switch (id) {
    case force_id:
        call->force = true;
        return true;
    case no_expiry_id:
        call->no_expiry = true;
        return true;
    case any_url_id:
        call->any_url = true;
        return true;
    case description_id:
        return take_description(value, &call->extras);
    case withdraw_id:
        return take_withdrawn(value, &call->withdrawn);
    }
    if (id == rollout_id || id == notes_id) {
        // Checked with the other fields, so that the line names the rule.
        std::string &field = id == rollout_id ? call->extras.rollout : call->extras.notes;
        if (!field.empty()) {
            say_error("--%s is given twice.\n", id == rollout_id ? "rollout" : "notes");
            return false;
        }
        field = value;
        if (field.empty())
            say_error("--%s needs a value.\n", id == rollout_id ? "rollout" : "notes");
        return !field.empty();
    }
    const char *name = id == expires_id ? "--expires" : "--document-url";
    std::string &field = id == expires_id ? call->expires : call->document_url;
    if (!field.empty()) {
        say_error("%s is given twice.\n", name);
        return false;
    }
    if (id == document_url_id) {
        field = value;
        if (field.empty())
            say_error("--document-url needs the URL the document is published at.\n");
        return !field.empty();
    }
    field = expiry_from_option(value, time(nullptr));
    if (field.empty())
        say_error("--expires %s: not a number of days (30d), of hours (12h) or a UTC time like "
                  "2027-01-31T00:00:00Z.\n", value);
    return !field.empty();
}

// Every document is bound and expires unless the call says otherwise in so
// many words. False after a line: a wrong call.
bool choose_binding_and_expiry(release_call *call)
{
    if (call->any_url == !call->document_url.empty()) {
        say_error(call->any_url ? "--any-url and --document-url exclude each other.\n"
                                : "release needs --document-url, the URL the document is published at, "
                                  "or --any-url.\n");
        return false;
    }
    if (call->no_expiry && !call->expires.empty()) {
        say_error("--no-expiry and --expires exclude each other.\n");
        return false;
    }
    if (call->no_expiry || !call->expires.empty())
        return true;
    call->expires = expiry_from_option(default_expiry, time(nullptr));
    call->expiry_chosen = true;
    return true;
}

// A check that --force overrides: its fault refused, with what lets it
// through, or under --force named, so that nobody overrides more than they
// meant to. False when refused.
bool hold_unless_forced(const std::string &fault, const char *let_through, bool force)
{
    if (fault.empty())
        return true;
    if (force)
        say_error("overriding, as --force asks: %s.\n", fault.c_str());
    else
        say_error("%s; give --force to %s anyway.\n", fault.c_str(), let_through);
    return force;
}

// Refuses a version that the document it replaces makes a trap for users.
bool follows_previous(const std::string &document, const std::string &version,
                      const std::string &package_sha256, bool force)
{
    std::string previous, previous_sha256, why;
    switch (version_of_document(document, &previous, &why, &previous_sha256)) {
    case previous_document::none:
        return true;
    case previous_document::unusable:
        return hold_unless_forced("cannot tell the version " + document + " holds (" + why + ")", "replace it",
                                  force);
    case previous_document::found:
        break;
    }
    // The same release published again (a wider rollout, a later expiry)
    // offers nothing new to anybody who has it.
    if (previous == version && previous_sha256 == package_sha256)
        return true;
    return hold_unless_forced(version_order_fault(previous, version, document), "publish it", force);
}

// Where a file of the release goes: its URL, or where host tools fetch the
// document for one bound to none.
void say_upload(const std::string &file, const std::string &url)
{
    fprintf(stderr, "  %s to %s\n", file.c_str(), url.empty() ? "where host tools fetch the document" : url.c_str());
}

// The files to upload, on standard error, where they never mix with a
// document written to standard output; the document last, so that no
// updater is offered a package that is not there yet.
void list_uploads(const release_request &request, const std::string &document, bool content)
{
    fprintf(stderr, "upload, the document last:\n");
    say_upload(request.package_path, request.url);
    if (content) {
        say_upload(request.package_path + content_suffix, sibling_url_of(request.url, content_suffix));
        say_upload(request.package_path + content_index_suffix, sibling_url_of(request.url, content_index_suffix));
    }
    say_upload(request.package_path + ".index", index_url_of(request.url));
    say_upload(request.package_path + fine_suffix, sibling_url_of(request.url, fine_suffix));
    if (compact_urls_fit(request.url)) {
        say_upload(request.package_path + compact_suffix, sibling_url_of(request.url, compact_suffix));
        say_upload(request.package_path + compact_sections_suffix,
                   sibling_url_of(request.url, compact_sections_suffix));
    }
    say_upload(document.empty() ? "the document (on standard output)" : document, request.document_url);
}

// Writes the index beside the package, the content's files staged in
// *content, and the document, all or nothing.
int write_release(const release_files &files, const std::string &package, const std::string &document,
                  std::vector<staged_file> *content)
{
    std::vector<staged_file> staged;
    staged.reserve(3 + content->size());
    for (staged_file &file : *content)
        staged.push_back(std::move(file));
    if (!stage_package_files(package, files, &staged) ||
        (!document.empty() && !stage_file(document, files.document, 0644, &staged.emplace_back())) ||
        !commit_files(staged))
        return exit_failed;
    if (document.empty() && (fputs(files.document.c_str(), stdout) == EOF || fflush(stdout) != 0)) {
        say_error("cannot write the document to standard output: %s.\n", strerror(errno));
        return exit_failed;
    }
    return exit_done;
}

}  // namespace

// Returns an absolute time unchanged, turns a span into a time counted from now, and gives "" for
// anything else. The absolute form is tried first.
std::string expiry_from_option(const std::string &text, time_t now)
{
    time_t when;
    if (parse_expiry(text, &when))
        return text;
    char unit = text.empty() ? '\0' : text.back();
    std::string count = text.substr(0, text.empty() ? 0 : text.size() - 1);
    // The order matters: stol runs only on one to six digits, so it can neither throw nor
    // overflow. "0d" is refused, as it would expire at once.
    if ((unit != 'd' && unit != 'h') || count.empty() || count.size() > 6 ||
        count.find_first_not_of("0123456789") != std::string::npos || std::stol(count) == 0)
        return "";
    // "30d" adds 30 * 86400 = 2592000 seconds to now, and "12h" adds 12 * 3600 = 43200.
    return format_expiry(now + std::stol(count) * (unit == 'd' ? 86400 : 3600));
}

// Reads a regular file of at most 1 MiB into text. On false, why holds the reason without the
// path, which callers put into their own message; open_flags lets a caller tighten the open, as
// version_of_document does with O_NOFOLLOW.
bool read_small_file(const std::string &path, std::string *text, std::string *why, int open_flags)
{
    // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO. The type is then
    // checked on the open descriptor, so the file checked is the file read.
    fd_owner fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | open_flags));
    struct stat st;
    if (!fd.is_open() || fstat(fd.get(), &st) != 0) {
        *why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
        return false;
    }
    // Keys and documents are small: anything larger is neither.
    constexpr off_t largest = 1 << 20;
    if (st.st_size > largest) {
        *why = "larger than 1 MiB";
        return false;
    }
    text->assign(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = read_up_to(fd.get(), text->data(), text->size(), 0);
    if (n < 0) {
        *why = strerror(errno);
        return false;
    }
    // The file may have shrunk since fstat; without this, text would end in zero bytes that were
    // never in it.
    text->resize(static_cast<size_t>(n));
    return true;
}

// Reads the version, and the package hash if asked for, out of the document at path. why is set
// only for unusable, and version only for found.
previous_document version_of_document(const std::string &path, std::string *version, std::string *why,
                                      std::string *package_sha256)
{
    struct stat st;
    // lstat rather than stat, so that a dangling link counts as present and is then refused by
    // O_NOFOLLOW. Errors other than ENOENT fall through, and the read reports them.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return previous_document::none;
    std::string text;
    if (!read_small_file(path, &text, why, O_NOFOLLOW))
        return previous_document::unusable;
    // Text that does not parse leaves json null; cJSON's lookups pass null through, so it ends in
    // the same refusal as a missing member. The strings found belong to json and are copied before
    // it is freed.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(text.c_str()), cJSON_Delete);
    // The member the updater reads, found as it finds it.
    const char *value = cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "lastest-version"));
    if (!value) {
        *why = "not a version document";
        return previous_document::unusable;
    }
    *version = value;
    // A document without a hash gives "", which cannot match a real one, so follows_previous does
    // not take it for the same release.
    if (package_sha256) {
        const char *sha256 = cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "sha256"));
        *package_sha256 = sha256 ? sha256 : "";
    }
    return previous_document::found;
}

int release_command(int argc, char **argv)
{
    release_call call;
    parsed_call parsed;
    if (!parse_call(argc, argv, release_options,
                    [&](int id, const char *value) { return take_option(id, value, &call); }, &parsed))
        return exit_wrong_call;
    if (parsed.help)
        return exit_help;
    const std::vector<std::string> &args = parsed.operands;
    if (args.size() != 5 && args.size() != 6) {
        say_error("release takes 5 or 6 operands, not %zu.\n", args.size());
        return exit_wrong_call;
    }
    if (!choose_binding_and_expiry(&call))
        return exit_wrong_call;
    release_request request{args[0], args[1], args[2], args[3], "", call.expires, call.document_url,
                            call.extras};
    if (!add_withdrawn(call, &request))
        return exit_failed;
    std::string why;
    if (!read_small_file(args[4], &request.private_pem, &why)) {
        say_error("cannot read %s: %s.\n", args[4].c_str(), why.c_str());
        return exit_failed;
    }
    release_files files;
    if (!prepare_release(request, &files))
        return exit_failed;
    if (!hold_unless_forced(package_version_fault(read_package_version(request.package_path), request.version,
                                                  request.package_path),
                            "publish it", call.force))
        return exit_failed;
    const std::string document = args.size() == 6 ? args[5] : "";
    if (!document.empty() &&
        (!may_replace(document) || !follows_previous(document, request.version, files.package_sha256, call.force)))
        return exit_failed;
    // Only a release that passed every check is worth decompressing and
    // compressing again; the document is then signed anew with its content.
    content_release content;
    if (!prepare_content(request.package_path, request.url, &content))
        return exit_failed;
    if (content.member) {
        request.members.push_back(*content.member);
        if (!prepare_release(request, &files))
            return exit_failed;
    }
    int status = write_release(files, request.package_path, document, &content.staged);
    // Told, since a publisher used to documents that never expire would
    // otherwise learn of it from users' windows a month later.
    if (status == exit_done && call.expiry_chosen)
        say_error("the document expires on %s (in %s): publish it again before then, or give "
                  "--expires or --no-expiry.\n", call.expires.c_str(), default_expiry);
    if (status == exit_done)
        list_uploads(request, document, content.member.has_value());
    return status;
}
