import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  decodeFrames,
  HEADER_BYTES,
  parseWav,
  type RangeReader,
  type StreamContext,
  StreamedRecording,
  type WavLayout,
} from "./streamedRecording";

type Spec = {
  format?: number;
  channels?: number;
  rate?: number;
  bits?: number;
  dataBytes?: number;
  /** The size the data chunk claims (default: dataBytes). */
  declared?: number;
  extensible?: boolean;
  /** A chunk of this many bytes between "fmt " and "data". */
  extra?: number;
};

/** A WAV file; sample byte i of the data is i & 0xff. */
function wav({ format = 1, channels = 1, rate = 16000, bits = 16, dataBytes = 32000, declared, extensible, extra }: Spec) {
  const out: number[] = [];
  const text = (s: string) => out.push(...[...s].map((c) => c.charCodeAt(0)));
  const le = (v: number, n: number) => {
    for (let i = 0; i < n; i++) out.push((v >>> (8 * i)) & 0xff);
  };
  text("RIFF");
  le(0, 4);
  text("WAVEfmt ");
  le(extensible ? 40 : 16, 4);
  le(extensible ? 0xfffe : format, 2);
  le(channels, 2);
  le(rate, 4);
  le((rate * channels * bits) / 8, 4);
  le((channels * bits) / 8, 2);
  le(bits, 2);
  if (extensible) {
    le(22, 2);
    le(bits, 2);
    le(0, 4);
    le(format, 2);
    for (let i = 0; i < 14; i++) out.push(0);
  }
  if (extra !== undefined) {
    text("LIST");
    le(extra, 4);
    for (let i = 0; i < extra + (extra & 1); i++) out.push(0);
  }
  text("data");
  le(declared ?? dataBytes, 4);
  for (let i = 0; i < dataBytes; i++) out.push(i & 0xff);
  return new Uint8Array(out);
}

describe("the layout of a WAV file", () => {
  const mono16: WavLayout = { channels: 1, sampleRate: 16000, bytesPerSample: 2, float: false, blockAlign: 2, dataOffset: 44, frames: 16000 };
  it.each<[string, Uint8Array, number | undefined, WavLayout | null]>([
    ["a recording as the program writes it", wav({}), undefined, mono16],
    ["after an odd-sized extra chunk, padded", wav({ extra: 7 }), undefined, { ...mono16, dataOffset: 60 }],
    ["float stereo in the extensible form", wav({ format: 3, channels: 2, rate: 48000, bits: 32, dataBytes: 800, extensible: true }), undefined,
      { channels: 2, sampleRate: 48000, bytesPerSample: 4, float: true, blockAlign: 8, dataOffset: 68, frames: 100 }],
    ["8-bit", wav({ bits: 8, dataBytes: 10 }), undefined, { ...mono16, bytesPerSample: 1, blockAlign: 1, frames: 10 }],
    ["24-bit stereo", wav({ bits: 24, channels: 2, dataBytes: 60 }), undefined,
      { ...mono16, channels: 2, bytesPerSample: 3, blockAlign: 6, frames: 10 }],
    ["cut short: as far as the file goes", wav({ dataBytes: 1001, declared: 32000 }), undefined, { ...mono16, frames: 500 }],
    ["a data size left open", wav({ dataBytes: 100, declared: 0xffffffff }), undefined, { ...mono16, frames: 50 }],
    ["only the header read: the size comes from the file", wav({ dataBytes: 0, declared: 1e9 }), 44 + 1e9, { ...mono16, frames: 5e8 }],
    ["not RIFF", new Uint8Array([...wav({})].map((b, i) => (i === 3 ? 88 : b))), undefined, null],
    ["compressed samples", wav({ format: 2 }), undefined, null],
    ["12-bit samples", wav({ bits: 12 }), undefined, null],
    ["float of 64 bits", wav({ format: 3, bits: 64, dataBytes: 16 }), undefined, null],
    ["no channels", wav({ channels: 0 }), undefined, null],
    ["a rate of 0", wav({ rate: 0 }), undefined, null],
    ["no data chunk within the bytes read", wav({}).subarray(0, 40), undefined, null],
    ["shorter than a header", new Uint8Array(8), undefined, null],
  ])("%s", (_, bytes, size, expected) => {
    expect(parseWav(bytes, size ?? bytes.length)).toEqual(expected);
  });

  it("refuses a frame size that does not match its channels and samples", () => {
    const bytes = wav({});
    bytes[32] = 4; // block align
    expect(parseWav(bytes, bytes.length)).toBeNull();
  });
});

