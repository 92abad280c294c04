// The updater's console lines that tests expect, built as the updater
// builds them.
#pragma once

#include "common/console.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

// Keeps what the code under test says while it lives.
class Said {
public:
    Said() { console_capture = &text; }
    ~Said() { console_capture = nullptr; }
    Said(const Said &) = delete;
    Said &operator=(const Said &) = delete;
    std::string text;
};

// A failed package transfer: "perform error : CODE TEXT\n".
std::string perform_error(CURLcode code);

// A failed version document fetch: "get version json perform error : CODE TEXT\n".
std::string fetch_error(CURLcode code);

// A package of the wrong length: "package size mismatch: expected ..., got ...".
std::string size_mismatch(size_t promised, size_t got);

// A body that grew past the promised size, stopped before its end.
std::string size_exceeded(size_t promised);

// A package whose bytes are not the promised ones.
std::string sha256_mismatch(const std::string &promised, const std::string &got);
