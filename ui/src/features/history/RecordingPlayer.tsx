// The player of one entry's recording. It loads nothing until the first
// Play; then it asks for the file's path and plays the recording from the
// asset scheme by byte ranges, a few seconds ahead of the position
// (streamedRecording.ts), so that a recording of any length starts at once
// and the page holds little of it. A file that is not a WAV file it can
// decode is read into memory and played by an audio element (WebKitGTK's
// media pipeline cannot load that scheme itself; where the read fails, the
// element is given the asset address). Dragging the position slider moves
// the shown time only, and the audio seeks when the pointer is released
// anywhere; a keyboard change seeks at once. Starting one player pauses the
// one that played before.
import type { TFunction } from "i18next";
import { useEffect, useRef, useState } from "react";

import { commands } from "../../lib/bindings/client";
import { minutesSeconds } from "../../lib/format";
import { currentLanguage } from "../../lib/i18n";
import { convertFileSrc } from "../../lib/ipc";
import { StreamedRecording } from "./streamedRecording";

/** What the player drives: an audio element or a streamed recording. */
type Media = { play(): Promise<void>; pause(): void; currentTime: number };

let playing: Media | null = null;

let context: AudioContext | null = null;
/**
 * The page's one audio context, made (and started) while the press on Play
 * is handled: a page may start sound only then.
 */
function audioContext(): AudioContext | null {
  if (typeof AudioContext === "undefined") return null;
  context ??= new AudioContext();
  context.resume().catch(() => {});
  return context;
}

/** Seconds as minutes, a colon and two-digit seconds in the page's digits; zero when not a finite number. */
export function clockText(seconds: number): string {
  return minutesSeconds(Number.isFinite(seconds) ? seconds : 0, currentLanguage());
}

/** The recording at an asset address, as an in-memory address the media element can play. */
async function playable(url: string): Promise<string> {
  try {
    const reply = await fetch(url);
    if (!reply.ok) throw new Error(`status ${reply.status}`);
    return URL.createObjectURL(await reply.blob());
  } catch (e) {
    console.error("Failed to read the recording, playing it from its address:", e);
    return url;
  }
}

export type PlayerLabels = { play: string; pause: string; position: string };

/** The player's accessible names in the interface language. */
export function playerLabels(t: TFunction): PlayerLabels {
  return { play: t("common.play"), pause: t("common.pause"), position: t("common.playbackPosition") };
}

