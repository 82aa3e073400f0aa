/*
 * Cuts a growing stream of 16 kHz audio at speech pauses and later merges the texts of the pieces.
 * Each push appends to samples_; frame_probabilities scores the whole frames not yet scored,
 * speech_segments turns the scores into speech ranges, chunk_candidates finds the pauses between
 * them, and plan_cut_points picks the cuts that take_until carries out. samples_ holds exactly the
 * positions begin_ to end_, while probabilities_ is kept from position 0, so the two are matched
 * through absolute positions. finish runs the same path over the remainder and must come last.
 * join_chunk_texts shares no state with the chunker.
 */
#include "audio_toolkit/chunking/chunker.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "logging/log.hpp"

namespace velto::audio_toolkit::chunking {

namespace {

constexpr std::string_view kTarget = "velto_app_lib::audio_toolkit::chunking";

double seconds(std::size_t position) { return static_cast<double>(position) / 16000.0; }

}  // namespace

LongFormChunker::LongFormChunker(DetectorFactory factory) : factory_(std::move(factory)) {}

std::vector<Chunk> LongFormChunker::next_chunk(std::vector<float>&& samples) {
  // The size is added before the move below can empty the caller's list.
  end_ += samples.size();
  if (samples_.empty()) {
    samples_ = std::move(samples);
  } else {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  return cut_after_push();
}

std::vector<Chunk> LongFormChunker::push_and_cut(std::span<const float> samples) {
  end_ += samples.size();
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  return cut_after_push();
}

void LongFormChunker::fail(const vad::VadError& error) {
  velto::log::warn(kTarget,
                   "Voice activity detection failed at {:.1f}s; decoding the rest in one piece: {}",
                   seconds(end_), error.message);
  // Stays set: later pushes only buffer, and finish skips the analysis and hands over everything
  // pending as one chunk.
  failed_ = true;
}

// `position` must lie within begin_ to end_. Erasing the front keeps samples_[0] at begin_, which
// frame_probabilities relies on for its offsets.
Chunk LongFormChunker::take_until(std::size_t position) {
  const std::size_t n = position - begin_;
  Chunk chunk(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  begin_ = position;
  return chunk;
}

std::vector<Chunk> LongFormChunker::cut_after_push() {
  std::vector<Chunk> chunks;
  if (failed_ || end_ - begin_ <= kPendingThreshold) return chunks;
  auto analysed = frame_probabilities(false);
  if (!analysed) {
    fail(analysed.error());
    return chunks;
  }
  const std::size_t u = *analysed;
  auto segments = speech_segments(probabilities_, frame_size_, u);
  // Cuts only while speech reaches the analysed end u. In a trailing pause the silence may still
  // grow, so its length and midpoint are not settled and the audio waits for a later push or
  // finish.
  if (segments.empty() || segments.back().end != u) return chunks;
  segments.push_back(SpeechSegment{u, u});
  const auto candidates = chunk_candidates(segments);
  for (std::size_t cut : plan_cut_points(candidates, u, begin_)) {
    // With 1300000 samples analysed and a first cut at 600000, 700000 remain. A second cut was
    // planned, but 700000 is not above the threshold, so it is dropped and planned anew with later
    // audio.
    if (u - begin_ <= kPendingThreshold) break;
    velto::log::debug(kTarget, "Long-form chunk: {:.1f}-{:.1f}s", seconds(begin_), seconds(cut));
    chunks.push_back(take_until(cut));
  }
  return chunks;
}

std::vector<Chunk> LongFormChunker::finish() {
  std::vector<Chunk> chunks;
  if (!failed_ && end_ - begin_ > kFinishThreshold) {
    auto analysed = frame_probabilities(true);
    if (!analysed) {
      fail(analysed.error());
    } else {
      auto segments = speech_segments(probabilities_, frame_size_, end_);
      // The empty segment turns trailing silence into a candidate, since chunk_candidates only
      // sees gaps that lie before a segment.
      segments.push_back(SpeechSegment{end_, end_});
      const auto candidates = chunk_candidates(segments);
      for (std::size_t cut : plan_cut_points(candidates, end_, begin_)) {
        velto::log::debug(kTarget, "Long-form chunk: {:.1f}-{:.1f}s", seconds(begin_),
                          seconds(cut));
        chunks.push_back(take_until(cut));
      }
    }
  }
  if (begin_ < end_) {
    velto::log::debug(kTarget, "Long-form chunk: {:.1f}-{:.1f}s", seconds(begin_), seconds(end_));
    chunks.push_back(std::move(samples_));
    samples_.clear();
    begin_ = end_;
  }
  return chunks;
}

std::expected<std::size_t, vad::VadError> LongFormChunker::frame_probabilities(bool flush) {
  // Made on first need, so a recording of 40 s or less passes through pushes and finish without a
  // detector.
  if (!detector_) {
    auto made = factory_();
    if (!made) return std::unexpected(std::move(made.error()));
    detector_ = std::move(*made);
    frame_size_ = detector_->frame_size();
    if (frame_size_ == 0) {
      std::fprintf(stderr, "VAD frame size must be non-zero\n");
      std::abort();
    }
  }
  const std::size_t f = frame_size_;
  // Relies on one probability per frame. With 512-sample frames, two of them scored and end_ at
  // 2000, c is 1024 and e is 976 / 512 * 512 = 512; the last 464 samples wait.
  const std::size_t c = f * probabilities_.size();
  const std::size_t e = (end_ - c) / f * f;
  if (e > 0) {
    auto probs =
        detector_->frame_probabilities(std::span<const float>(samples_).subspan(c - begin_, e));
    if (!probs) return std::unexpected(std::move(probs.error()));
    probabilities_.insert(probabilities_.end(), probs->begin(), probs->end());
  }
  if (!flush || c + e >= end_) return c + e;
  std::vector<float> last(samples_.begin() + static_cast<std::ptrdiff_t>(c + e - begin_),
                          samples_.end());
  // The padded frame counts as a full one in probabilities_, so c may then pass end_ and the
  // unsigned end_ - c would wrap on another call. Flush once, after the last push.
  last.resize(f, 0.0f);
  auto p = detector_->frame_probabilities(last);
  if (!p) return std::unexpected(std::move(p.error()));
  probabilities_.insert(probabilities_.end(), p->begin(), p->end());
  return end_;
}

std::vector<SpeechSegment> speech_segments(std::span<const float> probabilities,
                                           std::size_t frame_size, std::size_t total) {
  std::vector<SpeechSegment> kept;
  bool triggered = false;
  std::size_t start = 0;
  bool have_temp_end = false;
  std::size_t temp_end = 0;
  for (std::size_t k = 0; k < probabilities.size(); ++k) {
    const float p = probabilities[k];
    const std::size_t x = k * frame_size;
    // A score from 0.35 up to 0.5 changes nothing: it neither opens nor ends speech, and it does
    // not cancel a pause being timed.
    if (p >= kSpeechStart) {
      if (!triggered) {
        start = x;
        triggered = true;
      }
      have_temp_end = false;
    } else if (p < kSpeechEnd && triggered) {
      if (!have_temp_end) {
        temp_end = x;
        have_temp_end = true;
      }
      // With 480-sample frames and the first quiet one at 9600, the segment closes at 11520 (1920
      // >= 1600) but ends at 9600.
      if (x - temp_end >= kMinSilence) {
        if (temp_end - start > kMinSpeech) kept.push_back({start, temp_end});
        triggered = false;
        have_temp_end = false;
      }
    }
  }
  if (triggered && (total < start ? 0 : total - start) > kMinSpeech) kept.push_back({start, total});

  if (kept.empty()) return kept;
  kept.front().start = kept.front().start >= kSpeechPad ? kept.front().start - kSpeechPad : 0;
  if (kept.size() == 1) {
    kept.front().end = std::min(kept.front().end + kSpeechPad, total);
    return kept;
  }
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    const std::size_t gap =
        kept[i + 1].start > kept[i].end ? kept[i + 1].start - kept[i].end : 0;
    // Each side gets at most half the gap, so padded neighbours cannot overlap: a gap of 2400
    // gives 480 to each and leaves 1440.
    const std::size_t pad = std::min(gap, 2 * kSpeechPad) / 2;
    kept[i].end = std::min(kept[i].end + pad, total);
    kept[i + 1].start = kept[i + 1].start >= pad ? kept[i + 1].start - pad : 0;
  }
  kept.back().end = std::min(kept.back().end + kSpeechPad, total);
  return kept;
}

std::vector<ChunkCandidate> chunk_candidates(std::span<const SpeechSegment> segments) {
  std::vector<ChunkCandidate> out;
  // Starting at 0 makes leading silence a pause. Segments 32000-160000 and 176000-200000 give
  // 16000 rated 2.0 and 168000 rated 1.0.
  std::size_t prev_end = 0;
  for (const SpeechSegment& s : segments) {
    if (s.start > prev_end) {
      out.push_back({(s.start + prev_end) / 2, static_cast<double>(s.start - prev_end) / 16000.0});
    }
    prev_end = std::max(prev_end, s.end);
  }
  return out;
}

std::vector<std::size_t> plan_cut_points(std::span<const ChunkCandidate> candidates,
                                         std::size_t end, std::size_t start) {
  std::vector<std::size_t> cuts;
  std::size_t i = 0;
  std::size_t c = start;
  // Each cut lies at least 5 s past c, so the loop ends. Candidates must be ascending, because i
  // never moves back.
  while (end > c && end - c > kLongestChunk) {
    while (i < candidates.size() && candidates[i].position < c + kShortestChunk) ++i;
    std::size_t j = i;
    while (j < candidates.size() && candidates[j].position <= c + kLongestChunk) ++j;
    std::size_t cut;
    if (j == i) {
      // Without a pause in reach, 42 s is halved into 21 and 21, as a cut at 40 s would leave
      // under 5 s.
      cut = end - c >= kPendingThreshold ? c + kLongestChunk : c + (end - c) / 2;
    } else {
      bool have_valid = false;
      std::size_t best_valid = 0;
      double best_valid_score = 0;
      std::size_t best_any = 0;
      double best_any_score = 0;
      bool have_any = false;
      for (std::size_t k = i; k < j; ++k) {
        const ChunkCandidate& cand = candidates[k];
        const double t = static_cast<double>(cand.position - c) / 16000.0;
        // A 0.5 s pause at 28 s scores 0.5 - 0.1 = 0.4; a 1.2 s pause at 20 s scores 1.0 - 0.5 =
        // 0.5 and wins. On a tie the earlier one stays.
        const double penalty = t > 30.0 ? (t - 30.0) * 0.1 : (30.0 - t) * 0.05;
        const double score = std::min(cand.quality, 1.0) - penalty;
        if (!have_any || score > best_any_score) {
          have_any = true;
          best_any = cand.position;
          best_any_score = score;
        }
        const bool valid = end >= cand.position && end - cand.position >= kShortestChunk;
        if (valid && (!have_valid || score > best_valid_score)) {
          have_valid = true;
          best_valid = cand.position;
          best_valid_score = score;
        }
      }
      // A pause that leaves at least 5 s after it is preferred, even over a better-scored one that
      // does not.
      cut = have_valid ? best_valid : best_any;
    }
    cuts.push_back(cut);
    c = cut;
  }
  return cuts;
}

bool is_spaceless_script_char(char32_t c) noexcept {
  // Tested by range because characters such as U+FF01 have the Common script, which the loop below
  // does not match.
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  const auto cp = static_cast<UChar32>(c);
  for (UScriptCode s : {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_BOPOMOFO,
                        USCRIPT_THAI, USCRIPT_LAO, USCRIPT_KHMER, USCRIPT_MYANMAR}) {
    if (uscript_hasScript(cp, s)) return true;
  }
  return false;
}

namespace {

// Decodes the UTF-8 text into code points with their byte offsets.
struct Cp {
  char32_t c;
  std::size_t at;
  std::size_t len;
};

std::vector<Cp> code_points(const std::string& s) {
  std::vector<Cp> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Ill-formed bytes only count as U+FFFD for the tests; join_chunk_texts copies the original
    // bytes through the offsets.
    if (c < 0) c = 0xFFFD;
    out.push_back({static_cast<char32_t>(c), static_cast<std::size_t>(at),
                   static_cast<std::size_t>(i - at)});
  }
  return out;
}

}  // namespace

std::string join_chunk_texts(std::span<const std::string> texts) {
  std::string out;
  char32_t last = 0;
  for (const std::string& text : texts) {
    const auto cps = code_points(text);
    std::size_t a = 0;
    std::size_t b = cps.size();
    while (a < b && u_isUWhiteSpace(static_cast<UChar32>(cps[a].c))) ++a;
    while (b > a && u_isUWhiteSpace(static_cast<UChar32>(cps[b - 1].c))) --b;
    if (a == b) continue;
    // One spaceless side is enough to omit the space. `last` is meaningful only once `out` has
    // text, hence the order of the tests.
    if (!out.empty() && !is_spaceless_script_char(last) && !is_spaceless_script_char(cps[a].c)) {
      out.push_back(' ');
    }
    out.append(text, cps[a].at, cps[b - 1].at + cps[b - 1].len - cps[a].at);
    last = cps[b - 1].c;
  }
  return out;
}

}  // namespace velto::audio_toolkit::chunking
