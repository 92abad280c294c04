#include "check/expiry.h"

#include "common/settings.h"

#include <cstdio>

namespace {

// The digits at text[from, from + count) as a number; -1 when any is not one.
int digits(std::string_view text, size_t from, size_t count)
{
    int value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

bool parse_expiry(std::string_view text, time_t *when)
{
    // "2027-01-31T00:00:00Z": one spelling only, so that the signed text and
    // the time it stands for cannot disagree.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return false;
    struct tm fields = {};
    fields.tm_year = digits(text, 0, 4) - 1900;
    fields.tm_mon = digits(text, 5, 2) - 1;
    fields.tm_mday = digits(text, 8, 2);
    fields.tm_hour = digits(text, 11, 2);
    fields.tm_min = digits(text, 14, 2);
    fields.tm_sec = digits(text, 17, 2);
    struct tm normalised = fields;
    time_t t = timegm(&normalised);
    // timegm carries 2027-02-30 into March; a date that moved was no date.
    if (fields.tm_year < 70 || t == static_cast<time_t>(-1) ||
        normalised.tm_year != fields.tm_year || normalised.tm_mon != fields.tm_mon ||
        normalised.tm_mday != fields.tm_mday || normalised.tm_hour != fields.tm_hour ||
        normalised.tm_min != fields.tm_min || normalised.tm_sec != fields.tm_sec)
        return false;
    *when = t;
    return true;
}

std::string format_expiry(time_t when)
{
    struct tm fields;
    char text[32] = "";
    if (gmtime_r(&when, &fields))
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

time_t expiry_clock()
{
    return settings.fixed_time != 0 ? settings.fixed_time : time(nullptr);
}

bool has_passed(std::string_view expires)
{
    time_t when;
    return !expires.empty() && parse_expiry(expires, &when) && expiry_clock() >= when;
}
