// A WAV recording played a little at a time from its asset address: its
// header, then only the stretch of samples just ahead of the playing
// position, read by byte ranges, decoded here and scheduled on the page's
// audio context. A recording of any length starts and seeks at once, and the
// page never holds more than a few seconds of it. (WebKitGTK's media
// pipeline cannot read the program's "asset:" addresses: an audio element
// could only play a copy of the whole file read into memory first.)

/** Where the samples of a WAV file are and how they are written. */
export type WavLayout = {
  channels: number;
  sampleRate: number;
  bytesPerSample: 1 | 2 | 3 | 4;
  float: boolean;
  /** Bytes of one frame (one sample of every channel). */
  blockAlign: number;
  /** Offset of the first sample in the file. */
  dataOffset: number;
  /** Whole frames in the file (a data chunk cut short counts as far as it goes). */
  frames: number;
};

/** The bytes read first: the header of every WAV file the program writes, and room for extra chunks. */
export const HEADER_BYTES = 65536;

const tag = (b: Uint8Array, at: number) => String.fromCharCode(b[at]!, b[at + 1]!, b[at + 2]!, b[at + 3]!);

/**
 * The layout of a WAV file of integer PCM (8, 16, 24 or 32 bits) or 32-bit
 * float samples from its first bytes and its size; null for anything else,
 * or when its data chunk does not start within those bytes.
 */
export function parseWav(head: Uint8Array, fileSize: number): WavLayout | null {
  if (head.length < 12 || tag(head, 0) !== "RIFF" || tag(head, 8) !== "WAVE") return null;
  const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
  let fmt: { format: number; channels: number; sampleRate: number; blockAlign: number; bits: number } | null = null;
  for (let at = 12; at + 8 <= head.length; ) {
    const id = tag(head, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt ") {
      if (size < 16 || body + 16 > head.length) return null;
      fmt = {
        format: view.getUint16(body, true),
        channels: view.getUint16(body + 2, true),
        sampleRate: view.getUint32(body + 4, true),
        blockAlign: view.getUint16(body + 12, true),
        bits: view.getUint16(body + 14, true),
      };
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format.
      if (fmt.format === 0xfffe) {
        if (size < 40 || body + 26 > head.length) return null;
        fmt.format = view.getUint16(body + 24, true);
      }
    } else if (id === "data") {
      if (fmt === null) return null;
      const { format, channels, sampleRate, blockAlign, bits } = fmt;
      const bytesPerSample = bits / 8;
      const pcm = format === 1 && (bits === 8 || bits === 16 || bits === 24 || bits === 32);
      const float = format === 3 && bits === 32;
      if (!(pcm || float) || channels < 1 || channels > 32 || sampleRate < 3000 || sampleRate > 768000) return null;
      if (blockAlign !== channels * bytesPerSample) return null;
      const available = Math.max(0, Math.min(size, fileSize - body));
      return {
        channels,
        sampleRate,
        bytesPerSample: bytesPerSample as 1 | 2 | 3 | 4,
        float,
        blockAlign,
        dataOffset: body,
        frames: Math.floor(available / blockAlign),
      };
    }
    at = body + size + (size & 1);
  }
  return null;
}

/** The samples of the whole frames in `bytes`, one array per channel, as -1 to 1. */
export function decodeFrames(layout: WavLayout, bytes: Uint8Array): Float32Array<ArrayBuffer>[] {
  const { channels, blockAlign, bytesPerSample, float } = layout;
  const frames = Math.floor(bytes.length / blockAlign);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  const read = (at: number): number => {
    switch (bytesPerSample) {
      case 1:
        return (view.getUint8(at) - 128) / 128;
      case 2:
        return view.getInt16(at, true) / 32768;
      case 3:
        return (view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getInt8(at + 2) << 16)) / 8388608;
      default:
        return float ? view.getFloat32(at, true) : view.getInt32(at, true) / 2147483648;
    }
  };
  for (let f = 0; f < frames; f++)
    for (let c = 0; c < channels; c++) out[c]![f] = read(f * blockAlign + c * bytesPerSample);
  return out;
}

/** Bytes `first` to `last` of a file and the file's size. */
export type RangeRead = { bytes: Uint8Array; size: number };
export type RangeReader = (url: string, first: number, last: number) => Promise<RangeRead>;

/** Reads a byte range with a Range request; a server that answers with the whole file is read whole. */
export const readRange: RangeReader = async (url, first, last) => {
  const reply = await fetch(url, { headers: { Range: `bytes=${first}-${last}` } });
  const body = new Uint8Array(await reply.arrayBuffer());
  if (reply.status === 206) {
    const size = Number(/\/(\d+)$/.exec(reply.headers.get("content-range") ?? "")?.[1]);
    if (!Number.isFinite(size)) throw new Error("a partial answer without its file's size");
    return { bytes: body, size };
  }
  if (reply.status === 200) return { bytes: body.subarray(first, last + 1), size: body.length };
  throw new Error(`status ${reply.status}`);
};

/** What the stream uses of an audio context (tests give their own). */
export type StreamContext = {
  readonly currentTime: number;
  readonly destination: AudioNode;
  createBuffer(channels: number, frames: number, sampleRate: number): AudioBuffer;
  createBufferSource(): AudioBufferSourceNode;
  resume(): Promise<void>;
};

export type StreamEvents = { play(): void; pause(): void; ended(): void; error(e: unknown): void };

/** Seconds of audio read and scheduled at a time, and how far ahead of the position it is kept. */
const CHUNK_SECONDS = 1;
const AHEAD_SECONDS = 3;
/** A chunk scheduled this soon after it was read, so that it starts whole. */
const START_DELAY = 0.05;
const REFILL_MS = 250;

