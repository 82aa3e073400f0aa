#!/bin/sh
# Regenerates the built-in feedback sounds (44.1 kHz mono 16-bit WAV) with sox.
set -e
cd "$(dirname "$0")"
sox -n -r 44100 -c 1 -b 16 marimba_start.wav synth 0.12 sine 523.25 fade q 0.005 0.12 0.1 vol 0.5 : synth 0.18 sine 783.99 fade q 0.005 0.18 0.16 vol 0.5
sox -n -r 44100 -c 1 -b 16 marimba_stop.wav synth 0.12 sine 783.99 fade q 0.005 0.12 0.1 vol 0.5 : synth 0.18 sine 523.25 fade q 0.005 0.18 0.16 vol 0.5
sox -n -r 44100 -c 1 -b 16 pop_start.wav synth 0.08 sine 600-1200 fade h 0.002 0.08 0.06 vol 0.6
sox -n -r 44100 -c 1 -b 16 pop_stop.wav synth 0.08 sine 1200-600 fade h 0.002 0.08 0.06 vol 0.6
