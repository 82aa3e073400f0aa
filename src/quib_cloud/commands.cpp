/*
 * Carries out the account, nickname and consent commands by combining requests to the service with
 * changes to the local CloudStore. Most bodies make one call, return its error text on failure,
 * and touch the store only after success; logout and the nickname change differ in that order.
 * Those that change the sign-in or nickname on a page's request finish with emit_cloud_changed(),
 * after the store is written, so a listener that reloads sees the new state.
 */
#include "quib_cloud/commands.hpp"

#include "quib_cloud/call.hpp"
#include "quib_cloud/replies.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "text/text_util.hpp"
#include "utils/utf8.hpp"

namespace velto::quib_cloud {

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::expected<ipc::CloudStatus, std::string> quib_cloud_status(const AppHandle&) {
  // One snapshot serves the whole body, so the offline answer and the comparisons below rest on
  // the same state.
  const CloudStore start = CloudStore::load();
  // The answers that come from the store alone: never registered, and the
  // service out of reach. AI cleanup can be used now unless the service is.
  auto from_store = [&](bool started, std::optional<std::string> email, bool offline) {
    ipc::CloudStatus s;
    s.started = started;
    s.active = !offline;
    s.email = std::move(email);
    s.nickname = start.nickname;
    s.login_available = false;
    s.ai_enabled = true;
    s.offline = offline;
    return s;
  };
  // Must come before the call, which would register the computer: merely asking for the status
  // must not do that.
  if (!start.device_token) return from_store(false, std::nullopt, false);
  CallTrace trace;
  auto reply = call<ipc::StatusResponse>(Method::Get, "/v1/status", std::nullopt, nullptr, &trace);
  if (!reply) {
    // Only a missing reply counts as offline. A 500 reported as "unknown", for example, is
    // returned as an error.
    if (reply.error().error != "network") return std::unexpected(reply.error().error);
    return from_store(true, start.email, true);
  }
  ipc::CloudStatus out;
  const ipc::StatusResponse& r = *reply;
  // Four cases: the service's nickname wins over ours; ours is sent when the account has none;
  // with neither, the answer is empty; and without a user the local one is shown.
  if (r.user && r.user->nickname) {
    out.nickname = r.user->nickname;
    if (start.nickname != r.user->nickname) CloudStore::set_nickname(r.user->nickname);
  } else if (r.user && start.nickname) {
    // The service lost the nickname (or never had it): send ours; its
    // outcome changes nothing here.
    (void)push_nickname(*start.nickname);
    out.nickname = start.nickname;
  } else if (r.user) {
    out.nickname = std::nullopt;
  } else {
    out.nickname = start.nickname;
  }
  if (r.user) {
    out.email = r.user->email;
  } else {
    out.email = std::nullopt;
    // The service no longer knows the session this request carried: forget
    // it, unless a newer sign-in has replaced it meanwhile.
    if (start.session_token && trace.session_token) CloudStore::forget_session_if(trace.session_token);
  }
  out.started = true;
  out.login_available = r.login_available;
  out.ai_enabled = r.ai_enabled;
  out.offline = false;
  out.active = r.ai_enabled;
  return out;
}

std::expected<ipc::AccountInfo, std::string> quib_cloud_account(const AppHandle&) {
  // Without this test the call would go out with no session, and might first register the
  // computer.
  if (!CloudStore::load().session_token) return std::unexpected(std::string("unauthorized"));
  auto reply = call<AccountReply>(Method::Get, "/v1/account");
  if (!reply) return std::unexpected(reply.error().error);
  return ipc::AccountInfo{std::move(reply->email), std::move(reply->nickname), reply->created_at,
                          std::move(reply->sessions)};
}

std::expected<void, std::string> quib_cloud_logout_session(const AppHandle&, const std::string& id) {
  json::Value body;
  body.set("id", id);
  auto r = call<json::Value>(Method::Post, "/v1/account/logout", std::move(body));
  if (!r) return std::unexpected(r.error().error);
  return {};
}

std::expected<void, std::string> quib_cloud_logout_others(const AppHandle&) {
  json::Value body;
  // The same path serves both sign-outs; the field in the body, "id" or "others", tells them
  // apart.
  body.set("others", true);
  auto r = call<json::Value>(Method::Post, "/v1/account/logout", std::move(body));
  if (!r) return std::unexpected(r.error().error);
  return {};
}

std::expected<void, std::string> quib_cloud_delete_account(const AppHandle&, const std::string& confirm) {
  // The typed address goes to the service as typed, trimmed: the service
  // knows the account's address and decides whether it names it (the one
  // stored here may be stale).
  std::string typed(text_util::trim(confirm));
  json::Value body;
  body.set("confirm", std::move(typed));
  auto r = call<json::Value>(Method::Post, "/v1/account/delete", std::move(body));
  if (!r) return std::unexpected(r.error().error);
  // Reached only after the service agreed, so a refused deletion leaves the sign-in untouched. The
  // argument true also drops the nickname, which quib_cloud_logout() keeps.
  CloudStore::sign_out(true);
  emit_cloud_changed();
  return {};
}

// Works in two passes: the first collapses white space, the second checks the result. "  Ann   Lee
// " becomes "Ann Lee", 7 characters, and passes; "9lives" fails on its first character.
std::optional<std::string> validate_nickname(std::string_view text) {
  // Split at white space, drop empty pieces, join with one space.
  std::string normal;
  std::string piece;
  std::size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    // The space is added only before a later piece, so the result has none at either end.
    if (!normal.empty()) normal += ' ';
    normal += piece;
    piece.clear();
  };
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utils::decode_utf8_at(text, pos);
    // Steps over a byte the decoder did not consume, or the loop would never end. Such a byte is
    // kept in the piece and refused by the ASCII check below.
    if (pos == start) ++pos;
    if (text_util::is_white_space(c)) {
      flush();
    } else {
      piece.append(text.substr(start, pos - start));
    }
  }
  flush();
  // The emptiness test must come first, since front() on an empty string is undefined.
  if (normal.empty() || !ascii_letter(normal.front())) return std::nullopt;
  std::size_t characters = 0;
  for (unsigned char c : normal) {
    if (c >= 0x80) return std::nullopt;
    const bool ok = ascii_letter(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return std::nullopt;
    // Non-ASCII bytes have already been refused, so counting bytes counts characters.
    ++characters;
  }
  if (characters > 20) return std::nullopt;
  return normal;
}

