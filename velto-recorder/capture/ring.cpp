/*
 * Checks a new ring by filling and draining it before handing out its two ends, and aborts the
 * process if either count is off.
 */
#include "velto-recorder/capture/ring.hpp"

#include <cstdio>
#include <cstdlib>

namespace velto::recorder {

namespace {
[[noreturn]] void fault(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}
}  // namespace

std::pair<RingProducer, RingConsumer> make_capture_ring(std::size_t capacity) {
  auto* ring = new CaptureRing(capacity);
  RingProducer producer(ring);
  RingConsumer consumer(ring);
  if (producer.free_samples() != capacity) fault("new audio ring has its full capacity available");
  float* s = producer.slots();
  for (std::size_t i = 0; i < capacity; ++i) s[i] = 0.0f;
  producer.commit(capacity);
  if (consumer.readable() != capacity) fault("pre-filled audio ring is readable");
  // Both indices now stand at C, so the ring is empty and the next write goes to slot 0.
  consumer.consume(capacity);
  return {std::move(producer), std::move(consumer)};
}

}  // namespace velto::recorder
