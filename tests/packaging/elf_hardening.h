// What an ELF program shows of the hardening it was built with, read with
// binutils (readelf, nm) as lintian and hardening-check read it.
#pragma once

#include <string>

struct elf_hardening {
    bool pie = false;              // ELF type DYN with the PIE flag
    bool bind_now = false;         // BIND_NOW, or FLAGS_1 NOW: full RELRO needs it
    bool relro = false;            // a GNU_RELRO segment
    bool stack_protector = false;  // imports __stack_chk_fail
    bool fortified = false;        // imports some __*_chk libc call
    std::string report;            // the tools' output, for failure messages
};

// Reads the facts of the program at path; all false when it cannot be read.
elf_hardening read_elf_hardening(const std::string &path);