describe("decoded samples", () => {
  const layout = (bytesPerSample: 1 | 2 | 3 | 4, channels = 1, float = false): WavLayout => ({
    channels, sampleRate: 16000, bytesPerSample, float, blockAlign: channels * bytesPerSample, dataOffset: 44, frames: 0,
  });
  const le16 = (...v: number[]) => new Uint8Array(new Int16Array(v).buffer);

  it("are scaled to -1..1 for every sample size", () => {
    expect(Array.from(decodeFrames(layout(2), le16(0, 16384, -32768, 32767))[0]!)).toEqual([0, 0.5, -1, 32767 / 32768]);
    expect(Array.from(decodeFrames(layout(1), new Uint8Array([128, 0, 192]))[0]!)).toEqual([0, -1, 0.5]);
    expect(Array.from(decodeFrames(layout(3), new Uint8Array([0, 0, 0x40, 0, 0, 0x80, 0xff, 0xff, 0xff]))[0]!))
      .toEqual([0.5, -1, -1 / 8388608]);
    expect(Array.from(decodeFrames(layout(4), new Uint8Array(new Int32Array([-2147483648, 1073741824]).buffer))[0]!))
      .toEqual([-1, 0.5]);
    expect(Array.from(decodeFrames(layout(4, 1, true), new Uint8Array(new Float32Array([0.25, -0.75]).buffer))[0]!))
      .toEqual([0.25, -0.75]);
  });

  it("are split by channel, and a partial frame at the end is left out", () => {
    const bytes = new Uint8Array([...le16(1, -1, 2, -2, 3, -3), 9]);
    const [left, right] = decodeFrames(layout(2, 2), bytes);
    expect(Array.from(left!).map((x) => x * 32768)).toEqual([1, 2, 3]);
    expect(Array.from(right!).map((x) => x * 32768)).toEqual([-1, -2, -3]);
  });
});

/** An audio context whose clock the test moves; it records what is scheduled. */
class Context implements StreamContext {
  currentTime = 0;
  readonly destination = {} as AudioNode;
  started: { when: number; frames: number; first: number; stopped: boolean }[] = [];
  createBuffer(channels: number, frames: number, sampleRate: number) {
    const data: Float32Array[] = [];
    return { numberOfChannels: channels, length: frames, sampleRate, data, copyToChannel: (d: Float32Array, c: number) => (data[c] = d) } as unknown as AudioBuffer;
  }
  createBufferSource() {
    const ctx = this;
    const node = {
      buffer: null as AudioBuffer | null,
      onended: null,
      record: null as Context["started"][number] | null,
      connect() {},
      start(when: number) {
        const data = (this.buffer as unknown as { data: Float32Array[] }).data[0]!;
        this.record = { when, frames: data.length, first: Math.round(data[0]! * 32768), stopped: false };
        ctx.started.push(this.record);
      },
      stop() {
        if (this.record) this.record.stopped = true;
      },
    };
    return node as unknown as AudioBufferSourceNode;
  }
  async resume() {}
  /** What plays: the scheduled chunks not stopped. */
  live() {
    return this.started.filter((s) => !s.stopped);
  }
}

/**
 * A 16 kHz mono recording of `seconds` whose sample at frame f is f mod
 * 32768, so that a scheduled chunk tells where it came from; reads are
 * answered from memory and recorded.
 */
function recording(seconds: number) {
  const frames = seconds * 16000;
  const header = wav({ dataBytes: 0, declared: frames * 2 });
  const size = header.length + frames * 2;
  const reads: [number, number][] = [];
  let hold: Promise<void> | null = null;
  let failing = false;
  const read: RangeReader = async (_url, first, last) => {
    reads.push([first, last]);
    if (hold) await hold;
    if (failing) throw new Error("gone");
    const end = Math.min(last, size - 1);
    const bytes = new Uint8Array(end - first + 1);
    for (let at = first; at <= end; at++) {
      if (at < header.length) bytes[at - first] = header[at]!;
      else {
        const f = Math.floor((at - header.length) / 2);
        bytes[at - first] = (at - header.length) % 2 === 0 ? (f % 32768) & 0xff : (f % 32768) >> 8;
      }
    }
    return { bytes, size };
  };
  return {
    read,
    reads,
    /** Data bytes of frames [from, to). */
    range: (from: number, to: number) => [44 + from * 2, 44 + to * 2 - 1] as [number, number],
    holdReads() {
      let release = () => {};
      hold = new Promise((r) => (release = r));
      return () => {
        hold = null;
        release();
      };
    },
    fail() {
      failing = true;
    },
  };
}

