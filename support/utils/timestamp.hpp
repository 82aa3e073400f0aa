#pragma once
// Local time stamps in RFC 3339 form with the UTC offset:
// "2025-03-04T10:20:30.123456700+08:00". Fractional seconds use 0, 3, 6 or 9
// digits, the fewest that hold the value exactly; a zero offset is written
// "+00:00", never "Z". The local zone is the process's (TZ, /etc/localtime).

#include <chrono>
#include <string>

namespace velto::utils {

std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace velto::utils
