/*
 * Runs readelf and nm on one program and turns their text into yes-or-no facts by pattern
 * matching.
 */
#include "elf_hardening.h"

#include "process.h"

#include <regex>
#include <sstream>

elf_hardening read_elf_hardening(const std::string &path)
{
    elf_hardening facts;
    RunResult header = run_program({"/usr/bin/readelf", "-W", "-h", "-l", "-d", path});
    RunResult imports = run_program({"/usr/bin/nm", "-D", "--undefined-only", path});
    facts.report = header.output + imports.output;
    // The report is filled before this return, so a failed read still shows what the tools
    // printed.
    if (header.status != 0 || imports.status != 0)
        return facts;
    const std::string &h = header.output;
    // Shared libraries are DYN too; the PIE flag tells a program apart.
    facts.pie = std::regex_search(h, std::regex(R"(Type:\s+DYN\b)")) &&
                std::regex_search(h, std::regex(R"(\(FLAGS_1\)\s+Flags:.*\bPIE\b)"));
    // Either dynamic entry may carry the request. The second pattern can't match inside BIND_NOW,
    // because an underscore is a word character.
    facts.bind_now = std::regex_search(h, std::regex(R"(\(FLAGS\)\s+.*\bBIND_NOW\b)")) ||
                     std::regex_search(h, std::regex(R"(\(FLAGS_1\)\s+Flags:.*\bNOW\b)"));
    facts.relro = std::regex_search(h, std::regex(R"(^\s*GNU_RELRO\s)", std::regex::multiline));
    std::istringstream lines(imports.output);
    std::string line;
    // "                 U __snprintf_chk@GLIBC_2.3.4"
    const std::regex chk(R"(\bU __\w+_chk@)");
    while (std::getline(lines, line)) {
        if (line.find(" U __stack_chk_fail@") != std::string::npos)
            facts.stack_protector = true;
        else if (std::regex_search(line, chk))
            facts.fortified = true;
    }
    return facts;
}
