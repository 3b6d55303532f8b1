// The one way the station writes a moment: UTC as "YYYY-MM-DDTHH:MM:SSZ", in the log's lines
// and in the alerts' JSON alike.
#pragma once

#include <cstdint>
#include <string>

// Seconds since 1970-01-01 00:00 UTC as "YYYY-MM-DDTHH:MM:SSZ". Built field by field: a year
// beyond 9999 gets its further digits, one before 1 its minus sign, and nothing is cut.
std::string utc_time_text(std::int64_t unix_seconds);
