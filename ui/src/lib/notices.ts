// How a notice of the program reads: the text keys of each notice code's
// title and explanation. Views show the translated texts, never the code.
import type { Notice, NoticeCode } from "./bindings/records";
import { platformName } from "./platform";

type Entry = { title: string; explanation?: string };

export const NOTICE_TEXTS: Readonly<Record<NoticeCode, Entry>> = {
  TranscriptionFailed: { title: "errors.transcriptionFailedTitle" },
  PasteFailed: { title: "errors.pasteFailedTitle", explanation: "errors.pasteFailed" },
  PasteBlockedElevated: { title: "errors.pasteBlockedElevatedTitle", explanation: "errors.pasteBlockedElevated" },
  NoMicrophone: { title: "errors.noInputDeviceTitle", explanation: "errors.noInputDevice" },
  MicrophoneSilent: { title: "errors.microphoneSilentTitle", explanation: "errors.microphoneSilent" },
  MicPermissionDenied: { title: "errors.micPermissionDeniedTitle", explanation: "errors.micPermissionDenied" },
  RecordingFailed: { title: "errors.recordingFailedTitle" },
  ModelLoadFailed: { title: "errors.modelLoadFailedTitle", explanation: "errors.modelLoadFailed" },
  NoModelSelected: { title: "errors.noModelSelectedTitle", explanation: "errors.noModelSelected" },
  PostProcessFailed: { title: "errors.postProcessFailedTitle", explanation: "errors.postProcessFailed" },
  FileTranscriptionFailed: { title: "errors.fileTranscriptionFailedTitle" },
  FilePostProcessFailed: { title: "errors.filePostProcessFailedTitle", explanation: "errors.filePostProcessFailed" },
  AiUnavailable: { title: "errors.aiUnavailableTitle", explanation: "errors.aiUnavailable" },
  AiIncomplete: { title: "errors.aiIncompleteTitle", explanation: "errors.aiIncomplete" },
};

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The notice's title in the current language (empty for a code this page does not know). */
export function noticeTitle(t: Translate, code: NoticeCode): string {
  const entry = NOTICE_TEXTS[code];
  return entry ? t(entry.title) : "";
}

/**
 * The notice's explanation, or its detail for a code without one; none when
 * neither exists. The microphone explanation is the platform's own text,
 * else the generic one.
 */
export function noticeExplanation(t: Translate, notice: Notice): string | null {
  const entry = NOTICE_TEXTS[notice.code];
  if (entry?.explanation === "errors.micPermissionDenied") {
    const generic = t("errors.micPermissionDenied.generic");
    return t(`errors.micPermissionDenied.${platformName()}`, { defaultValue: generic });
  }
  if (entry?.explanation) return t(entry.explanation);
  return notice.detail ?? null;
}
