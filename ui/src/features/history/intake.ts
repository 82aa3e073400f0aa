// File transcription intake: each path goes to `transcribe_file` in turn,
// with a "reading" placeholder while it is handed over; the file chooser
// offers the audio and video types.
import { commands } from "../../lib/bindings/client";
import { invoke } from "../../lib/ipc";
import { t } from "../../lib/i18n";
import { useFileReads } from "../../stores/fileReads";
import { notify } from "../../stores/notices";

export const MEDIA_EXTENSIONS = [
  "mp3",
  "m4a",
  "aac",
  "wav",
  "flac",
  "ogg",
  "oga",
  "opus",
  "aif",
  "aiff",
  "mp4",
  "m4v",
  "mov",
  "webm",
] as const;

function fileName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

/** Hands the files to the program one after another; returns how many it took. */
export async function transcribeFiles(paths: string[]): Promise<number> {
  const reads = useFileReads.getState();
  // The batch goes to the front of the list, its last file on top.
  const ids = paths.map((p) => reads.add(p));
  let count = 0;
  for (let i = 0; i < paths.length; i++) {
    const path = paths[i]!;
    let failure: unknown = null;
    try {
      const reply = await commands.transcribeFile(path);
      if (reply.status === "ok") count++;
      else failure = reply.error;
    } catch (e) {
      failure = e;
    } finally {
      useFileReads.getState().remove(ids[i]!);
    }
    if (failure !== null) {
      console.error("Failed to transcribe " + path + ":", failure);
      notify({ title: t("settings.history.fileUnsupported", { name: fileName(path) }), key: "file:" + path });
    }
  }
  return count;
}

/** Opens the file chooser and transcribes what was chosen; false when nothing was. */
export async function pickAndTranscribe(): Promise<boolean> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: {
      multiple: true,
      directory: false,
      filters: [{ name: t("settings.history.mediaFiles"), extensions: [...MEDIA_EXTENSIONS] }],
    },
  });
  if (chosen === null || chosen === undefined) return false;
  const paths = Array.isArray(chosen) ? chosen : [chosen];
  if (paths.length === 0) return false;
  await transcribeFiles(paths);
  return true;
}

/** The "Transcribe File" buttons' action: failures are logged and shown. */
export async function pickFilesToTranscribe(): Promise<void> {
  try {
    await pickAndTranscribe();
  } catch (e) {
    console.error("Failed to pick a file to transcribe:", e);
    notify({ title: t("settings.history.transcribeFailed") });
  }
}
