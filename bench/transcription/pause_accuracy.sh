#!/usr/bin/env bash
# Word error of `velto --transcribe-file` against `pocketsphinx_continuous
# -infile` on the same WAV files: about a minute of flite sentences with
# pauses of 1 to 3 s between them, one file per voice (rms and slt), made
# here from the texts below (nothing is downloaded); decoding is
# deterministic, so one run each is the figure (over five alignments, below).
#
# Usage: bench/transcription/pause_accuracy.sh [BUILD_DIR] [RECORDINGS_DIR]
#   RECORDINGS_DIR: more WAV files to compare, each with the words said in a
#   .txt file of the same name (bench/transcription/velto_record_speech
#   makes such recordings through the program's own recorder).
# PAUSE_BENCH_BASELINE=/other/build/velto adds a column for another build.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
RECORDINGS=${2:-}
VELTO="$BUILD/velto"
. "$(dirname "$0")/../velto_env.sh"

# ---- Fixtures ----------------------------------------------------------------
# Sentences read one after another, each followed by a pause from the list,
# after half a second of silence.
RMS_TEXT="the bank will close early on the last day of the month
a small boat was drifting slowly towards the shore
the new library opens its doors to the public in june
he forgot to lock the car when he went into the shop
the police are looking for two men who robbed a store
my sister is learning to play the piano this year
the hotel offers free breakfast to all of its guests
farmers are worried about the lack of rain this summer
the president will visit three countries next month
we watched an old film on television last night
the school plans to hire ten new teachers
the road was closed for several hours after the accident"
SLT_TEXT="the government announced new rules for small businesses
he left his keys on the kitchen table last night
the weather will be cold and windy over the weekend
students must finish their homework before the holiday
the old house at the end of the street was sold
we need to buy more paper for the printer
the doctor told him to get more sleep and exercise
a large crowd gathered outside the city hall
the plane landed safely despite the heavy rain
she has lived in this town for twenty years
the team played very well in the second half
please turn off the lights when you leave the room"
PAUSES=(1.0 2.5 1.5 3.0 2.0)

make_fixture() {  # make_fixture VOICE TEXT NAME
  local voice=$1 text=$2 name=$3 i=0 parts=()
  sox -n -r 16000 -c 1 -b 16 "$WORK/$name-lead.wav" trim 0 0.5
  parts+=("$WORK/$name-lead.wav")
  while IFS= read -r sentence; do
    flite -voice "$voice" -t "$sentence" -o "$WORK/$name-raw.wav"
    sox "$WORK/$name-raw.wav" -r 16000 -c 1 -b 16 "$WORK/$name-$i.wav" pad 0 "${PAUSES[$((i % ${#PAUSES[@]}))]}"
    parts+=("$WORK/$name-$i.wav")
    i=$((i + 1))
  done <<<"$text"
  mkdir -p "$WORK/files"
  sox "${parts[@]}" "$WORK/files/$name.wav"
  printf '%s\n' "$text" >"$WORK/files/$name.txt"
}
make_fixture rms "$RMS_TEXT" pauses-rms
make_fixture slt "$SLT_TEXT" pauses-slt
if [ -n "$RECORDINGS" ]; then
  for wav in "$RECORDINGS"/*.wav; do
    cp "$wav" "${wav%.wav}.txt" "$WORK/files/"
  done
fi

# ---- Word error per file -------------------------------------------------------
# What `velto --transcribe-file` prints after "text: ".
velto_text() { "$1" --transcribe-file "$2" 2>/dev/null | sed -n 's/^text: //p'; }
wer() {  # wer SAID_FILE HEARD_FILE: prints the word errors and the words said
  python3 - "$1" "$2" <<'PY'
import re, sys
words = lambda path: re.findall(r"[a-z0-9]+", open(path).read().lower())
said, heard = words(sys.argv[1]), words(sys.argv[2])
prev = list(range(len(heard) + 1))
for i in range(1, len(said) + 1):
    cur = [i] + [0] * len(heard)
    for j in range(1, len(heard) + 1):
        cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (said[i - 1] != heard[j - 1]))
    prev = cur
print(prev[-1], len(said))
PY
}

"$VELTO" --transcribe-file "$WORK/files/pauses-rms.wav" >/dev/null 2>&1  # first start copies the bundled model
# Word errors of each program on each file as it is and with its first frame
# moved by 2, 4, 6 and 8 ms (that much silence more at the start): a
# recogniser's errors on one file change with where its 10 ms frames fall, so
# the sum over the five says more than one file alone.
SHIFTS=(0 32 64 96 128)
programs=(velto pocketsphinx_continuous)
[ -n "${PAUSE_BENCH_BASELINE:-}" ] && programs+=(baseline)
printf '%-22s %-24s %s\n' file program "word errors per shift (0 2 4 6 8 ms): sum / words"
for wav in "$WORK"/files/*.wav; do
  base=${wav%.wav}
  for program in "${programs[@]}"; do
    errors=() words=0
    for shift in "${SHIFTS[@]}"; do
      sox "$wav" "$WORK/shifted.wav" pad "${shift}s" 0
      case $program in
        velto) velto_text "$VELTO" "$WORK/shifted.wav" >"$WORK/heard.txt" ;;
        baseline) velto_text "$PAUSE_BENCH_BASELINE" "$WORK/shifted.wav" >"$WORK/heard.txt" ;;
        *) pocketsphinx_continuous -infile "$WORK/shifted.wav" 2>/dev/null >"$WORK/heard.txt" ;;
      esac
      read -r e n < <(wer "$base.txt" "$WORK/heard.txt")
      errors+=("$e")
      words=$((words + n))
    done
    sum=$(IFS=+; echo $((${errors[*]})))
    printf '%-22s %-24s %-16s %d / %d = %.3f\n' "$(basename "$wav")" "$program" "${errors[*]}" "$sum" "$words" \
      "$(python3 -c "print($sum / $words)")"
  done
done
