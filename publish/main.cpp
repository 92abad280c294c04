// upgrade-publish: what a release publisher needs. Its output is static
// files that any HTTP server or CDN can serve.
#include "check/release_keys.h"
#include "common/fd_io.h"
#include "publish/command_line.h"
#include "publish/pack.h"
#include "publish/release_command.h"
#include "publish/release_tool.h"
#include "publish/sign.h"
#include "publish/verify.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a new file with the given mode; never replaces one, never follows
// a link. The system's reason when not.
const char *write_new_file(const std::string &path, const std::string &text, mode_t mode)
{
    // O_EXCL makes an existing name fail with EEXIST, even a dangling link. The mode applies from
    // creation, so a 0600 key is at no moment readable by others; the umask can only narrow it.
    fd_owner fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.is_open())
        return strerror(errno);
    // Some file systems report a failed write only at fsync or close, so both count. The reason is
    // taken before unlink, which may change errno. Unlinking is right here because O_EXCL proved
    // that this call made the file.
    if (!write_all(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0 || !fd.close()) {
        const char *why = strerror(errno);
        unlink(path.c_str());
        return why;
    }
    return nullptr;
}

// Reads the operands of a sub-command that takes no option but --help:
// exit_done to go on, else the status to end with.
int plain_operands(int argc, char **argv, size_t count, std::vector<std::string> *operands)
{
    parsed_call call;
    // With an empty option table and a callback that refuses everything, parse_call has no option
    // of the sub-command's own to accept.
    if (!parse_call(argc, argv, {}, [](int, const char *) { return false; }, &call))
        return exit_wrong_call;
    if (call.help)
        return exit_help;
    // Checked after help, so that asking for help without operands is not a wrong call.
    if (call.operands.size() != count) {
        say_error("%s takes %zu operand%s, not %zu.\n", argv[0], count, count == 1 ? "" : "s",
                  call.operands.size());
        return exit_wrong_call;
    }
    *operands = call.operands;
    return exit_done;
}

// Makes both halves in memory, then writes the private key, then the .pub file. A failure on the
// way ends with exit_failed and takes back a private key already written, so a rerun with the same
// name is not blocked by it.
int keygen_command(int argc, char **argv)
{
    std::vector<std::string> args;
    if (int status = plain_operands(argc, argv, 1, &args); status != exit_done)
        return status;
    const std::string &path = args[0];
    const std::string pub = path + ".pub";
    std::string private_pem, public_b64;
    if (!generate_release_keys(&private_pem, &public_b64)) {
        say_error("cannot make a key pair.\n");
        return exit_failed;
    }
    // Refuses an existing .pub before any private key reaches the disk. This is only an early
    // look: access follows links, so a dangling one passes, and a file may still appear
    // afterwards. The O_EXCL in write_new_file catches both.
    if (access(pub.c_str(), F_OK) == 0) {
        say_error("cannot create %s: %s.\n", pub.c_str(), strerror(EEXIST));
        return exit_failed;
    }
    if (const char *why = write_new_file(path, private_pem, 0600)) {
        say_error("cannot create %s: %s.\n", path.c_str(), why);
        return exit_failed;
    }
    // Every document release writes is bound to its URL: the key file asks
    // installations to refuse one that is not.
    const std::string key_file = std::string(release_key_binding_line) + "\n" + public_b64 + "\n";
    if (const char *why = write_new_file(pub, key_file, 0644)) {
        unlink(path.c_str());  // no private key without its public half
        say_error("cannot create %s: %s.\n", pub.c_str(), why);
        return exit_failed;
    }
    // Standard output carries the key alone, so a script can capture it; the advice goes to
    // standard error.
    printf("%s\n", public_b64.c_str());
    fprintf(stderr, "private key: %s (keep it off the server and out of any repository)\n"
                    "public key:  %s.pub; copy it into the host tool's installation directory "
                    "as release.pub, beside config.ini, and ship it with the host tool\n",
            path.c_str(), path.c_str());
    return exit_done;
}

