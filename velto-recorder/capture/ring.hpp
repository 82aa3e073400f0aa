#pragma once
// The capture ring: a single-producer single-consumer ring of 32-bit float
// samples between the platform's capture thread (producer) and the delivery
// thread (consumer). No locks, no allocation after creation.
//
// Capacity C samples; read and write indices run over 0..2C-1, so a full and
// an empty ring differ without a spare slot (occupied = (w - r) mod 2C). Each
// end publishes its index (release) only after the samples it covers are
// written or consumed, and reads the other end's index (acquire) before
// touching samples. Each end, when destroyed, sets bit 0x80 of the closing
// byte; the end that finds it already set frees the ring.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace velto::recorder {

class CaptureRing {
 public:
  std::size_t capacity() const { return capacity_; }

 private:
  friend class RingProducer;
  friend class RingConsumer;
  friend std::pair<class RingProducer, class RingConsumer> make_capture_ring(std::size_t);

  explicit CaptureRing(std::size_t capacity)
      : slots_(new float[capacity]), capacity_(capacity) {}

  std::size_t occupied(std::size_t w, std::size_t r) const {
    return (w + 2 * capacity_ - r) % (2 * capacity_);
  }
  std::size_t slot(std::size_t i) const { return i < capacity_ ? i : i - capacity_; }
  std::size_t advance(std::size_t i, std::size_t n) const { return (i + n) % (2 * capacity_); }
  // Called by each end's destructor.
  static void release_end(CaptureRing* ring) {
    if (ring->closing_.fetch_or(0x80, std::memory_order_acq_rel) & 0x80) delete ring;
  }

  std::unique_ptr<float[]> slots_;
  std::size_t capacity_;
  alignas(64) std::atomic<std::size_t> read_{0};
  alignas(64) std::atomic<std::size_t> write_{0};
  std::atomic<std::uint8_t> closing_{0};
};

// The writing end (owned by the audio callback).
class RingProducer {
 public:
  RingProducer() = default;
  RingProducer(RingProducer&& o) noexcept : ring_(std::exchange(o.ring_, nullptr)), cached_read_(o.cached_read_), write_(o.write_) {}
  RingProducer& operator=(RingProducer&& o) noexcept {
    if (this != &o) {
      reset();
      ring_ = std::exchange(o.ring_, nullptr);
      cached_read_ = o.cached_read_;
      write_ = o.write_;
    }
    return *this;
  }
  ~RingProducer() { reset(); }
  void reset() {
    if (ring_) CaptureRing::release_end(std::exchange(ring_, nullptr));
  }

  std::size_t capacity() const { return ring_->capacity_; }
  // Refreshes the cached read index; free samples.
  std::size_t free_samples() {
    cached_read_ = ring_->read_.load(std::memory_order_acquire);
    return ring_->capacity_ - ring_->occupied(write_, cached_read_);
  }
  float* slots() { return ring_->slots_.get(); }
  std::size_t write_slot() const { return ring_->slot(write_); }
  // Publishes n written samples.
  void commit(std::size_t n) {
    write_ = ring_->advance(write_, n);
    ring_->write_.store(write_, std::memory_order_release);
  }

 private:
  friend std::pair<RingProducer, class RingConsumer> make_capture_ring(std::size_t);
  explicit RingProducer(CaptureRing* r) : ring_(r) {}
  CaptureRing* ring_ = nullptr;
  std::size_t cached_read_ = 0;
  std::size_t write_ = 0;
};

// The reading end (owned by the delivery thread).
class RingConsumer {
 public:
  RingConsumer() = default;
  RingConsumer(RingConsumer&& o) noexcept : ring_(std::exchange(o.ring_, nullptr)), read_(o.read_), cached_write_(o.cached_write_) {}
  RingConsumer& operator=(RingConsumer&& o) noexcept {
    if (this != &o) {
      reset();
      ring_ = std::exchange(o.ring_, nullptr);
      read_ = o.read_;
      cached_write_ = o.cached_write_;
    }
    return *this;
  }
  ~RingConsumer() { reset(); }
  void reset() {
    if (ring_) CaptureRing::release_end(std::exchange(ring_, nullptr));
  }
  explicit operator bool() const { return ring_ != nullptr; }

  std::size_t capacity() const { return ring_->capacity_; }
  // Refreshes the cached write index; readable samples.
  std::size_t readable() {
    cached_write_ = ring_->write_.load(std::memory_order_acquire);
    return ring_->occupied(cached_write_, read_);
  }
  // The readable samples as at most two contiguous slices, without
  // consuming them (n must not exceed readable()).
  std::pair<std::span<const float>, std::span<const float>> peek(std::size_t n) const {
    const std::size_t start = ring_->slot(read_);
    const std::size_t first = std::min(n, ring_->capacity_ - start);
    const float* s = ring_->slots_.get();
    return {std::span<const float>(s + start, first), std::span<const float>(s, n - first)};
  }
  // Publishes n consumed samples.
  void consume(std::size_t n) {
    read_ = ring_->advance(read_, n);
    ring_->read_.store(read_, std::memory_order_release);
  }

 private:
  friend std::pair<RingProducer, RingConsumer> make_capture_ring(std::size_t);
  explicit RingConsumer(CaptureRing* r) : ring_(r) {}
  CaptureRing* ring_ = nullptr;
  std::size_t read_ = 0;
  std::size_t cached_write_ = 0;
};

// Creates a ring of `capacity` samples and touches every slot once (writes
// C zeros, then consumes them), so the capture thread never meets fresh
// memory. The ring starts empty.
std::pair<RingProducer, RingConsumer> make_capture_ring(std::size_t capacity);

}  // namespace velto::recorder
