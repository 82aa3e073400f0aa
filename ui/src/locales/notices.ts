// The texts of the program's notices (notices list, toasts and overlay): for
// each notice code the key of its title and, for most codes, of its
// explanation.

export interface NoticeTextKeys {
  readonly title: string;
  /** Null when the code has no explanation (the notice's detail stands in). */
  readonly explanation: string | null;
}

export const NOTICE_TEXT_KEYS = {
  TranscriptionFailed: { title: "errors.transcriptionFailedTitle", explanation: null },
  PasteFailed: { title: "errors.pasteFailedTitle", explanation: "errors.pasteFailed" },
  PasteBlockedElevated: { title: "errors.pasteBlockedElevatedTitle", explanation: "errors.pasteBlockedElevated" },
  NoMicrophone: { title: "errors.noInputDeviceTitle", explanation: "errors.noInputDevice" },
  MicrophoneSilent: { title: "errors.microphoneSilentTitle", explanation: "errors.microphoneSilent" },
  MicPermissionDenied: { title: "errors.micPermissionDeniedTitle", explanation: "errors.micPermissionDenied" },
  RecordingFailed: { title: "errors.recordingFailedTitle", explanation: null },
  ModelLoadFailed: { title: "errors.modelLoadFailedTitle", explanation: "errors.modelLoadFailed" },
  NoModelSelected: { title: "errors.noModelSelectedTitle", explanation: "errors.noModelSelected" },
  PostProcessFailed: { title: "errors.postProcessFailedTitle", explanation: "errors.postProcessFailed" },
  FileTranscriptionFailed: { title: "errors.fileTranscriptionFailedTitle", explanation: null },
  FilePostProcessFailed: { title: "errors.filePostProcessFailedTitle", explanation: "errors.filePostProcessFailed" },
  AiUnavailable: { title: "errors.aiUnavailableTitle", explanation: "errors.aiUnavailable" },
  AiIncomplete: { title: "errors.aiIncompleteTitle", explanation: "errors.aiIncomplete" },
  NotSaved: { title: "errors.notSavedTitle", explanation: null },
} as const satisfies Record<string, NoticeTextKeys>;

type NoticeCode = keyof typeof NOTICE_TEXT_KEYS;

/** The generic microphone explanation, for a platform without its own text. */
export const MIC_PERMISSION_GENERIC_KEY = "errors.micPermissionDenied.generic";

/**
 * The keys of a notice's texts. The microphone-permission explanation is
 * per platform ("windows", "macos", "linux"): its key is the platform's,
 * and `fallbackExplanation` names the generic text to use when the tables
 * have none for that platform.
 */
export function noticeTextKeys(
  code: string,
  platform: string,
): { title: string; explanation: string | null; fallbackExplanation: string | null } | null {
  if (!Object.hasOwn(NOTICE_TEXT_KEYS, code)) return null;
  const keys: NoticeTextKeys = NOTICE_TEXT_KEYS[code as NoticeCode];
  if (code === "MicPermissionDenied") {
    return {
      title: keys.title,
      explanation: `${keys.explanation}.${platform}`,
      fallbackExplanation: MIC_PERMISSION_GENERIC_KEY,
    };
  }
  return { title: keys.title, explanation: keys.explanation, fallbackExplanation: null };
}
