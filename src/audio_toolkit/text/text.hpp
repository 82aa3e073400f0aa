#pragma once
// Text finishing of a transcript: custom-word correction, filler-word removal
// with the stutter clean-up, and the text language guess. The transcription
// pipeline runs them in this order: language guess (only when the run has no
// language, filler removal is on and no custom filler list is set), Chinese
// script conversion (module chinese_script), custom-word correction (only
// with a non-empty list), filler removal, stutter clean-up (always).

#include "audio_toolkit/text/custom_words.hpp"
#include "audio_toolkit/text/fillers.hpp"
#include "audio_toolkit/text/language_guess.hpp"