int public_key_command(int argc, char **argv)
{
    std::vector<std::string> args;
    if (int status = plain_operands(argc, argv, 1, &args); status != exit_done)
        return status;
    std::string private_pem, why;
    // An unreadable file and one that holds no usable key both end as an empty string, and so in
    // the same message.
    std::string public_b64 = read_small_file(args[0], &private_pem, &why) ? public_key_of(private_pem) : "";
    if (public_b64.empty()) {
        say_error("%s is not a readable Ed25519 private key in PEM form.\n", args[0].c_str());
        return exit_failed;
    }
    printf("%s\n", public_b64.c_str());
    return exit_done;
}

// Repeats facts set in keygen_command: the private key's mode, the .pub name and the binding line.
// Change them together.
const char keygen_help[] =
    "Makes an Ed25519 key pair: PRIVATE_KEY_FILE (mode 0600) and PRIVATE_KEY_FILE.pub,\n"
    "neither of which may exist yet. Prints the public key. PRIVATE_KEY_FILE.pub goes\n"
    "into the host tool's installation as release.pub: it lists the key and, in its\n"
    "line #!require-document-url, asks updaters to refuse a document that is not\n"
    "bound to the URL it is fetched from (release --any-url).\n"
    "\n"
    "  -h, --help   print this help\n";

const char public_key_help[] =
    "Prints the public key of PRIVATE_KEY_FILE: its line in release.pub.\n"
    "\n"
    "  -h, --help   print this help\n";

// The suffixes and compressor options named here mirror the formats table in publish/pack.cpp, and
// the link rule mirrors outside_link_refusal; keep them in step.
const char pack_help[] =
    "Writes a reproducible archive of everything in DIR to OUT, in the format OUT's\n"
    "name asks for: .tar, .tar.gz (gzip --rsyncable) or .tar.zst (zstd --rsyncable\n"
    "-B512K), so that the differences between releases stay small. Members come\n"
    "sorted by name, owned by 0:0, timed at SOURCE_DATE_EPOCH (else 0), with mode\n"
    "0755 or 0644. OUT takes its name only when complete. A symbolic link that\n"
    "leads out of DIR (an absolute target, or \"..\" climbing above DIR) is refused.\n"
    "\n"
    "      --allow-outside-links  pack such links too\n"
    "  -h, --help                 print this help\n";

// Lies above 255, the highest value of a single-byte option letter, so this long-only option
// cannot be mistaken for a short one.
constexpr int allow_outside_links_id = 0x100;

// Parses its own call rather than use plain_operands, which accepts no option.
int pack_command(int argc, char **argv)
{
    const std::vector<option> options = {
        {"allow-outside-links", no_argument, nullptr, allow_outside_links_id}};
    bool allow_outside_links = false;
    // Ignores which option it was given, which holds only while the table above has one entry. A
    // second option needs a test of the id here.
    const auto take = [&](int, const char *) {
        allow_outside_links = true;  // the only option
        return true;
    };
    parsed_call call;
    if (!parse_call(argc, argv, options, take, &call))
        return exit_wrong_call;
    if (call.help)
        return exit_help;
    if (call.operands.size() != 2) {
        say_error("pack takes 2 operands, not %zu.\n", call.operands.size());
        return exit_wrong_call;
    }
    // The operands are DIR, then OUT. pack_directory has already printed its reason when it
    // returns nonzero, so only the status is translated here.
    return pack_directory(call.operands[0], call.operands[1], allow_outside_links) == 0 ? exit_done
                                                                                      : exit_failed;
}

// One line per sub-command; its usage, help and runner come from its own files.
const command_table commands = {
    {"keygen", "PRIVATE_KEY_FILE", keygen_help, keygen_command},
    {"public-key", "PRIVATE_KEY_FILE", public_key_help, public_key_command},
    {"release", release_arguments, release_help, release_command},
    {"sign", sign_arguments, sign_help, sign_command},
    {"verify", verify_arguments, verify_help, verify_command},
    {"pack", "[--allow-outside-links] DIR OUT", pack_help, pack_command},
};

}  // namespace

int main(int argc, char **argv)
{
    // libcurl wants its global set-up done before other use of it, and older builds need that
    // while the program has a single thread. Doing it here, ahead of the dispatch, covers
    // whichever sub-command runs.
    curl_global_init(CURL_GLOBAL_ALL);
    return run_command_line(argc, argv, commands);
}
