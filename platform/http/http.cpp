// The parts of the HTTP layer that do not depend on the backing.
#include "platform/http/http.hpp"

#include <arpa/inet.h>

#include "utils/strings.hpp"
#include "utils/utf8.hpp"

namespace velto::platform::http {

using utils::equal_ascii_nocase;

// The view points into the matching entry's `value`, so it holds only while `headers` lives
// unchanged. A header present with an empty value gives an empty view, which is not the same as
// none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equal_ascii_nocase(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// The phrases are string literals, so the returned view never dangles. `status_text` relies on the
// empty view to recognise a status without a phrase.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  std::string s = std::to_string(status);
  // The space is added together with the phrase, so 599 gives "599" with no trailing blank.
  if (!phrase.empty()) {
    s += ' ';
    s += phrase;
  }
  return s;
}

std::optional<std::string> invalid_header_value(std::string_view value) {
  // Read as unsigned: where char is signed, bytes from 128 up would be negative and fall under the
  // `< 0x20` test. CR and LF are among the refused bytes, so an accepted value cannot break into a
  // second header line. An empty value passes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::string("failed to parse header value");
  }
  return std::nullopt;
}

std::string content_type_charset(std::optional<std::string_view> content_type) {
  if (!content_type) return "utf-8";
  std::string_view ct = *content_type;
  // Each step starts at a semicolon and looks at the text up to the next one, so the media type
  // before the first is never examined. `text/html; Charset="UTF-8"; x=1` yields the parameter
  // `Charset="UTF-8"` and returns "utf-8".
  for (std::size_t pos = ct.find(';'); pos != std::string_view::npos; pos = ct.find(';', pos + 1)) {
    std::string_view param = ct.substr(pos + 1);
    if (auto end = param.find(';'); end != std::string_view::npos) param = param.substr(0, end);
    param = utils::trim(param, " \t");
    // "charset=" is 8 characters long; with nothing after it the parameter is passed over and the
    // search goes on.
    if (param.size() > 8 && equal_ascii_nocase(param.substr(0, 8), "charset=")) {
      std::string_view v = param.substr(8);
      // The length check keeps a lone quote, which is both front and back, from making `size() -
      // 2` wrap round.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // Lower-cased because `body_text` compares the name exactly.
      return utils::to_lower_ascii(v);
    }
  }
  return "utf-8";
}

std::string body_text(const Response& response) {
  const std::string charset = content_type_charset(find_header(response.headers, "Content-Type"));
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252") {
    std::string out;
    out.reserve(response.body.size());
    // Each byte is taken as the code point of the same number: 0xE9 becomes U+00E9, two bytes in
    // UTF-8. The text can therefore outgrow the reserved size.
    for (unsigned char c : response.body) utils::append_utf8(out, c);
    return out;
  }
  return utils::to_valid_utf8(response.body);
}

bool is_loopback_host(std::string_view host) {
  if (equal_ascii_nocase(host, "localhost") || equal_ascii_nocase(host, "localhost.")) return true;
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_reserved_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kDomain = "invalid";
  // The length is tested first so that the subtraction cannot wrap for a shorter or empty host.
  if (host.size() < kDomain.size() || !equal_ascii_nocase(host.substr(host.size() - kDomain.size()), kDomain))
    return false;
  // The suffix must be a whole label: "a.invalid" matches, "notinvalid" does not. The equal-length
  // case comes first, since there is no character before the suffix to look at.
  return host.size() == kDomain.size() || host[host.size() - kDomain.size() - 1] == '.';
}

bool reserved_origin(std::string_view url) {
  const auto parts = scheme_host(url);
  return parts && is_reserved_host(parts->host);
}

std::optional<std::string> download_redirect_refusal(std::string_view from, std::string_view to) {
  const auto a = scheme_host(from);
  const auto b = scheme_host(to);
  // The refusal text may end up in a log, so it shows the `log_form` of the address, without
  // password or query; the text as given stands in only when there is no such form.
  const std::string shown = log_form(to).value_or(std::string(to));
  if (!a || !b) return "refusing a redirect to an unreadable address: " + shown;
  if (a->scheme == "https" && b->scheme != "https")
    return "refusing a redirect from https to the plain address " + shown;
  if (b->scheme == "https" || (b->scheme == "http" && is_loopback_host(b->host))) return std::nullopt;
  return "refusing a redirect to " + shown + ": downloads follow only https addresses (plain http only on this computer)";
}

// A test for the whole 3xx range would not do: 300, 304 and 305 are not followed.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace velto::platform::http
