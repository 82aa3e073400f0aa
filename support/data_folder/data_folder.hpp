#pragma once
// The names of the files and folders the program keeps in its application
// data folder ($XDG_DATA_HOME/<identifier>, or "Data" beside the executable
// in portable mode). Every writer takes its name from here, and `kNames`
// lists them all: what is added to the folder is added to the list in the
// same stroke, and whatever keeps the pages away from the program's own
// files (a page's key-value store) sees every one of them.
//
// The names are stored on disk and are used byte for byte; never rename one.
//
// Writers also make siblings of these names in the same folder: the
// temporary files of an atomic write ("<name>.tmp-XXXXXX"), copies kept
// aside ("<name>.bak", "<name>.<n>.bak"), SQLite's journal, log and index
// ("<name>-journal", "<name>-wal", "<name>-shm"). `is_own_entry` covers them.

#include <array>
#include <string_view>

namespace velto::data_folder {

// The settings record (a key-value store file).
inline constexpr std::string_view kSettingsStore = "settings_store.json";
// The history database, with SQLite's journal files beside it.
inline constexpr std::string_view kHistoryDatabase = "history.db";
// Dictated and imported recordings, with the entries and deletion records
// kept beside them.
inline constexpr std::string_view kRecordings = "recordings";
// Speech model files and their partial downloads.
inline constexpr std::string_view kModels = "models";
// The program's log files.
inline constexpr std::string_view kLogs = "logs";
// Improvement samples not yet uploaded.
inline constexpr std::string_view kImproveQueue = "improve_queue";
// The cloud account state of this computer.
inline constexpr std::string_view kCloudStore = "quib_cloud.json";
// Dictation statistics.
inline constexpr std::string_view kStats = "quib_stats.json";
// The per-application rules fetched from the cloud.
inline constexpr std::string_view kAppRules = "app_rules.json";
// Whether the custom words still have to be sent to the cloud.
inline constexpr std::string_view kWordsSync = "quib_words_sync.json";
// What auto-learn has seen of the corrections made after a dictation.
inline constexpr std::string_view kAutoLearnRecords = "auto_learn_records.json";
// The key that protects stored secrets (here in portable mode; otherwise in
// the user config folder under the same name).
inline constexpr std::string_view kDpapiKey = "dpapi.key";
// The web views' storage (local storage, cookies, caches).
inline constexpr std::string_view kWebview = "webview";
// The user's hooks ("hooks/transcription").
inline constexpr std::string_view kHooks = "hooks";
// The user's own feedback sounds.
inline constexpr std::string_view kCustomStartSound = "custom_start.wav";
inline constexpr std::string_view kCustomStopSound = "custom_stop.wav";
// The model hub's cache in portable mode (HF_HOME).
inline constexpr std::string_view kHubCache = "huggingface";
// The single-instance socket and its lock, named after the application's
// identifier: in the runtime folder, or here when there is no private one.
inline constexpr std::string_view kInstanceSocket = "tw.ornel.quibquibquib.sock";
inline constexpr std::string_view kInstanceLock = "tw.ornel.quibquibquib.lock";

inline constexpr std::array kNames = {
    kSettingsStore,    kHistoryDatabase, kRecordings,     kModels,       kLogs,
    kImproveQueue,     kCloudStore,      kStats,          kAppRules,     kWordsSync,
    kAutoLearnRecords, kDpapiKey,        kWebview,        kHooks,        kCustomStartSound,
    kCustomStopSound,  kHubCache,        kInstanceSocket, kInstanceLock,
};

// Whether `entry`, one component of a path in the data folder, is one of
// the names or a sibling of one: the name itself, or the name followed by
// "." or "-" and anything.
constexpr bool is_own_entry(std::string_view entry) {
  for (std::string_view name : kNames) {
    if (!entry.starts_with(name)) continue;
    if (entry.size() == name.size()) return true;
    const char next = entry[name.size()];
    if (next == '.' || next == '-') return true;
  }
  return false;
}

}  // namespace velto::data_folder
