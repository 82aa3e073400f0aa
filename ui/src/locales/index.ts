// English-only stand-in for the interface's locale tables until the full
// tables arrive; it has the same exports: `resources` (the tables present
// from the start, in i18next's form, English assembled with the product
// name and its `quib` group), `ensureLocale` (loads another language into
// an i18next instance), `SUPPORTED_LANGUAGES`, `pickLanguage(appLanguage,
// systemLocales)`, `isRtl(code)` and `noticeTextKeys(code, platform)`.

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
  onboarding: { permissions: { titleWindows: "Microphone access" }, migration: { title: "Update your model" } },
  quib: {
    sidebar: { customWords: "Custom Words", settings: "Settings", home: "Home" },
    onboarding: { welcome: { title: "Speak, and it's typed." } },
    consent: { title: "Before You Start" },
    update: { ready: "Restart to update" },
  },
};

export const NAMESPACE = "translation";

/** The tables present from the start, in i18next's form (language -> namespace -> tree). */
export const resources: Record<string, Record<string, LocaleTree>> = { en: { [NAMESPACE]: en } };

/** The part of an i18next instance that `ensureLocale` uses. */
export interface ResourceStore {
  hasResourceBundle(lng: string, ns: string): boolean;
  addResourceBundle(lng: string, ns: string, resources: LocaleTree, deep?: boolean, overwrite?: boolean): unknown;
}

/** Loads a locale's table into an i18next instance unless it is there already. */
export async function ensureLocale(i18n: ResourceStore, lang: string): Promise<void> {
  if (i18n.hasResourceBundle(lang, NAMESPACE)) return;
  throw new Error(`No interface texts for language "${lang}"`);
}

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

const NOTICE_KEYS: Record<string, [string, string | null]> = {
  TranscriptionFailed: ["errors.transcriptionFailedTitle", null],
  PasteFailed: ["errors.pasteFailedTitle", "errors.pasteFailed"],
  PasteBlockedElevated: ["errors.pasteBlockedElevatedTitle", "errors.pasteBlockedElevated"],
  NoMicrophone: ["errors.noInputDeviceTitle", "errors.noInputDevice"],
  MicrophoneSilent: ["errors.microphoneSilentTitle", "errors.microphoneSilent"],
  MicPermissionDenied: ["errors.micPermissionDeniedTitle", "errors.micPermissionDenied"],
  RecordingFailed: ["errors.recordingFailedTitle", null],
  ModelLoadFailed: ["errors.modelLoadFailedTitle", "errors.modelLoadFailed"],
  NoModelSelected: ["errors.noModelSelectedTitle", "errors.noModelSelected"],
  PostProcessFailed: ["errors.postProcessFailedTitle", "errors.postProcessFailed"],
  FileTranscriptionFailed: ["errors.fileTranscriptionFailedTitle", null],
  FilePostProcessFailed: ["errors.filePostProcessFailedTitle", "errors.filePostProcessFailed"],
  AiUnavailable: ["errors.aiUnavailableTitle", "errors.aiUnavailable"],
  AiIncomplete: ["errors.aiIncompleteTitle", "errors.aiIncomplete"],
};

/** The keys of a notice's texts; the microphone explanation is per platform with a generic fallback. */
export function noticeTextKeys(
  code: string,
  platform: string,
): { title: string; explanation: string | null; fallbackExplanation: string | null } | null {
  const keys = NOTICE_KEYS[code];
  if (!keys) return null;
  if (code === "MicPermissionDenied")
    return { title: keys[0], explanation: `${keys[1]}.${platform}`, fallbackExplanation: "errors.micPermissionDenied.generic" };
  return { title: keys[0], explanation: keys[1], fallbackExplanation: null };
}
