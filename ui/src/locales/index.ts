// English-only stand-in for the interface's locale tables until the full
// tables arrive; it has the same exports. `resources`: language code to its
// table (the nested key tree, already assembled: product name in place, the
// `quib` group added where a language has one), or to a function that loads
// it; `SUPPORTED_LANGUAGES`: the selectable languages in order;
// `pickLanguage(appLanguage, systemLocales)`: the code to show (the setting
// when it names a supported language, else the first system locale that
// does, else "en"); `isRtl(code)`: whether the language is written right to
// left.

export type LocaleTree = { [key: string]: string | string[] | LocaleTree };

export type SupportedLanguage = {
  code: string;
  name: string;
  nativeName: string;
  priority: number;
};

const en: LocaleTree = {
  common: { close: "Close", loading: "Loading..." },
  errors: {
    transcriptionFailedTitle: "Transcription Failed",
    pasteFailedTitle: "Failed to Paste Text",
    pasteFailed: "Text could not be pasted into the active application.",
    pasteBlockedElevatedTitle: "Can't Paste into Admin Apps",
    pasteBlockedElevated:
      "The active application is running as administrator, so Quibquibquib can't paste into it. You can copy the transcript from History.",
    noInputDeviceTitle: "No Microphone Found",
    noInputDevice: "No audio input device was detected. Please connect a microphone or headset and try again.",
    microphoneSilentTitle: "Microphone Is Silent",
    microphoneSilent:
      "Your microphone sent only silence. Check that it isn't muted, or choose a different microphone in Settings.",
    micPermissionDeniedTitle: "Microphone Access Denied",
    micPermissionDenied: {
      generic:
        "Microphone access was denied by the operating system. Please grant microphone permission in your system settings.",
      linux: "Grant microphone access in your system's sound or privacy settings.",
    },
    recordingFailedTitle: "Failed to Start Recording",
    modelLoadFailedTitle: "Failed to Load Model",
    modelLoadFailed: "Quibquibquib couldn't load this model. Try again or choose a different one.",
    noModelSelectedTitle: "No Model Selected",
    noModelSelected: "Download or select a model in Settings > Models.",
    postProcessFailedTitle: "Pasted Without Post-Processing",
    postProcessFailed: "Post Process didn't finish, so the transcript was pasted as is.",
    fileTranscriptionFailedTitle: "File Transcription Failed",
    filePostProcessFailedTitle: "Transcribed Without Post-Processing",
    filePostProcessFailed: "Post Process didn't finish, so the transcript was saved as is.",
    aiUnavailableTitle: "AI Cleanup Unavailable",
    aiUnavailable: "AI cleanup isn't available right now, so your text was pasted as is. Please try again later.",
    aiIncompleteTitle: "AI Cleanup Incomplete",
    aiIncomplete:
      "The cleaned-up text left out or changed too much of what you said, so your text was pasted as is.",
    modelDownloadFailed: "Model download failed",
  },
  footer: {
    checkingUpdates: "Checking for updates...",
    updateAvailableShort: "Update available",
    upToDate: "Up to date",
    updateCheckingDisabled: "Update Checking Disabled",
    downloading: "Downloading... {{progress}}%",
    installing: "Installing...",
    preparing: "Preparing...",
    checkForUpdates: "Check for updates",
    portableUpdateTitle: "Manual update required",
    portableUpdateMessage: "Download the installer to update.",
    portableUpdateButton: "Download installer",
    portableUpdateBrowseMessage: "Open the releases page to download the update.",
    portableUpdateBrowseButton: "Open GitHub Releases",
  },
  notices: {
    errorOne: "{{n}} error",
    errorMany: "{{n}} errors",
    warningOne: "{{n}} warning",
    warningMany: "{{n}} warnings",
    errorsAndWarnings: "{{errors}}, {{warnings}}",
  },
  overlay: { transcribing: "Transcribing...", processing: "Processing...", loadingModel: "Loading model..." },
  settings: {
    history: {
      title: "History",
      transcribing: "Transcribing...",
      transcribingPercent: "Transcribing, {{percent}}%",
      waiting: "Waiting to transcribe",
    },
    models: { title: "Models" },
  },
  sidebar: { history: "History" },
  quib: {
    sidebar: { customWords: "Custom Words", settings: "Settings", home: "Home" },
    update: { ready: "Restart to update" },
  },
};

export const resources: Record<string, LocaleTree | (() => Promise<LocaleTree>)> = { en };

export const SUPPORTED_LANGUAGES: readonly SupportedLanguage[] = [
  { code: "en", name: "English", nativeName: "English", priority: 1 },
];

export function pickLanguage(appLanguage: string | null | undefined, systemLocales: readonly string[]): string {
  void appLanguage;
  void systemLocales;
  return "en";
}

export function isRtl(code: string): boolean {
  const base = code.split("-")[0]?.toLowerCase();
  return base === "ar" || base === "he";
}