/** A recording played by ranges, with the parts of a media element's interface the player uses. */
export class StreamedRecording {
  readonly duration: number;
  /** Bumped by every stop, seek and pause: reads and timers of an earlier run drop their result. */
  private run = 0;
  private running = false;
  private sources = new Set<AudioBufferSourceNode>();
  /** While running: the context time at which `anchorPosition` plays. */
  private anchorTime = 0;
  private anchorPosition = 0;
  /** While running: the position up to which audio is scheduled. */
  private queued = 0;
  /** While paused: the position. */
  private position = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  private constructor(
    private readonly url: string,
    readonly layout: WavLayout,
    private readonly context: StreamContext,
    private readonly events: StreamEvents,
    private readonly read: RangeReader,
  ) {
    this.duration = layout.frames / layout.sampleRate;
  }

  /** The recording at `url`, or null when it is not a WAV file this plays or cannot be read. */
  static async open(
    url: string,
    context: StreamContext,
    events: StreamEvents,
    read: RangeReader = readRange,
  ): Promise<StreamedRecording | null> {
    try {
      const head = await read(url, 0, HEADER_BYTES - 1);
      const layout = parseWav(head.bytes, head.size);
      return layout ? new StreamedRecording(url, layout, context, events, read) : null;
    } catch (e) {
      console.error("Failed to read the recording's header:", e);
      return null;
    }
  }

  get paused(): boolean {
    return !this.running;
  }

  get currentTime(): number {
    if (!this.running) return this.position;
    const t = this.anchorPosition + Math.max(0, this.context.currentTime - this.anchorTime);
    return Math.min(t, this.duration);
  }

  set currentTime(to: number) {
    const t = Math.min(Math.max(0, Number.isFinite(to) ? to : 0), this.duration);
    if (!this.running) {
      this.position = t;
    } else if (t >= this.duration) {
      this.finish();
    } else {
      this.startAt(t);
    }
  }

  async play(): Promise<void> {
    if (this.running) return;
    // Not waited on: a context the page may not start yet stays suspended
    // (and the position with it) instead of holding up the player.
    this.context.resume().catch((e: unknown) => console.error("Failed to start the page's audio:", e));
    this.running = true;
    this.startAt(this.position >= this.duration ? 0 : this.position);
    this.events.play();
  }

  pause(): void {
    if (!this.running) return;
    this.position = this.currentTime;
    this.halt();
    this.events.pause();
  }

  /** Stops without a word (the player is going away). */
  close(): void {
    if (this.running) this.position = this.currentTime;
    this.halt();
  }

  private halt() {
    this.run++;
    this.running = false;
    this.silence();
  }

  private silence() {
    clearTimeout(this.timer);
    for (const s of this.sources) {
      s.onended = null;
      try {
        s.stop();
      } catch {
        // never started
      }
    }
    this.sources.clear();
  }

  private startAt(position: number) {
    this.run++;
    this.silence();
    this.anchorPosition = position;
    this.anchorTime = this.context.currentTime + START_DELAY;
    this.queued = position;
    void this.fill(this.run);
  }

  private finish() {
    this.position = this.duration;
    this.halt();
    this.events.pause();
    this.events.ended();
  }

  /** Reads and schedules chunks until the position plus the look-ahead (or the end) is covered. */
  private async fill(run: number) {
    const { sampleRate, blockAlign, dataOffset, frames: total } = this.layout;
    while (run === this.run && this.queued < this.currentTime + AHEAD_SECONDS) {
      const first = Math.round(this.queued * sampleRate);
      const frames = Math.min(Math.round(CHUNK_SECONDS * sampleRate), total - first);
      if (frames <= 0) break;
      let got: RangeRead;
      try {
        got = await this.read(this.url, dataOffset + first * blockAlign, dataOffset + (first + frames) * blockAlign - 1);
      } catch (e) {
        if (run === this.run) this.fail(e);
        return;
      }
      if (run !== this.run) return;
      const samples = decodeFrames(this.layout, got.bytes);
      const n = samples[0]?.length ?? 0;
      if (n === 0) {
        this.fail(new Error("the recording ended before its header said"));
        return;
      }
      const buffer = this.context.createBuffer(samples.length, n, sampleRate);
      samples.forEach((data, c) => buffer.copyToChannel(data, c));
      const at = first / sampleRate;
      let when = this.anchorTime + (at - this.anchorPosition);
      if (when < this.context.currentTime + 0.01) {
        // Read too late to follow on: the position waits here until it plays.
        this.anchorTime = this.context.currentTime + START_DELAY;
        this.anchorPosition = at;
        when = this.anchorTime;
      }
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.connect(this.context.destination);
      source.onended = () => this.sources.delete(source);
      source.start(when);
      this.sources.add(source);
      this.queued = (first + n) / sampleRate;
    }
    if (run !== this.run) return;
    if (Math.round(this.queued * sampleRate) >= total) {
      this.untilEnd(run);
    } else {
      this.timer = setTimeout(() => void this.fill(run), REFILL_MS);
    }
  }

  /** Everything is scheduled: ends when the last of it has played. */
  private untilEnd(run: number) {
    const left = this.anchorTime + (this.queued - this.anchorPosition) - this.context.currentTime;
    if (left <= 0) {
      this.finish();
      return;
    }
    this.timer = setTimeout(() => {
      if (run === this.run) this.untilEnd(run);
    }, Math.ceil(left * 1000) + 10);
  }

  private fail(e: unknown) {
    this.position = this.currentTime;
    this.halt();
    this.events.error(e);
    this.events.pause();
  }
}