// A list shows one player per entry: a player takes its texts from its row
// and listens to the window only while its slider is dragged. It tells its
// row whether it is busy (playing, or fetching what it is about to play),
// and that it no longer is when it goes.
export function RecordingPlayer({
  fileName,
  labels,
  onActiveChange,
}: {
  fileName: string;
  labels: PlayerLabels;
  onActiveChange?: (active: boolean) => void;
}) {
  const audio = useRef<HTMLAudioElement>(null);
  const stream = useRef<StreamedRecording | null>(null);
  const media = (): Media | null => stream.current ?? audio.current;
  const [source, setSource] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const [isPlaying, setIsPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const dragging = useRef(false);
  const pending = useRef<number | null>(null);

  const report = useRef(onActiveChange);
  report.current = onActiveChange;
  const active = isPlaying || fetching;
  const reported = useRef(false);
  useEffect(() => {
    if (active === reported.current) return;
    reported.current = active;
    report.current?.(active);
  }, [active]);
  useEffect(
    () => () => {
      if (reported.current) report.current?.(false);
    },
    [],
  );

  // The position follows the audio on every frame while it plays.
  useEffect(() => {
    if (!isPlaying) return;
    let frame = 0;
    const follow = () => {
      const m = stream.current ?? audio.current;
      if (!dragging.current && m) setPosition(m.currentTime);
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [isPlaying]);

  // What this player last started (the element's ref is gone by the time
  // the player is removed). A streamed recording stops with its player.
  const started = useRef<Media | null>(null);
  useEffect(
    () => () => {
      if (playing !== null && playing === started.current) playing = null;
      stream.current?.close();
    },
    [],
  );
  useEffect(
    () => () => {
      if (source?.startsWith("blob:")) URL.revokeObjectURL(source);
    },
    [source],
  );

  const start = async () => {
    const m = media();
    if (!m) return;
    if (playing && playing !== m) playing.pause();
    playing = m;
    started.current = m;
    try {
      await m.play();
    } catch (e) {
      console.error("Failed to play the recording:", e);
    }
  };

  // The audio element exists only once there is something to play: a long
  // list renders no media elements for recordings nobody plays.
  const startWhenMounted = useRef(false);
  useEffect(() => {
    if (source === null || !startWhenMounted.current) return;
    startWhenMounted.current = false;
    void start();
  });

  const toggle = async () => {
    if (isPlaying) {
      media()?.pause();
      return;
    }
    if (source !== null || stream.current !== null) {
      await start();
      return;
    }
    const sound = audioContext();
    setFetching(true);
    try {
      const reply = await commands.getAudioFilePath(fileName);
      if (reply.status !== "ok") throw reply.error;
      const url = convertFileSrc(reply.data);
      const streamed =
        sound &&
        (await StreamedRecording.open(url, sound, {
          play: () => setIsPlaying(true),
          pause: () => setIsPlaying(false),
          ended: () => setPosition(streamed?.duration ?? 0),
          error: (e) => console.error("Failed to play the recording:", e),
        }));
      if (streamed) {
        stream.current = streamed;
        setDuration(streamed.duration);
        await start();
        return;
      }
      startWhenMounted.current = true;
      setSource(await playable(url));
    } catch (e) {
      console.error("Failed to load the recording:", e);
    } finally {
      setFetching(false);
    }
  };

  const seek = (to: number) => {
    const m = media();
    if (m && Number.isFinite(to)) m.currentTime = to;
    setPosition(to);
  };

  // Pressing the slider starts a drag that ends when the pointer is released
  // anywhere on the page; only then does the audio seek.
  const endDrag = useRef<(() => void) | null>(null);
  const startDrag = () => {
    dragging.current = true;
    if (endDrag.current) return;
    const release = () => {
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
      endDrag.current = null;
      if (!dragging.current) return;
      dragging.current = false;
      if (pending.current !== null) seek(pending.current);
      pending.current = null;
    };
    endDrag.current = release;
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
  };
  useEffect(
    () => () => {
      if (!endDrag.current) return;
      dragging.current = false;
      endDrag.current();
    },
    [],
  );

  return (
    <div className="player">
      {source !== null ? (
      <audio
        ref={audio}
        src={source}
        preload="metadata"
        onPlay={() => setIsPlaying(true)}
        onPause={() => setIsPlaying(false)}
        onEnded={() => {
          setIsPlaying(false);
          const el = audio.current;
          setPosition(el && Number.isFinite(el.duration) ? el.duration : duration);
        }}
        onLoadedMetadata={(e) => setDuration(e.currentTarget.duration)}
        onDurationChange={(e) => setDuration(e.currentTarget.duration)}
        onTimeUpdate={(e) => {
          if (!dragging.current) setPosition(e.currentTarget.currentTime);
        }}
      />
      ) : null}
      <button
        type="button"
        className="icon-button player-button"
        aria-label={isPlaying ? labels.pause : labels.play}
        disabled={fetching}
        onClick={() => void toggle()}
      >
        <span className={`hicon ${isPlaying ? "hicon-pause" : "hicon-play"}`} aria-hidden="true" />
      </button>
      <span className="player-time">{clockText(position)}</span>
      <input
        type="range"
        className="player-slider"
        aria-label={labels.position}
        min={0}
        max={Number.isFinite(duration) ? duration : 0}
        step={0.01}
        value={Math.min(position, Number.isFinite(duration) ? duration : 0)}
        onPointerDown={startDrag}
        onChange={(e) => {
          const to = Number(e.target.value);
          if (dragging.current) {
            pending.current = to;
            setPosition(to);
          } else {
            seek(to);
          }
        }}
      />
      <span className="player-time">{clockText(duration)}</span>
    </div>
  );
}
