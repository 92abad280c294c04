/*
 * Turns a release's fields into verdicts and derives the URLs of the files published beside the
 * package. The functions keep no state: the updater's globals appear only inside sizeof, so the
 * length limits follow its own buffers. Two kinds of result leave here: version_order_fault
 * returns its text, which release_command may let --force override, while usable_by_updater prints
 * its line itself and returns a bare bool. The version order is judged twice, by bytes and by
 * reading_order, because the two disagree on numbers of different lengths.
 */
#include "publish/release_checks.h"

#include "check/release_signature.h"
#include "common/upgrade_globals.h"
#include "download/download.h"
#include "download/package_name.h"
#include "publish/command_line.h"

#include <cstring>

std::string index_url_of(std::string_view package_url)
{
    return sibling_url_of(package_url, ".index");
}

std::string sibling_url_of(std::string_view package_url, std::string_view suffix)
{
    const size_t fragment = package_url.find('#');
    std::string_view url = package_url.substr(0, fragment);
    // Without a query, find gives npos; capping it at the size makes the last substr empty instead
    // of throwing.
    const size_t query = std::min(url.find('?'), url.size());
    std::string sibling(url.substr(0, query));
    sibling.append(suffix).append(url.substr(query));
    return sibling;
}

// Decodes one sequence at a time. The offset returned is that of the sequence's first byte, even
// when a later byte is the bad one.
size_t utf8_fault_at(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t at = 0; at < text.size();) {
        const unsigned char lead = bytes[at];
        size_t length = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3
                                          : (lead & 0xf8) == 0xf0 ? 4 : 0;
        // Length 0 is a stray continuation byte or an impossible lead. The bounds test must come
        // before the loop below, which reads length - 1 bytes further.
        if (length == 0 || at + length > text.size())
            return at;
        // The shift leaves the lead's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
        unsigned long code = length == 1 ? lead : lead & (0x7f >> length);
        for (size_t i = 1; i < length; ++i) {
            if ((bytes[at + i] & 0xc0) != 0x80)
                return at;
            code = code << 6 | (bytes[at + i] & 0x3f);
        }
        // The smallest code point that needs each length, indexed by length. The bytes c0 af
        // decode to 0x2f, below 0x80, so they are refused as overlong.
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return at;
        at += length;
    }
    return std::string_view::npos;
}

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether the rest of a version after the text both share marks a
// pre-release: "-rc1", "~beta".
bool pre_release(std::string_view rest)
{
    return !rest.empty() && (rest.front() == '-' || rest.front() == '~');
}

}  // namespace

// Walks both texts together, with an index for each, since equal numbers may differ in width:
// "1.02" and "1.2" compare as 0.
int reading_order(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Numbers by value: leading zeros skipped, then length, then digits.
            while (i < a.size() && a[i] == '0') ++i;
            while (j < b.size() && b[j] == '0') ++j;
            size_t ei = i, ej = j;
            while (ei < a.size() && is_digit(a[ei])) ++ei;
            while (ej < b.size() && is_digit(b[ej])) ++ej;
            // Without leading zeros the longer run is the larger number, so "1.10" reads after
            // "1.9". Nothing is converted to an integer, so no run of digits can overflow.
            if (ei - i != ej - j)
                return ei - i < ej - j ? -1 : 1;
            if (int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            // "1.2.0-rc1" against "1.2.0.1": the pre-release still comes first.
            if (pre_release(a.substr(i)) != pre_release(b.substr(j)))
                return pre_release(a.substr(i)) ? -1 : 1;
            // Compared unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // At least one text is used up here, so at most one rest is not empty.
    const std::string_view rest_a = a.substr(i), rest_b = b.substr(j);
    if (rest_a.empty() && rest_b.empty())
        return 0;
    // What one has beyond the other makes it newer, unless it is a pre-release.
    if (rest_a.empty())
        return pre_release(rest_b) ? 1 : -1;
    return pre_release(rest_a) ? -1 : 1;
}

std::string version_order_fault(const std::string &previous, const std::string &next,
                                const std::string &document)
{
    const std::string against = " (the version in " + document + ")";
    // With previous "1.9.0", next "1.10.0" stops here, since '1' sorts before '9', although it
    // reads as newer.
    if (next.compare(previous) <= 0)
        return "the version " + next + " does not sort after " + previous + against +
               " byte by byte, as the updater compares: updaters at " + previous +
               " would never be offered it";
    // The opposite case: "1.9.0" after "1.10.0" passes the byte comparison but reads as older.
    if (reading_order(next, previous) <= 0)
        return "the version " + next + " sorts after " + previous + against +
               " byte by byte, so updaters install it as an upgrade, but it reads as older";
    return "";
}

bool usable_by_updater(const std::string &version, const std::string &url,
                       const std::string &description, const std::string &document_url)
{
    // The updater compares the URL it was started with, at most 255 bytes.
    if (document_url.size() >= sizeof version_json_url || !fits_signed_line(document_url)) {
        say_error("the document URL must be at most 255 bytes, without control characters.\n");
        return false;
    }
    // One byte of the field is left for the terminating NUL.
    const size_t most_version = sizeof upgrade.lastest_version - 1;
    if (version.empty()) {
        say_error("the version is empty.\n");
    } else if (version.size() > most_version) {
        say_error("the version is %zu bytes; the updater takes at most %zu.\n", version.size(), most_version);
    } else if (!fits_signed_line(version)) {
        say_error("the version holds a control character.\n");
    } else if (version.find(' ') != std::string::npos) {
        // config.ini's reader ends the version at a space: "1.2 " would
        // stay newer than the "1.2" installed, and be offered for ever.
        say_error("the version holds a space, where config.ini's reader would end it: the installed "
                  "version would never match it.\n");
    } else {
        const size_t most_url = sizeof upgrade.url - 1;
        const std::string index = index_url_of(url);
        // Both URLs are measured because either can be the longer: ".index" adds six bytes, but a
        // fragment of more than six is dropped from the index's URL.
        if (!fits_signed_line(url)) {
            say_error("the package URL holds a control character.\n");
        } else if (url.size() > most_url || index.size() > most_url) {
            say_error("the package URL is %zu bytes and its index's %zu; the updater takes at most %zu.\n",
                      url.size(), index.size(), most_url);
        } else if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
            say_error("the package URL must be http:// or https://.\n");
        } else if (std::string name = url.substr(url.rfind('/') + 1);
                   name.size() >= package_name_size || !package_name_allowed(name, "upgrade")) {
            say_error("the package URL must end in a file name the updater can save (not empty, no "
                      "leading \".\", not config.ini, upgrade_install.sh, icon or upgrade).\n");
        } else if (description.size() > sizeof upgrade.descriptor - 1) {
            say_error("the description is %zu bytes; the updater shows at most %zu.\n", description.size(),
                      sizeof upgrade.descriptor - 1);
        } else if (size_t bad = utf8_fault_at(description); bad != std::string::npos) {
            // The offset counts from 0 and the message from 1: a fault at offset 2 is reported as
            // byte 3.
            say_error("the description is not UTF-8 (byte %zu): the document would not be JSON.\n", bad + 1);
        } else {
            // The only way to succeed; each branch that printed a line falls through to the false
            // below.
            return true;
        }
    }
    return false;
}