std::expected<std::optional<std::string>, std::string> quib_cloud_set_nickname(const AppHandle&,
                                                                                const std::string& nickname) {
  std::optional<std::string> next;
  // Blank input is a request to clear the nickname, not an error: next stays empty and the service
  // is sent "".
  if (!text_util::trim(nickname).empty()) {
    next = validate_nickname(nickname);
    if (!next) return std::unexpected(std::string("bad_nickname"));
  }
  // Stored before it is sent, so a failed push returns an error while the new nickname stays here.
  // A later status reply that carries a different nickname replaces it.
  const CloudStore updated = CloudStore::set_nickname(next);
  if (updated.session_token) {
    if (auto pushed = push_nickname(next.value_or("")); !pushed) return std::unexpected(pushed.error());
  }
  emit_cloud_changed();
  return next;
}

std::expected<void, std::string> quib_cloud_refresh_words(const AppHandle& app) {
  // The hook may be unset, in which case nothing happens and the command still succeeds.
  if (auto sync = hooks().sync_words) sync(app);
  return {};
}

std::expected<void, std::string> quib_cloud_logout(const AppHandle&) {
  // Must precede sign_out(), because the call takes the session token from the store. Its result
  // is dropped so that signing out here works without the service.
  if (CloudStore::load().session_token) (void)call<json::Value>(Method::Post, "/v1/logout");
  CloudStore::sign_out(false);
  emit_cloud_changed();
  return {};
}

ipc::ConsentState quib_consent_state() {
  const CloudStore s = CloudStore::load();
  ipc::ConsentState out;
  out.improve = s.consent_improve.has_value();
  // An absent improve consent does not cause the question; an outdated one does. With current
  // terms and improve at another version, needed is true.
  out.needed = !(s.consent_terms == kConsentVersion && (!s.consent_improve || s.consent_improve == kConsentVersion));
  // Terms recorded at another version are outdated, not lost, so the damaged copy is looked up
  // only when there are none.
  if (out.needed && !s.consent_terms) {
    if (auto damaged = CloudStore::damage_behind_lost_consent()) out.damaged_store = damaged->string();
  }
  return out;
}

}  // namespace velto::quib_cloud
