#pragma once
// The records the cloud service answers with, each read strictly from one
// whole reply body: a JSON object whose members are matched by exact name
// (others skipped; a member twice, a required member missing or a value of
// the wrong type refuses the body), or the same values as an array in field
// order (required ones present, no extra element). A refused body is never
// repaired: the request reports "bad_response".
//
// The status, account and statistics replies reuse the interface's own
// records (ipc/records); the account reply reads `nickname` as optional.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records/records.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"

namespace velto::quib_cloud {

// POST "/v1/device/register".
struct RegisterResponse {
  std::string device_token;
};
// POST "/v1/login/start".
struct LoginStartResponse {
  std::string code;
  std::string url;
  std::string poll_token;
  std::uint64_t expires_in = 0;
};
// POST "/v1/login/poll": status "done" when the sign-in is complete.
struct LoginPollResponse {
  std::string status;
  std::optional<std::string> session_token;
  std::optional<std::string> email;
};
// POST "/v1/tidy".
struct TidyResponse {
  std::string text;
};
// GET "/v1/words".
struct WordsResponse {
  std::vector<std::string> words;
  double updated_at = 0.0;
};
// PUT "/v1/words".
struct PutResponse {
  double updated_at = 0.0;
};
// POST "/v1/improve/samples".
struct SampleReply {
  bool upload_audio = false;
};
// GET "/v1/stats".
struct StatsResponse {
  std::vector<ipc::StatsDay> days;
};
// GET "/v1/account" as the service sends it.
struct AccountReply {
  std::string email;
  std::optional<std::string> nickname;
  double created_at = 0.0;
  std::vector<ipc::AccountSession> sessions;
};

}  // namespace velto::quib_cloud

namespace velto::json {

#define VELTO_CLOUD_REPLY(TYPE, ...)                       \
  template <>                                              \
  struct Fields<TYPE> {                                    \
    using R = TYPE;                                        \
    static constexpr auto table = record<R>(__VA_ARGS__); \
  }

VELTO_CLOUD_REPLY(quib_cloud::RegisterResponse, "RegisterResponse", required("device_token", &R::device_token));
VELTO_CLOUD_REPLY(quib_cloud::LoginStartResponse, "LoginStartResponse", required("code", &R::code),
                  required("url", &R::url), required("poll_token", &R::poll_token),
                  required("expires_in", &R::expires_in));
VELTO_CLOUD_REPLY(quib_cloud::LoginPollResponse, "LoginPollResponse", required("status", &R::status),
                  field("session_token", &R::session_token), field("email", &R::email));
VELTO_CLOUD_REPLY(quib_cloud::TidyResponse, "TidyResponse", required("text", &R::text));
VELTO_CLOUD_REPLY(quib_cloud::WordsResponse, "WordsResponse", required("words", &R::words),
                  required("updated_at", &R::updated_at));
VELTO_CLOUD_REPLY(quib_cloud::PutResponse, "PutResponse", required("updated_at", &R::updated_at));
VELTO_CLOUD_REPLY(quib_cloud::SampleReply, "SampleReply", required("upload_audio", &R::upload_audio));
VELTO_CLOUD_REPLY(quib_cloud::StatsResponse, "StatsResponse", required("days", &R::days));
VELTO_CLOUD_REPLY(quib_cloud::AccountReply, "AccountInfo", required("email", &R::email),
                  field("nickname", &R::nickname), required("created_at", &R::created_at),
                  required("sessions", &R::sessions));

#undef VELTO_CLOUD_REPLY

}  // namespace velto::json

namespace velto::quib_cloud {

// Reads one whole reply body as R (whitespace may surround it).
template <class R>
json::Result<R> read_reply(std::string_view body) {
  return json::read_whole<R>(body, [](json::Reader& r) { return json::read_record(r, json::Fields<R>::table); });
}

// Any one JSON document (the plain-JSON requests).
inline json::Result<json::Value> read_value_reply(std::string_view body) { return json::Value::parse(body); }

}  // namespace velto::quib_cloud
