#pragma once
// The clipboard: reading every target the current owner offers, owning the
// clipboard with targets of our own, and a service that keeps an owner alive
// for what the program puts on the clipboard.
//
// X keeps no copy of clipboard data: whoever owns the CLIPBOARD selection
// serves every read. So the program's clipboard content is served by an owner
// of its own, a Connection on a thread that serves requests until another
// client takes the selection.
//
// Backings of Connection:
//   - X11 (platform/clipboard/linux): a private connection with an unmapped
//     window. Reading converts the target, checks the size of what arrived
//     before taking it, and follows INCR for large data, each answer bounded
//     by its time-out and the whole read by one deadline. Owning sets the
//     selection owner with a server timestamp and verifies it; requests are
//     served with INCR above the display's request size, MULTIPLE included.
//     "Text targets" are UTF8_STRING, text/plain;charset=utf-8, text/plain,
//     STRING and TEXT. A hidden offer also carries
//     "x-kde-passwordManagerHint" = "secret", which clipboard managers and
//     history tools honour. Handing over follows the freedesktop clipboard
//     manager convention: SAVE_TARGETS converted on CLIPBOARD_MANAGER.
//   - FakeBoard/FakeConnection (platform/clipboard/fake): an in-memory
//     display with a third-party owner, readers, take-overs, a clipboard
//     manager and failures, and serve() sleeping on an injected clock.
//
// What every backing shares (the order and budgets of a save) is done once,
// in Connection::save.
//
// Contracts: a Connection belongs to one thread. read blocks at most for its
// limits, save for its limits (one read running at its end is cut to what is
// left), own and clear for a few round trips, hand_over for its limit;
// serve(d) blocks for at most `d`. ClipboardService may be called from any
// thread; each call is bounded (kOwnerStartLimit for the owner's start plus
// the read limits; the exit hand-over by kHandOverLimit).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform::clipboard {

using Duration = std::chrono::nanoseconds;

// Saved targets are kept up to this size each (64 MiB); larger ones are
// skipped.
inline constexpr std::size_t kMaxTargetBytes = 67108864;
// Each answer of the owner (and each INCR chunk) must come within this.
inline constexpr Duration kReadTimeout = std::chrono::milliseconds(1000);
// One read of one target ends within this, however the owner sends it.
inline constexpr Duration kReadLimit = std::chrono::milliseconds(5000);
// One save of the whole clipboard keeps at most this many bytes and ends
// within this time; targets past either budget are skipped.
inline constexpr std::size_t kSaveByteLimit = std::size_t{128} << 20;
inline constexpr Duration kSaveTimeLimit = std::chrono::milliseconds(5000);
// An owner thread that has not taken the selection within this has failed.
inline constexpr Duration kOwnerStartLimit = std::chrono::milliseconds(2000);
// At exit, the clipboard manager has this long to take the program's
// clipboard content.
inline constexpr Duration kHandOverLimit = std::chrono::milliseconds(3000);

// The bounds of one read.
struct ReadLimits {
  Duration per_answer = kReadTimeout;  // each answer and each INCR chunk
  Duration total = kReadLimit;         // the whole read
  std::size_t cap = kMaxTargetBytes;   // bytes of the target
};

// The budgets of one save.
struct SaveLimits {
  Duration per_answer = kReadTimeout;
  std::size_t per_target = kMaxTargetBytes;
  Duration total = kSaveTimeLimit;
  std::size_t total_bytes = kSaveByteLimit;
};

// One target's data as the owner gave it: the target name, the data's type
// name, its format (8, 16 or 32) and the bytes as Xlib hands them over.
struct TargetData {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;
  friend bool operator==(const TargetData&, const TargetData&) = default;
};

// The whole clipboard at one moment.
struct Snapshot {
  bool had_owner = false;
  std::vector<TargetData> targets;
  const TargetData* find(std::string_view target) const;
};

// What an owner of ours offers.
struct Offer {
  std::vector<TargetData> fixed;     // served as stored
  std::optional<std::string> text;   // UTF-8, served under every text target
  bool hidden = false;               // adds the password-manager hint
};

