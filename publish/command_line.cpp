/*
 * Turns the command line into a call of one sub-command and its result into an exit status.
 * run_command_line answers the general help and version requests itself, then looks the first word
 * up in the table and runs what it finds. The sub-commands can use parse_call to read their own
 * options and operands. They report back through their return value: exit_help and exit_wrong_call
 * make the dispatcher print help or usage, and any other value passes through unchanged. Requested
 * help goes to standard output, complaints to standard error.
 */
#include "publish/command_line.h"

#include <cstdarg>
#include <cstring>

namespace {

const char overview_text[] =
    "  keygen      makes an Ed25519 key pair: PRIVATE_KEY_FILE (mode 0600) and\n"
    "              PRIVATE_KEY_FILE.pub; prints the public key, which goes into\n"
    "              the host tool's installation as release.pub\n"
    "  public-key  prints the public key of PRIVATE_KEY_FILE, a line for\n"
    "              release.pub\n"
    "  release     writes the signed version document of PACKAGE to DOCUMENT, or\n"
    "              to standard output, and PACKAGE.index beside PACKAGE\n"
    "  sign        adds the signature of PRIVATE_KEY_FILE to DOCUMENT, which\n"
    "              release wrote with another key, changing nothing else\n"
    "  verify      fetches a published document and its package as the updater\n"
    "              does and reports signature, size, hash, index and ranges\n"
    "  pack        writes a reproducible archive of DIR to OUT: .tar, .tar.gz or\n"
    "              .tar.zst, compressed to keep differences between releases small\n"
    "\n"
    "Options may come anywhere among the operands; \"--\" ends them.\n"
    "upgrade-publish COMMAND --help tells more of each command.\n"
    "Exit status: 0 done, 1 refused or failed (nothing written), or for verify\n"
    "something that does not hold; 2 a wrong call.\n";

bool asks_for_help(const char *arg)
{
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

// With only set, prints that command's usage line alone; with nullptr, all of them and the general
// text. The match is by address, so only must point into this same table, as the result of
// find_command does.
void print_usage(FILE *out, const command_table &commands, const sub_command *only)
{
    const char *lead = "usage:";
    for (const sub_command &c : commands) {
        if (only && &c != only)
            continue;
        fprintf(out, "%s upgrade-publish %s %s\n", lead, c.name, c.arguments);
        // Six spaces, as wide as "usage:", keep the later lines aligned with the first.
        lead = "      ";
    }
    if (!only)
        fprintf(out, "       upgrade-publish --help | --version\n\n%s", overview_text);
}

void print_help(const command_table &commands, const sub_command &command)
{
    print_usage(stdout, commands, &command);
    printf("\n%s", command.help);
}

// The pointer is into the table itself and holds only as long as the table is neither changed nor
// destroyed.
const sub_command *find_command(const command_table &commands, const char *name)
{
    for (const sub_command &c : commands) {
        if (strcmp(name, c.name) == 0)
            return &c;
    }
    return nullptr;
}

// The option getopt_long could not take, as the user wrote it.
std::string offending_option(char **argv)
{
    // A long option's optopt is its id, past any character.
    if (optopt > ' ' && optopt < 0x7f)
        return std::string("-") + static_cast<char>(optopt);
    // getopt_long has already stepped past the word it rejected, so that word is just before
    // optind. Cutting at '=' turns --bogus=3 into --bogus.
    std::string text = argv[optind - 1];
    return text.substr(0, text.find('='));
}

}  // namespace

void say_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("upgrade-publish: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
}

bool parse_call(int argc, char **argv, const std::vector<option> &options, const option_taker &take,
                parsed_call *call)
{
    // Works on a copy because getopt_long needs an all-null entry to mark the end of the table.
    // The ids 'h', '?' and ':' are handled below and never reach take, so a caller's options must
    // not use them.
    std::vector<option> table = options;
    table.push_back({"help", no_argument, nullptr, 'h'});
    table.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;  // its lines would not name the field; ours do
    optind = 0;  // a fresh start, should a caller parse twice
    for (;;) {
        // The leading colon makes getopt_long answer ':' for a missing value, which would
        // otherwise come back as '?' and be reported as an unknown option.
        int id = getopt_long(argc, argv, ":h", table.data(), nullptr);
        if (id == -1)
            break;
        if (id == 'h') {
            // Reading goes on after --help, so a bad option later in the line still refuses the
            // call.
            call->help = true;
        } else if (id == '?') {
            say_error("unknown option %s.\n", offending_option(argv).c_str());
            return false;
        } else if (id == ':') {
            say_error("the option %s needs a value.\n", offending_option(argv).c_str());
            return false;
        } else if (!take(id, optarg)) {
            // No message here, since take has printed its own line.
            return false;
        }
    }
    // GNU getopt_long moves operands behind the options as it goes. If --key takes a value,
    // "release PKG --key K" ends up as "release --key K PKG" with optind 3, leaving PKG as the one
    // operand.
    call->operands.assign(argv + optind, argv + argc);
    return true;
}

int run_command_line(int argc, char **argv, const command_table &commands)
{
    if (argc == 2 && asks_for_help(argv[1])) {
        print_usage(stdout, commands, nullptr);
        return exit_done;
    }
    // "--help release" asks what "release --help" asks.
    if (argc == 3 && asks_for_help(argv[1]) && find_command(commands, argv[2])) {
        print_help(commands, *find_command(commands, argv[2]));
        return exit_done;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("upgrade-publish %s\n", UPGRADE_VERSION);
        return exit_done;
    }
    // Without a first word there is nothing to look up, so both a missing and an unknown command
    // arrive below as nullptr and are told apart by argc.
    const sub_command *command = argc >= 2 ? find_command(commands, argv[1]) : nullptr;
    if (!command) {
        if (argc < 2)
            say_error("no command given.\n");
        else
            say_error("unknown command %s.\n", argv[1]);
        print_usage(stderr, commands, nullptr);
        return exit_wrong_call;
    }
    // A sub-command sees its own name as argv[0], as getopt_long expects.
    int status = command->run(argc - 1, argv + 1);
    // exit_help is -1 and means something only between a sub-command and this function; it must
    // become exit_done here, or the shell would see 255.
    if (status == exit_help) {
        print_help(commands, *command);
        return exit_done;
    }
    // Only the usage of this command is added, as the sub-command is expected to have named the
    // mistake already.
    if (status == exit_wrong_call)
        print_usage(stderr, commands, command);
    return status;
}
