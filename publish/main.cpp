// upgrade-publish: what a release publisher needs. Its output is static
// files that any HTTP server or CDN can serve.
#include "check/expiry.h"
#include "common/fd_io.h"
#include "common/settings.h"
#include "publish/release_tool.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a call that does not fit its sub-command returns; main then prints
// that sub-command's usage on standard error.
constexpr int wrong_call = -2;

// Printed as an argument of %s, not as the format itself, so the percent sign in 25% needs no
// doubling.
const char overview[] =
    "  keygen      makes an Ed25519 key pair: PRIVATE_KEY_FILE (mode 0600) and\n"
    "              PRIVATE_KEY_FILE.pub; prints the public key, which goes into\n"
    "              the host tool's installation as release.pub\n"
    "  public-key  prints the public key of PRIVATE_KEY_FILE, a line for\n"
    "              release.pub\n"
    "  release     writes the signed version document of PACKAGE to DOCUMENT, or\n"
    "              to standard output; WHEN is a number of days (30d) or hours\n"
    "              (12h) from now, or a UTC time like 2027-01-31T00:00:00Z;\n"
    "              DOCUMENT_URL binds the document to the URL it is published at;\n"
    "              SHARE (25%) offers the release to that share of installations\n"
    "              only; NOTES_URL is an https link to the full release notes\n"
    "  verify      fetches a published document and its package as the updater\n"
    "              does and reports signature, size and hash; exit status 0 when\n"
    "              all hold\n";

// An empty file gives true with an empty text: finding nothing to copy sets the fail flag of
// `out`, not of `in`, whose state is returned.
bool read_text(const char *path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return static_cast<bool>(in);
}

// Writes a new file with the given mode; never replaces one.
bool write_new_file(const std::string &path, const std::string &text, mode_t mode)
{
    fd_owner fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
    bool ok = write_all(fd.get(), text.data(), text.size());
    // close stands first so that it runs even after a failed write; its own failure counts too,
    // since a write error may show only then.
    return fd.close() && ok;
}

int keygen(const char *path)
{
    std::string private_pem, public_b64;
    if (!generate_release_keys(&private_pem, &public_b64)) {
        fprintf(stderr, "upgrade-publish: cannot make a key pair.\n");
        return 1;
    }
    const std::string pub = std::string(path) + ".pub";
    // The public name is tested before the private file is written, so that an existing .pub file
    // leaves no new private key behind. The private name needs no such test, as write_new_file
    // refuses one that exists.
    if (access(pub.c_str(), F_OK) == 0 || !write_new_file(path, private_pem, 0600)) {
        fprintf(stderr, "upgrade-publish: cannot create %s and %s (they must not exist yet).\n",
                path, pub.c_str());
        return 1;
    }
    if (!write_new_file(pub, public_b64 + "\n", 0644)) {
        // The private file is taken back when its public half cannot be written. This also lets
        // the same call be repeated, as O_EXCL would refuse a leftover.
        unlink(path);
        fprintf(stderr, "upgrade-publish: cannot create %s.\n", pub.c_str());
        return 1;
    }
    // Only the key goes to standard output, so that it can be redirected into a file; the advice
    // goes to standard error.
    printf("%s\n", public_b64.c_str());
    fprintf(stderr, "private key: %s (keep it off the server and out of any repository)\n"
                    "public key:  %s.pub; copy it into the host tool's installation directory "
                    "as release.pub, beside config.ini, and ship it with the host tool\n",
            path, path);
    return 0;
}

int public_key_command(char **args, int count)
{
    if (count != 1)
        return wrong_call;
    std::string private_pem;
    // An unreadable file and a text that yields no key both end as an empty string and share one
    // message.
    std::string public_b64 = read_text(args[0], &private_pem) ? public_key_of(private_pem) : "";
    if (public_b64.empty()) {
        fprintf(stderr, "upgrade-publish: %s is not a readable Ed25519 private key in PEM form.\n",
                args[0]);
        return 1;
    }
    printf("%s\n", public_b64.c_str());
    return 0;
}

// "30d", "12h" or a UTC time, as the document's "expires" text; "" when
// the text is none of these.
std::string expiry_from_option(const std::string &text, time_t now)
{
    time_t when;
    if (parse_expiry(text, &when))
        return text;
    char unit = text.empty() ? '\0' : text.back();
    std::string count = text.substr(0, text.empty() ? 0 : text.size() - 1);
    // The tests run from left to right, so std::stol sees only one to six digits and cannot throw.
    // A sign or a blank fails the digit test, and a count of zero is refused last.
    if ((unit != 'd' && unit != 'h') || count.empty() || count.size() > 6 ||
        count.find_first_not_of("0123456789") != std::string::npos || std::stol(count) == 0)
        return "";
    // 30d adds 30 * 86400 = 2592000 seconds to now, 12h adds 12 * 3600 = 43200.
    return format_expiry(now + std::stol(count) * (unit == 'd' ? 86400 : 3600));
}

