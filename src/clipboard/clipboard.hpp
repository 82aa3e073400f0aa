#pragma once
// Delivery of a finished transcript into the focused application.
//
// `paste` reads the delivery settings once, optionally appends a space, and
// delivers by the paste method: not at all, by typing, by running the
// user's external script, or through the clipboard and a paste chord (the
// reliable paste transaction when `reliable_paste` is on, the legacy
// save / write / chord / wait / restore sequence otherwise and as its
// fallback). Then it optionally presses the auto-submit chord and leaves the
// transcript on the clipboard.
//
// Every synthesised input runs on the main thread (the operations below,
// handed over with run_on_main) and is awaited with a bound. One delivery
// lock serialises deliveries; every wait inside a delivery is bounded, so a
// stuck delivery is reported and the next one proceeds.
//
// The legacy path saves every target of the clipboard (not only its text or
// image) and never empties a clipboard it could not read: when the save
// fails, the transcript stays on the clipboard.
//
// The external script runs without arguments and without a shell; the text
// comes on its standard input (then end of file), never on its command line,
// which every local user could read; its output and error go to /dev/null.
// Its path must be an absolute path to an executable regular file; it is
// stopped (with its process group) after kScriptLimit and reported.
//
// Threads: `paste` blocks (sleeps, waits for the main thread and the
// script) and must not be called on the main thread. The main-thread
// operations run on the main thread only.
//
// Log target: "velto_app_lib::clipboard".

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "json/wire_enums.hpp"
#include "platform/shell/shell.hpp"
#include "utils/clock.hpp"

namespace velto::clipboard {

inline constexpr auto kAutoSubmitPause = std::chrono::milliseconds(50);
inline constexpr auto kScriptLimit = std::chrono::seconds(30);
// Bound on one main-thread operation (typing adds kTypingLimitPerByte for
// every byte of the text).
inline constexpr auto kMainThreadLimit = std::chrono::milliseconds(10000);
inline constexpr auto kTypingLimitPerByte = std::chrono::milliseconds(10);

// Success carries whether the focused window runs elevated.
using PasteOutcome = std::expected<bool, std::string>;

PasteOutcome paste(const std::string& text, const platform::shell::AppHandle& app);

// At the program's exit: what the program owns on the clipboard (the user's
// clipboard put back after a paste, a copied transcript) is handed to the
// clipboard manager, if one runs, and the owners end. Logged; never fails.
void close_at_exit(const platform::shell::AppHandle& app);

// ---- Main-thread operations -------------------------------------------------------
std::expected<void, std::string> send_paste_chord(const platform::shell::AppHandle& app, PasteMethod method);
std::expected<void, std::string> type_text(const platform::shell::AppHandle& app, const std::string& text);
std::expected<void, std::string> press_auto_submit(const platform::shell::AppHandle& app, AutoSubmitKey key);
std::expected<void, std::string> run_reliable_paste(const platform::shell::AppHandle& app, const std::string& text,
                                                    PasteMethod method, ClipboardHandling clipboard_handling,
                                                    bool auto_submit, AutoSubmitKey auto_submit_key);

// The external script step on its own (path checks, start, bounded wait).
std::expected<void, std::string> run_external_script(const std::optional<std::string>& path,
                                                     const std::string& text, utils::Clock& clock);

}  // namespace velto::clipboard
