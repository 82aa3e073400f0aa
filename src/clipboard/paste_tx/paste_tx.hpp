#pragma once
// The reliable paste transaction.
//
// Instead of writing the transcript to the clipboard, pressing the chord and
// restoring after a fixed delay, a transaction takes the clipboard with a
// connection of its own on a thread of its own, offers the transcript on
// request (hidden from clipboard managers), presses the paste chord, counts
// the target's reads of the text, and puts the previous clipboard back only
// once the reads have gone quiet, a time-out has passed, or someone else has
// taken the clipboard meanwhile (then it leaves it alone). It presses the
// auto-submit chord when the paste was actually read, and with "copy to
// clipboard" leaves the transcript as plain text instead of restoring.
//
// X11: the previous clipboard is every target its owner offered (each up to
// 64 MiB); "restored" means this transaction's connection owns those targets
// again and serves them until another client takes the clipboard, when its
// thread ends.
//
// Threads: reliable_paste runs on the main thread with the input-simulator
// lock held and returns once the chord is sent; the transaction's thread
// saves, publishes, serves, settles and restores. The main thread waits at
// most kPublishLimit for the publication (then the caller falls back to the
// legacy paste); each read of the previous owner is bounded by its own
// time-out. A new transaction first finishes an unsettled predecessor.
//
// Log targets: "velto_app_lib::paste_tx" (clipboard reads),
// "velto_app_lib::paste_tx::x11" (everything else); every text begins with
// "[reliable-paste]".

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "clipboard/input.hpp"
#include "json/wire_enums.hpp"
#include "platform/shell/shell.hpp"

namespace velto::paste_tx {

inline constexpr std::string_view kLogTarget = "velto_app_lib::paste_tx";
inline constexpr std::string_view kTxLogTarget = "velto_app_lib::paste_tx::x11";

inline constexpr auto kTick = std::chrono::milliseconds(25);
inline constexpr auto kQuiet = std::chrono::milliseconds(200);
inline constexpr auto kTimeout = std::chrono::seconds(8);
inline constexpr auto kFailedChordTimeout = std::chrono::milliseconds(500);
inline constexpr auto kPublishLimit = std::chrono::milliseconds(2000);
// How long a new transaction waits for its predecessor to finish.
inline constexpr auto kTakeOverLimit = std::chrono::milliseconds(1000);

// Starts a transaction (main thread, simulator locked). Success: the
// transcript was published and a chord was attempted (a failed chord still
// succeeds; the transaction then restores quickly). Error: nothing was
// published.
std::expected<void, std::string> reliable_paste(const platform::shell::AppHandle& app, const std::string& text,
                                                PasteMethod method, input::Locked& sim, bool auto_submit,
                                                AutoSubmitKey auto_submit_key, ClipboardHandling clipboard_handling);

// Transaction threads still running (settling, or serving what they put
// back).
std::size_t live_transactions();
// Ends every transaction thread, waiting at most `limit` (end of the
// program; tests). Transactions started later run normally.
void shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace velto::paste_tx
