// When a signed version document stops being good: a UTC time written as
// "2027-01-31T00:00:00Z", the one form a document may carry.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Reads text of exactly the form YYYY-MM-DDTHH:MM:SSZ (a real date and time
// of day, UTC) into *when. False for any other text.
bool parse_expiry(std::string_view text, time_t *when);

// The same form for when.
std::string format_expiry(time_t when);

// The time expiries are measured against: settings.fixed_time when set,
// else the system clock's.
time_t expiry_clock();

// Whether a document's "expires" value ("" for none) has passed by
// expiry_clock().
bool has_passed(std::string_view expires);
