// The encoder pipeline: runs a codec of six callbacks (three per direction)
// on a pipeline object under the object's own lock, and keeps the object's
// status word through start, running, end and failure.
#include "lib/v3.h"

namespace {

// Holds the object's lock for one step. Steps that end the object's life
// (a failed start, a completed end) also destroy the lock on the way out.
class StepLock {
 public:
  explicit StepLock(v3Mutex* m) : m_(m) { v3MutexLock(m_, kV3MutexWait); }
  ~StepLock() {
    v3MutexUnlock(m_);
    if (destroy_) v3MutexFree(m_);
  }
  StepLock(const StepLock&) = delete;
  StepLock& operator=(const StepLock&) = delete;
  void DestroyOnExit() { destroy_ = true; }

 private:
  v3Mutex* m_;
  bool destroy_ = false;
};

// The callbacks of the direction chosen at start: the only ones ever called.
v3EncoderUpdateFn UpdateOf(const v3Encoder& e) {
  return e.direction == kV3EncoderEncode ? e.encode_update : e.decode_update;
}
v3EncoderFinalFn FinalOf(const v3Encoder& e) {
  return e.direction == kV3EncoderEncode ? e.encode_final : e.decode_final;
}

bool Active(const v3Encoder& e) {
  return (e.status == kV3EncoderStarted || e.status == kV3EncoderRunning) && e.state != nullptr;
}

// Ends the object: the codec state goes, the lock is destroyed on exit.
int Finish(v3Encoder* e, StepLock* lock) {
  e->status = kV3EncoderEnded;
  v3MemFree(e->state);
  e->state = nullptr;
  lock->DestroyOnExit();
  return kV3EncoderOk;
}

}  // namespace

int v3EncoderInit(v3Buffer* out, v3Encoder* encoder, v3EncoderInitFn encode_init,
                  v3EncoderUpdateFn encode_update, v3EncoderFinalFn encode_final,
                  v3EncoderInitFn decode_init, v3EncoderUpdateFn decode_update,
                  v3EncoderFinalFn decode_final, uint32_t direction, uint32_t parameter,
                  void* extra) {
  if (out == nullptr || encoder == nullptr || encode_init == nullptr || encode_update == nullptr ||
      encode_final == nullptr || decode_init == nullptr || decode_update == nullptr ||
      decode_final == nullptr) {
    return kV3EncoderBadArgument;
  }
  if (direction != kV3EncoderEncode && direction != kV3EncoderDecode) {
    return kV3EncoderBadArgument;
  }
  StepLock lock(&encoder->lock);
  if (encoder->state != nullptr) return kV3EncoderBadState;
  if (v3BufferInit(out, kV3EncoderBufferSize, kV3BufferFifo, kV3EncoderBufferStep, nullptr, 0) !=
      kV3BufferOk) {
    lock.DestroyOnExit();
    return kV3EncoderNoBuffer;
  }
  const v3EncoderInitFn init = direction == kV3EncoderEncode ? encode_init : decode_init;
  const int started = init(encoder, parameter, extra);
  if (started != 0) {
    v3BufferFree(out);
    lock.DestroyOnExit();
    return started;
  }
  encoder->status = kV3EncoderStarted;
  encoder->parameter = parameter;
  encoder->direction = direction;
  encoder->encode_init = encode_init;
  encoder->encode_update = encode_update;
  encoder->encode_final = encode_final;
  encoder->decode_init = decode_init;
  encoder->decode_update = decode_update;
  encoder->decode_final = decode_final;
  return kV3EncoderOk;
}

int v3EncoderUpdate(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length) {
  if (out == nullptr || encoder == nullptr || (bytes == nullptr && length > 0)) {
    return kV3EncoderBadArgument;
  }
  StepLock lock(&encoder->lock);
  if (!Active(*encoder)) return kV3EncoderBadState;
  const int result = UpdateOf(*encoder)(out, encoder, bytes, length);
  if (result != 0) {
    encoder->status = kV3EncoderFailed;
    return result;
  }
  encoder->status = kV3EncoderRunning;
  return kV3EncoderOk;
}

int v3EncoderEnd(v3Buffer* out, v3Encoder* encoder) {
  if (out == nullptr || encoder == nullptr) return kV3EncoderBadArgument;
  StepLock lock(&encoder->lock);
  if (encoder->status == kV3EncoderFailed && encoder->state != nullptr) {
    // A step failed earlier: the codec still gets to release what it holds.
    FinalOf (*encoder)(out, encoder);
    return Finish(encoder, &lock);
  }
  if (!Active(*encoder)) {
    encoder->status = kV3EncoderFailed;
    return kV3EncoderBadState;
  }
  const int result = FinalOf(*encoder)(out, encoder);
  if (result != 0) {
    encoder->status = kV3EncoderFailed;
    return result;
  }
  return Finish(encoder, &lock);
}
