/*
 * Splits the time into whole seconds and a nanosecond remainder, takes the local fields and offset
 * from localtime_r, and joins date, fraction and offset.
 */
#include "utils/timestamp.hpp"

#include <cstdio>
#include <ctime>

namespace velto::utils {

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  long long ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long long ns = ns_total % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1.5 s
  // gives -1 and -500'000'000, which becomes -2 and 500'000'000.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    // 120'000'000 prints as ".120", while 123'456'700 needs all nine digits.
    if (ns % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // With the sign set aside, -12600 divides into 3 and 30, giving "-03:30".
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace velto::utils
