/*
 * Maps device-layer errors to backend error kinds and spells out known Windows codes in their
 * messages. Both step_error and to_backend_error take a first kind from category_for, then pass
 * kind and text to classify_platform_error, which may change the kind and add a cause; two stream
 * kinds skip that second stage. No state is kept between calls. The kind is settled before the
 * message is edited, because the edit can remove the code that the kind was judged by.
 */
#include "velto-recorder/backend/classify.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace velto::recorder::backend {

// Kinds without a case of their own become Other. That matters later: classify_platform_error lets
// a numeric code pick StreamInvalidated only when the kind is still Other.
CaptureBackendErrorKind category_for(HostErrorKind kind) {
  switch (kind) {
    case HostErrorKind::DeviceBusy: return CaptureBackendErrorKind::DeviceBusy;
    case HostErrorKind::DeviceChanged: return CaptureBackendErrorKind::DeviceChanged;
    case HostErrorKind::DeviceNotAvailable: return CaptureBackendErrorKind::DeviceUnavailable;
    case HostErrorKind::PermissionDenied: return CaptureBackendErrorKind::PermissionDenied;
    case HostErrorKind::RealtimeDenied: return CaptureBackendErrorKind::RealtimeDenied;
    case HostErrorKind::StreamInvalidated: return CaptureBackendErrorKind::StreamInvalidated;
    case HostErrorKind::UnsupportedConfig: return CaptureBackendErrorKind::UnsupportedConfig;
    case HostErrorKind::Xrun: return CaptureBackendErrorKind::Xrun;
    default: return CaptureBackendErrorKind::Other;
  }
}

// "failed (os error -2147023728)" gives -2147023728. "(os error 5)" gives nothing because the code
// is not negative, and "(os error -5) while opening" gives nothing because the code must close the
// message.
std::optional<std::int32_t> os_error_code(std::string_view message) {
  constexpr std::string_view marker = "(os error ";
  const auto pos = message.rfind(marker);
  if (pos == std::string_view::npos) return std::nullopt;
  if (message.empty() || message.back() != ')') return std::nullopt;
  const std::size_t start = pos + marker.size();
  if (message.size() < start + 2) return std::nullopt;  // at least one character before ')'
  std::string_view digits = message.substr(start, message.size() - 1 - start);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // The sign is stripped first, so the magnitude of INT32_MIN, 2147483648, has to fit here; it
  // would overflow 32 bits. Longer digit runs that overflow even 64 bits come back as an error
  // from from_chars.
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  if (value >= 0) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

namespace {
struct Cause {
  std::int32_t code;
  std::string_view name;
  std::string_view text;
};
// Codes are the signed 32-bit form of HRESULT values: -2147023728 is 0x80070490. A row here only
// adds wording; the codes that change the kind are tested in classify_platform_error.
constexpr Cause kCauses[] = {
    {-2147023728, "ERROR_NOT_FOUND", "the audio endpoint is gone (the Windows Audio service restarted?)"},
    {-2004287484, "AUDCLNT_E_DEVICE_INVALIDATED", "the device was removed or disabled"},
    {-2004287478, "AUDCLNT_E_DEVICE_IN_USE", "another application has exclusive use of the device"},
    {-2004287472, "AUDCLNT_E_SERVICE_NOT_RUNNING", "the Windows Audio service is not running"},
    {-2004287450, "AUDCLNT_E_RESOURCES_INVALIDATED", "the stream's resources were invalidated"},
};
}  // namespace

PlatformError classify_platform_error(PlatformErrorCategory category, std::string message) {
  // PermissionDenied is final. For other kinds the words win over the incoming kind, so DeviceBusy
  // with "Access is denied" in its text becomes PermissionDenied.
  if (category != PlatformErrorCategory::PermissionDenied) {
    std::string lower = message;
    // The unsigned char parameter is needed because std::tolower is undefined for negative values
    // other than EOF, which non-ASCII bytes become where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    if (has("access is denied") || has("permission denied") || has("0x80070005")) {
      category = PlatformErrorCategory::PermissionDenied;
    } else if (has("os error -2147024891")) {
      // -2147024891 is the signed decimal form of 0x80070005, which the test above looks for in
      // hex.
      category = PlatformErrorCategory::PermissionDenied;
    } else if (has("no input device found") || (has("failed to fetch preferred config") && has("coreaudio"))) {
      category = PlatformErrorCategory::DeviceUnavailable;
    } else if (category == PlatformErrorCategory::Other) {
      const auto code = os_error_code(message);
      if (code && (*code == -2147023728 || *code == -2004287472)) category = PlatformErrorCategory::StreamInvalidated;
    }
  }
  if (const auto code = os_error_code(message)) {
    for (const auto& c : kCauses) {
      if (c.code != *code) continue;
      const std::string line =
          fmt::format("{} ({}, 0x{:08X})", c.text, c.name, static_cast<std::uint32_t>(c.code));
      const auto os = message.find("OS Error ");
      // When the system had no text for the code, everything from "OS Error " on is replaced by
      // the cause line, including the trailing "(os error ...)". Otherwise the cause is appended
      // and the original words stay.
      if (os != std::string::npos && message.find("FormatMessageW()") != std::string::npos) {
        message = message.substr(0, os) + line;
      } else {
        message = message + ": " + line;
      }
      break;
    }
  }
  return PlatformError{std::move(message), category};
}

// The step goes in front, so a trailing "(os error ...)" still ends the message and can be parsed.
// The step's own words also take part in the matching, as "Failed to fetch preferred config" does.
PlatformError step_error(const HostError& error, std::string_view step) {
  return classify_platform_error(category_for(error.kind), fmt::format("{}: {}", step, error.text()));
}

PlatformError to_backend_error(const HostError& error) {
  // Returning here bypasses classify_platform_error, so words in the device layer's text cannot
  // turn these two kinds into another one.
  if (error.kind == HostErrorKind::RealtimeDenied)
    return PlatformError{"Real-time scheduling was refused for the audio thread", PlatformErrorCategory::RealtimeDenied};
  if (error.kind == HostErrorKind::Xrun)
    return PlatformError{"A buffer overrun or underrun occurred", PlatformErrorCategory::Xrun};
  return classify_platform_error(category_for(error.kind), error.text());
}

}  // namespace velto::recorder::backend