// args and count move on by two for each option and its value, so after the loop they describe the
// operands alone. With --expires 30d and five operands, count goes from 7 to 5 and args[0] is
// PACKAGE.
int release(char **args, int count)
{
    std::string expires, document_url;
    release_extra_options extras;
    // Each option at most once, in any order, before the operands.
    for (; count > 0; args += 2, count -= 2) {
        // Points at the string the option fills; null marks the first argument that is no known
        // option, which ends the loop.
        std::string *value = strcmp(args[0], "--expires") == 0        ? &expires
                             : strcmp(args[0], "--document-url") == 0 ? &document_url
                             : strcmp(args[0], "--rollout") == 0      ? &extras.rollout
                             : strcmp(args[0], "--notes") == 0        ? &extras.notes
                                                                        : nullptr;
        if (!value)
            break;
        // A string that is not empty means the option was given before. This works because an
        // empty value is refused below. count is tested before args[1] is read.
        if (count < 2 || !value->empty())
            return wrong_call;
        *value = value == &expires ? expiry_from_option(args[1], time(nullptr)) : args[1];
        if (value->empty())
            return wrong_call;
    }
    if (count != 5 && count != 6)
        return wrong_call;
    std::string private_pem;
    if (!read_text(args[4], &private_pem)) {
        fprintf(stderr, "upgrade-publish: cannot read %s.\n", args[4]);
        return 1;
    }
    std::string document =
        make_release_document(args[0], args[1], args[2], args[3], private_pem, expires, document_url,
                              extras);
    if (document.empty())
        return 1;
    if (count < 6) {
        fputs(document.c_str(), stdout);
        return 0;
    }
    return write_public_file(args[5], document) ? 0 : 1;
}

int keygen_command(char **args, int count)
{
    return count == 1 ? keygen(args[0]) : wrong_call;
}

int verify_command(char **args, int count)
{
    if (count != 1 && count != 2)
        return wrong_call;
    // A key on the command line wins over the one in the settings.
    std::string key = count == 2 ? args[1] : settings.release_public_key;
    if (key.empty()) {
        fprintf(stderr, "upgrade-publish: verify needs the public key (an argument, or a "
                        "build with UPGRADE_PUBLIC_KEY).\n");
        // The plain status 2 instead of wrong_call keeps main from printing the usage after this
        // message.
        return 2;
    }
    return verify_release(args[0], key) ? 0 : 1;
}

// run gets the arguments after the command's name and answers with an exit status, or with
// wrong_call, which main turns into 2.
struct sub_command {
    const char *name;
    const char *arguments;  // its usage line after the name
    int (*run)(char **args, int count);
};

const sub_command commands[] = {
    {"keygen", "PRIVATE_KEY_FILE", keygen_command},
    {"public-key", "PRIVATE_KEY_FILE", public_key_command},
    {"release",
     "[--expires WHEN] [--document-url DOCUMENT_URL] [--rollout SHARE] [--notes NOTES_URL] "
     "PACKAGE VERSION URL DESCRIPTION PRIVATE_KEY_FILE [DOCUMENT]",
     release},
    {"verify", "URL [PUBLIC_KEY]", verify_command},
};

bool asks_for_help(const char *arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

// `only` is compared by address, so it must point at an element of `commands`.
void print_usage(FILE *out, const sub_command *only)
{
    const char *lead = "usage:";
    for (const sub_command &c : commands) {
        if (only && &c != only)
            continue;
        fprintf(out, "%s upgrade-publish %s %s\n", lead, c.name, c.arguments);
        lead = "      ";
    }
    if (!only)
        fprintf(out, "       upgrade-publish --help\n\n%s", overview);
}

}  // namespace

int main(int argc, char **argv)
{
    // libcurl wants its global set-up done before it is used and before other threads start, so it
    // comes first.
    curl_global_init(CURL_GLOBAL_ALL);
    if (argc == 2 && asks_for_help(argv[1])) {
        print_usage(stdout, nullptr);
        return 0;
    }
    for (const sub_command &c : commands) {
        // Without an argument each entry is skipped before argv[1] is compared, and the general
        // usage at the end answers.
        if (argc < 2 || strcmp(argv[1], c.name) != 0)
            continue;
        if (argc == 3 && asks_for_help(argv[2])) {
            print_usage(stdout, &c);
            return 0;
        }
        // For "verify URL" argc is 3, so the command gets a count of 1 with the URL as args[0].
        int status = c.run(argv + 2, argc - 2);
        if (status != wrong_call)
            return status;
        print_usage(stderr, &c);
        return 2;
    }
    print_usage(stderr, nullptr);
    return 2;
}