// Whether `target` is one of the text targets.
bool is_text_target(std::string_view target);

class Connection {
 public:
  virtual ~Connection() = default;

  // Every target the current owner offers, except the protocol's own
  // (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS, DELETE, INSERT_*): the text
  // targets first, then the others in the owner's order. A target that
  // fails, times out, is larger than `per_target` or than what is left of
  // `total_bytes` is skipped; once `total` has passed, the rest is skipped.
  // Error: the owner did not list its targets in time.
  std::expected<Snapshot, std::string> save(const SaveLimits& limits = {});
  // Whether any client owns the clipboard.
  virtual bool has_owner() = 0;
  // The names of the targets the current owner lists (its TARGETS).
  virtual std::expected<std::vector<std::string>, std::string> targets(const ReadLimits& limits) = 0;
  // One target of the current owner, within `limits`.
  virtual std::expected<TargetData, std::string> read(std::string_view target, const ReadLimits& limits) = 0;
  // Takes the clipboard with `offer` (verified). Replaces a previous offer
  // of this connection.
  virtual std::expected<void, std::string> own(Offer offer) = 0;
  // Empties the clipboard (no owner), whoever owns it.
  virtual std::expected<void, std::string> clear() = 0;
  // Serves requests for up to `d`; returns early once ownership is lost
  // and no transfer is pending.
  virtual void serve(Duration d) = 0;
  // This connection owns the clipboard (no other client has taken it since).
  virtual bool owns() const = 0;
  // Asks the clipboard manager to keep a copy of what this connection owns
  // (its offer must not be hidden), serving the manager's reads until it
  // answers or `limit` passes. Error: nothing owned, no clipboard manager,
  // the manager refused or did not answer in time.
  virtual std::expected<void, std::string> hand_over(Duration limit) = 0;

  // Called on the serving thread for each request of a text target of the
  // offer, with the target's name, before the text is handed over.
  std::function<void(std::string_view target)> on_text_read;
};

using ConnectionFactory = std::function<std::expected<std::unique_ptr<Connection>, std::string>()>;

// Connections to the X display `display_name` ("" = $DISPLAY).
ConnectionFactory x11_connections(std::string display_name = {});

// Keeps owners alive for the program's clipboard content: each write starts
// an owner thread with a connection of its own that serves the content until
// another client takes the clipboard (or the service is shut down).
class ClipboardService {
 public:
  explicit ClipboardService(ConnectionFactory connect);
  ~ClipboardService();
  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;

  // The whole clipboard (within the default SaveLimits).
  std::expected<Snapshot, std::string> save();
  // The clipboard's text (UTF8_STRING, else STRING).
  std::expected<std::string, std::string> read_text();
  // Plain text, visible to clipboard managers.
  std::expected<void, std::string> write_text(std::string text);
  // Puts a snapshot back: its targets are owned and served again; a
  // snapshot of an empty clipboard empties it.
  std::expected<void, std::string> restore(const Snapshot& snapshot);
  // Empties the clipboard.
  std::expected<void, std::string> clear();
  // Serves `offer` from an owner thread of its own (what write_text and
  // restore do); `connection` is used when given, otherwise a new one.
  std::expected<void, std::string> hold(Offer offer, std::unique_ptr<Connection> connection = nullptr);
  // Ends every owner thread (bounded); the clipboard is then empty.
  void shutdown();
  // At the program's exit: what the program owns on the clipboard (unless
  // hidden) is first handed to the clipboard manager, within
  // kHandOverLimit; then every owner thread ends as in shutdown(). True when
  // the manager took it, false when there was nothing to hand over, an
  // error when no manager runs or it did not take it.
  std::expected<bool, std::string> shutdown_at_exit();

  ConnectionFactory& factory() { return connect_; }

 private:
  struct Holder;
  void reap();
  std::expected<bool, std::string> end_holders(bool hand_over);

  ConnectionFactory connect_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Holder>> holders_;
};

}  // namespace velto::platform::clipboard
