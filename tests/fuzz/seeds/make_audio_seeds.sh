#!/usr/bin/env bash
# Writes the seed files of the WAV reader and the decoder: a tenth of a second
# of speech made with flite, converted by sox and ffmpeg into the WAV forms
# the reader meets (and refuses) and the containers and codecs the decoder
# takes. A form a converter cannot write here is left out with a warning.
#   make_audio_seeds.sh OUT_DIR  ->  OUT_DIR/wav/*.wav, OUT_DIR/decode/*
set -uo pipefail
out="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rm -rf "$out/wav" "$out/decode"
mkdir -p "$out/wav" "$out/decode"

flite -t "yes" -o "$work/speech.wav" || exit 1
# The speech itself, without the leading silence: 0.1 s at flite's 8 kHz.
sox "$work/speech.wav" "$work/base.wav" silence 1 0.01 1% trim 0 0.1 || exit 1

made=0
seed() {  # seed DIR NAME COMMAND... (the command writes $target)
  local dir="$1" name="$2"
  shift 2
  target="$out/$dir/$name"
  if "$@" >/dev/null 2>&1 && [[ -s "$target" ]]; then
    made=$((made + 1))
  else
    rm -f "$target"
    echo "make_audio_seeds: could not write $dir/$name" >&2
  fi
}
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y -i "$work/base.wav" "$@"; }

# WAV forms: the recording format, other integer widths and rates, floats,
# several channels (sox writes the extensible header there), codecs the
# reader refuses, and ffmpeg's LIST chunk before the data.
seed wav s16-16k.wav sox "$work/base.wav" -b 16 -r 16000 "$out/wav/s16-16k.wav"
seed wav u8-8k.wav sox "$work/base.wav" -b 8 -e unsigned-integer "$out/wav/u8-8k.wav"
seed wav s24-stereo.wav sox "$work/base.wav" -b 24 -c 2 "$out/wav/s24-stereo.wav"
seed wav s32.wav sox "$work/base.wav" -b 32 -e signed-integer "$out/wav/s32.wav"
seed wav f32.wav sox "$work/base.wav" -b 32 -e floating-point "$out/wav/f32.wav"
seed wav f64.wav sox "$work/base.wav" -b 64 -e floating-point "$out/wav/f64.wav"
seed wav s16-4ch.wav sox "$work/base.wav" -c 4 "$out/wav/s16-4ch.wav"
seed wav mulaw.wav sox "$work/base.wav" -e u-law "$out/wav/mulaw.wav"
seed wav ima-adpcm.wav sox "$work/base.wav" -e ima-adpcm "$out/wav/ima-adpcm.wav"
seed wav ms-adpcm.wav sox "$work/base.wav" -e ms-adpcm "$out/wav/ms-adpcm.wav"
seed wav list-chunk.wav ff -ar 16000 "$out/wav/list-chunk.wav"
seed wav u8-odd-length.wav sox "$work/base.wav" -b 8 -e unsigned-integer "$out/wav/u8-odd-length.wav" trim 0 0.0999

# Decoder inputs: every accepted container once, a few codecs twice.
seed decode pcm.wav cp "$out/wav/s16-16k.wav" "$out/decode/pcm.wav"
seed decode ms-adpcm.wav cp "$out/wav/ms-adpcm.wav" "$out/decode/ms-adpcm.wav"
seed decode speech.mp3 ff -c:a libmp3lame -b:a 32k "$out/decode/speech.mp3"
seed decode speech.ogg ff -c:a libvorbis "$out/decode/speech.ogg"
seed decode speech.opus ff -c:a libopus -b:a 16k "$out/decode/speech.opus"
seed decode speech.flac ff -c:a flac "$out/decode/speech.flac"
seed decode aac.m4a ff -c:a aac -b:a 24k "$out/decode/aac.m4a"
seed decode alac.m4a ff -c:a alac "$out/decode/alac.m4a"
seed decode speech.aac ff -c:a aac -b:a 24k -f adts "$out/decode/speech.aac"
seed decode speech.aiff ff -c:a pcm_s16be "$out/decode/speech.aiff"
seed decode speech.mka ff -c:a pcm_f32le "$out/decode/speech.mka"
seed decode speech.webm ff -c:a libopus -b:a 16k "$out/decode/speech.webm"
seed decode mulaw.mov ff -c:a pcm_mulaw "$out/decode/mulaw.mov"
# Refused: MPEG layer 2.
seed decode speech.mp2 ff -c:a mp2 "$out/decode/speech.mp2"

echo "make_audio_seeds: $made seed files" >&2
[[ $made -gt 0 ]]