describe("a recording played by ranges", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const settle = () => vi.advanceTimersByTimeAsync(0);
  const events = () => {
    const seen: string[] = [];
    return { seen, handlers: { play: () => seen.push("play"), pause: () => seen.push("pause"), ended: () => seen.push("ended"), error: () => seen.push("error") } };
  };

  async function opened(seconds: number) {
    const rec = recording(seconds);
    const ctx = new Context();
    const ev = events();
    const stream = await StreamedRecording.open("asset://localhost/r.wav", ctx, ev.handlers, rec.read);
    if (!stream) throw new Error("not opened");
    return { rec, ctx, ev, stream };
  }

  it("reads only its header to open, and knows its length", async () => {
    const { rec, stream } = await opened(3600);
    expect(rec.reads).toEqual([[0, HEADER_BYTES - 1]]);
    expect(stream.duration).toBe(3600);
    expect(stream.paused).toBe(true);
  });

  it("schedules one second at a time, three ahead of the position, each right after the one before", async () => {
    const { rec, ctx, ev, stream } = await opened(3600);
    ctx.currentTime = 10;
    await stream.play();
    await settle();
    expect(ev.seen).toEqual(["play"]);
    expect(rec.reads.slice(1)).toEqual([rec.range(0, 16000), rec.range(16000, 32000), rec.range(32000, 48000)]);
    expect(ctx.live().map((s) => [s.when, s.first, s.frames])).toEqual([[10.05, 0, 16000], [11.05, 16000, 16000], [12.05, 32000, 16000]]);
    expect(stream.currentTime).toBe(0);
    ctx.currentTime = 11.55; // 1.5 s played
    await vi.advanceTimersByTimeAsync(250);
    expect(stream.currentTime).toBeCloseTo(1.5);
    expect(rec.reads.slice(4)).toEqual([rec.range(48000, 64000), rec.range(64000, 80000)]);
    expect(ctx.live().slice(3).map((s) => [s.when, s.first])).toEqual([[13.05, 48000 % 32768], [14.05, 64000 % 32768]]);
  });

  it("seeks by reading from the new position, dropping what was scheduled and what was on its way", async () => {
    const { rec, ctx, stream } = await opened(3600);
    await stream.play();
    await settle();
    const release = rec.holdReads();
    ctx.currentTime = 1.05;
    await vi.advanceTimersByTimeAsync(250); // a read for 3..4 s is on its way
    stream.currentTime = 1800;
    release();
    await settle();
    const first = 1800 * 16000;
    expect(ctx.live().map((s) => [s.when, s.first])).toEqual([[1.1, first % 32768], [2.1, (first + 16000) % 32768], [3.1, (first + 32000) % 32768]]);
    expect(rec.reads.slice(-3)).toEqual([rec.range(first, first + 16000), rec.range(first + 16000, first + 32000), rec.range(first + 32000, first + 48000)]);
    expect(stream.currentTime).toBe(1800);
  });

  it("pauses where it is and plays on from there", async () => {
    const { rec, ctx, ev, stream } = await opened(60);
    await stream.play();
    await settle();
    ctx.currentTime = 2.05;
    stream.pause();
    expect(ev.seen).toEqual(["play", "pause"]);
    expect(ctx.live()).toEqual([]);
    ctx.currentTime = 100;
    expect(stream.currentTime).toBeCloseTo(2, 9);
    expect(stream.paused).toBe(true);
    await stream.play();
    await settle();
    expect(rec.reads.at(-3)).toEqual(rec.range(32000, 48000));
    expect(ctx.live()[0]).toEqual({ when: 100.05, first: 32000, frames: 16000, stopped: false });
  });

  it("stops at its end with the position at its length, and plays again from the start", async () => {
    const { rec, ctx, ev, stream } = await opened(2.5);
    await stream.play();
    await settle();
    expect(ctx.live().map((s) => s.frames)).toEqual([16000, 16000, 8000]);
    expect(rec.reads.at(-1)).toEqual(rec.range(32000, 40000));
    ctx.currentTime = 2.56;
    await vi.advanceTimersByTimeAsync(3000);
    expect(ev.seen).toEqual(["play", "pause", "ended"]);
    expect(stream.paused).toBe(true);
    expect(stream.currentTime).toBe(2.5);
    await stream.play();
    await settle();
    expect(ctx.live()[0]!.first).toBe(0);
  });

  it("ends at once when sought to its end while playing", async () => {
    const { ev, stream } = await opened(60);
    await stream.play();
    await settle();
    stream.currentTime = 60;
    expect(ev.seen).toEqual(["play", "pause", "ended"]);
    expect(stream.currentTime).toBe(60);
  });

  it("waits at a chunk that was read too late instead of skipping it", async () => {
    const { rec, ctx, stream } = await opened(60);
    await stream.play();
    await settle();
    const release = rec.holdReads();
    ctx.currentTime = 1;
    await vi.advanceTimersByTimeAsync(250);
    ctx.currentTime = 5; // the read for 3..4 s comes back after its time
    release();
    await settle();
    expect(ctx.live().slice(3).map((s) => [s.when, s.first])).toEqual([[5.05, 48000 % 32768], [6.05, 64000 % 32768], [7.05, 80000 % 32768]]);
    expect(stream.currentTime).toBe(3);
  });

  it("stops and says so when a read fails", async () => {
    const { rec, ctx, ev, stream } = await opened(60);
    await stream.play();
    await settle();
    rec.fail();
    ctx.currentTime = 1;
    await vi.advanceTimersByTimeAsync(250);
    expect(ev.seen).toEqual(["play", "error", "pause"]);
    expect(stream.paused).toBe(true);
    expect(ctx.live()).toEqual([]);
  });

  it("is not opened when its header cannot be read or is not a WAV file it plays", async () => {
    const ctx = new Context();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await StreamedRecording.open("u", ctx, events().handlers, async () => { throw new Error("refused"); })).toBeNull();
    const mp3 = new Uint8Array([0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(await StreamedRecording.open("u", ctx, events().handlers, async () => ({ bytes: mp3, size: 1e6 }))).toBeNull();
    quiet.mockRestore();
  });
});
