// The command line of upgrade-publish: its sub-commands, their options
// (GNU style, anywhere among the operands, "--" ending them), and the
// exit statuses every sub-command shares.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The exit statuses: done; refused or failed (nothing written), or for
// verify something that does not hold; a call that does not fit the command.
constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_wrong_call = 2;
// What a sub-command returns when it was asked for --help: its help is
// printed and the exit status is exit_done.
constexpr int exit_help = -1;

// One sub-command: its name, its usage after the name, what --help says of
// it beyond the usage, and what runs it with argv[0] its own name.
struct sub_command {
    const char *name;
    const char *arguments;
    const char *help;
    int (*run)(int argc, char **argv);
};

// What a sub-command got on its command line.
struct parsed_call {
    std::vector<std::string> operands;
    bool help = false;  // --help or -h was given: answer exit_help, do nothing else
};

// Takes one option of the long-option table (its `val`) with its value
// (nullptr when it takes none). False, after one line on standard error
// naming the option and why, refuses the call.
using option_taker = std::function<bool(int id, const char *value)>;

// Reads argv (argv[0] the sub-command) with getopt_long against `options`,
// to which --help and -h are added, and hands each option to `take`.
// False after one line on standard error for an unknown option, a missing
// value or one that `take` refuses: a wrong call.
bool parse_call(int argc, char **argv, const std::vector<option> &options, const option_taker &take,
                parsed_call *call);

// Prints "upgrade-publish: " and the printf-style rest on standard error
// (the caller supplies the line feed).
void say_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every sub-command, in the order the usage lists them.
using command_table = std::vector<sub_command>;

// Runs the command line: --help, --version, or the sub-command of
// `commands` named first, whose usage follows on standard error when it
// answers exit_wrong_call. Returns the exit status.
int run_command_line(int argc, char **argv, const command_table &commands);
