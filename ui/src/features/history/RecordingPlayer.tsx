// The player of one entry's recording. It loads nothing until the first
// Play; then it asks for the file's path and reads the file through the
// asset scheme into memory, which it plays (WebKitGTK's media pipeline
// cannot load that scheme itself; where the read fails, the element is
// given the asset address). Dragging the position slider moves the shown time only, and the
// audio seeks when the pointer is released anywhere; a keyboard change seeks
// at once. Starting one player pauses the one that played before.
import type { TFunction } from "i18next";
import { useEffect, useRef, useState } from "react";

import { commands } from "../../lib/bindings/client";
import { convertFileSrc } from "../../lib/ipc";

let playing: HTMLAudioElement | null = null;

/** Seconds as minutes, a colon and two-digit seconds; "0:00" when not a finite number. */
export function clockText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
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
      if (!dragging.current && audio.current) setPosition(audio.current.currentTime);
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [isPlaying]);

  // The element this player last started (its ref is gone by the time the
  // player is removed).
  const started = useRef<HTMLAudioElement | null>(null);
  useEffect(
    () => () => {
      if (playing !== null && playing === started.current) playing = null;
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
    const el = audio.current;
    if (!el) return;
    if (playing && playing !== el) playing.pause();
    playing = el;
    started.current = el;
    try {
      await el.play();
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
      audio.current?.pause();
      return;
    }
    if (source !== null) {
      await start();
      return;
    }
    setFetching(true);
    try {
      const reply = await commands.getAudioFilePath(fileName);
      if (reply.status !== "ok") throw reply.error;
      startWhenMounted.current = true;
      setSource(await playable(convertFileSrc(reply.data)));
    } catch (e) {
      console.error("Failed to load the recording:", e);
    } finally {
      setFetching(false);
    }
  };

  const seek = (to: number) => {
    const el = audio.current;
    if (el && Number.isFinite(to)) el.currentTime = to;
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
