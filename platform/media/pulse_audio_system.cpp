/*
 * Lists sinks and sources, reads and sets the defaults, and opens record and playback streams over
 * one PulseAudio connection. Library callbacks run on the main loop's thread, store their result
 * and wake callers that wait with a deadline. The loop lock covers library calls and the wake lock
 * covers the flags that waits test; where both are held, the loop lock comes first. A wait must
 * begin without the loop lock, or the callback it waits for could not run. Streams share ownership
 * of the connection and may outlive the system object.
 */
#include "platform/media/pulse_audio_system.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/crash_signals.h"

namespace Zephorama::platform {

// The server link: a threaded main loop whose thread runs every callback
// with the loop lock held. Callers wait on a condition of their own, with a
// deadline, never on the loop's untimed wait.
struct PulseAudioSystem::Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Atomic because Connect reads it while waiting, without the loop lock.
  std::atomic<pa_context_state_t> state{PA_CONTEXT_UNCONNECTED};
  std::mutex wake_lock;
  std::condition_variable wake;

  // The state callback goes first, since disconnecting changes the state and would call back into
  // an object being destroyed. The loop is stopped after unlocking because stopping waits for its
  // thread, which needs the lock to finish. This also cleans up after a Connect that failed
  // halfway.
  ~Connection() {
    if (loop == nullptr) return;
    pa_threaded_mainloop_lock(loop);
    if (context != nullptr) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // The states are atomics set outside the wake lock. Taking the lock once, even for an empty
  // block, keeps the notification from falling between a waiter's test and its sleep, where it
  // would be lost until the deadline.
  void Notify() {
    { std::lock_guard<std::mutex> hold(wake_lock); }
    wake.notify_all();
  }

  // Waits until `ready` holds (checked under the wake lock) or `deadline`.
  template <class Ready>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Ready ready) {
    std::unique_lock<std::mutex> hold(wake_lock);
    // The condition is tested before sleeping, so an event that has already happened returns at
    // once; after the deadline the result is the condition's last value.
    return wake.wait_until(hold, deadline, ready);
  }
};

namespace {

using Connection = PulseAudioSystem::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kCallTimeout{2000};
constexpr std::chrono::milliseconds kPlaybackBuffer{100};
constexpr std::chrono::milliseconds kCaptureFragment{10};

// Not for use in callbacks: they already run with the lock held, and the library forbids locking
// from the loop's own thread.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One introspection or control call in flight; `done` is written under the
// connection's wake lock, the results under the loop lock.
struct PendingCall {
  Connection* connection = nullptr;
  bool done = false;
  bool success = false;
  std::vector<AudioEndpoint> endpoints;
  // Carries the wanted direction into OnServerInfo and the endpoint's name back out.
  std::string text;
  pa_sample_spec spec{};
  std::string monitor;
  // Tells a lookup that delivered a sink from one that merely ended.
  bool found = false;

  void Finish(bool ok) {
    {
      std::lock_guard<std::mutex> hold(connection->wake_lock);
      done = true;
      success = ok;
    }
    connection->wake.notify_all();
  }
};

// Runs `start` (which returns the operation) under the loop lock and waits
// for its end; a call that does not end in time is cancelled.
template <class Start>
bool RunCall(Connection& connection, PendingCall& pending, Start start) {
  // Set before the call starts, because Finish reaches the wake lock through it.
  pending.connection = &connection;
  pa_operation* operation = nullptr;
  {
    LoopLock lock(connection.loop);
    operation = start(connection.context, &pending);
  }
  // No operation means that no callback will come, so waiting would only use up the timeout.
  if (operation == nullptr) return false;
  connection.WaitUntil(Clock::now() + kCallTimeout, [&] { return pending.done; });
  // Callbacks hold the loop lock, so taking it here waits until a running Finish has returned;
  // only then may the caller's stack object go away. Cancelling keeps a late reply from writing
  // into it. A call that ended just after the deadline still counts as done.
  LoopLock lock(connection.loop);
  if (!pending.done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return pending.done && pending.success;
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* pending = static_cast<PendingCall*>(data);
  // The list callback comes once per entry with eol 0, then once more with a positive value at the
  // end or a negative one on error. That last call carries no entry, so eol is tested before info
  // is used.
  if (eol != 0) return pending->Finish(eol > 0);
  pending->endpoints.push_back({info->name, info->description != nullptr ? info->description : ""});
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* pending = static_cast<PendingCall*>(data);
  if (eol != 0) return pending->Finish(eol > 0);
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  pending->endpoints.push_back({info->name, info->description != nullptr ? info->description : ""});
}

void OnOneSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* pending = static_cast<PendingCall*>(data);
  if (eol != 0) return pending->Finish(eol > 0);
  pending->found = true;
  pending->spec = info->sample_spec;
  pending->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
}

void OnSuccess(pa_context*, int success, void* data) { static_cast<PendingCall*>(data)->Finish(success != 0); }

void OnServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* pending = static_cast<PendingCall*>(data);
  // The direction must be read out of text before the next line overwrites it with the name. This
  // reply comes in a single call without an end marker, so the call is finished right here.
  const char* name = pending->text == "sink" ? info->default_sink_name : info->default_source_name;
  pending->text = name != nullptr ? name : "";
  pending->Finish(name != nullptr);
}

void OnContextState(pa_context* context, void* data) {
  auto* connection = static_cast<Connection*>(data);
  // The state is stored before the wake-up, so a woken waiter tests the new value.
  connection->state = pa_context_get_state(context);
  connection->Notify();
}

// Formats without an exact counterpart, such as big-endian samples, give nothing and leave the
// choice of a substitute to the caller.
std::optional<AudioSampleType> SampleTypeOf(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return AudioSampleType::kU8;
    case PA_SAMPLE_S16LE: return AudioSampleType::kS16;
    case PA_SAMPLE_S24LE: return AudioSampleType::kS24;
    case PA_SAMPLE_S32LE: return AudioSampleType::kS32;
    case PA_SAMPLE_FLOAT32LE: return AudioSampleType::kFloat32;
    default: return std::nullopt;
  }
}

pa_sample_format_t PulseFormatOf(AudioSampleType type) {
  switch (type) {
    case AudioSampleType::kU8: return PA_SAMPLE_U8;
    case AudioSampleType::kS16: return PA_SAMPLE_S16LE;
    case AudioSampleType::kS24: return PA_SAMPLE_S24LE;
    case AudioSampleType::kS32: return PA_SAMPLE_S32LE;
    case AudioSampleType::kFloat32: return PA_SAMPLE_FLOAT32LE;
  }
  // An invalid format makes the stream constructor's check fail, which leaves stream_ null.
  return PA_SAMPLE_INVALID;
}

// A stream of ours with its state mirrored for waits without the loop lock.
class PulseStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, const char* name, const AudioStreamFormat& format)
      : connection_(std::move(connection)), format_(format) {
    pa_sample_spec spec{PulseFormatOf(format.sample), format.rate, static_cast<std::uint8_t>(format.channels)};
    pa_channel_map map;
    // Our channel order is the wave order; the server remaps to the device.
    pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_WAVEEX);
    LoopLock lock(connection_->loop);
    // A constructor that stops early leaves stream_ null; both Connect methods test for that
    // before they use it.
    if (!pa_sample_spec_valid(&spec)) return;
    stream_ = pa_stream_new(connection_->context, name, &spec, &map);
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, &PulseStream::OnState, this);
  }

  // Callbacks are removed under the loop lock before disconnecting, so none can run on a
  // half-destroyed object. The derived part is already gone here, which is why OnState and OnData
  // touch base members only. The connection_ member is released after the body, so the lock still
  // has its loop when it is let go.
  virtual ~PulseStream() {
    if (stream_ == nullptr) return;
    LoopLock lock(connection_->loop);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

 protected:
  // Call without the loop lock. A stream that is still connecting when the time is up counts as
  // failed, and so does one that settled in any state but ready.
  bool WaitReady() {
    connection_->WaitUntil(Clock::now() + kCallTimeout, [&] { return Settled(state_.load()); });
    return state_.load() == PA_STREAM_READY;
  }

  bool Broken() const {
    const pa_stream_state_t state = state_.load();
    return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  }

  // Serves as both the read and the write callback. It only raises the flag; the woken thread asks
  // the library for the actual size under the loop lock.
  static void OnData(pa_stream*, size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    {
      std::lock_guard<std::mutex> hold(self->connection_->wake_lock);
      self->data_ = true;
    }
    self->connection_->wake.notify_all();
  }

  // Clears the data flag; called with the loop lock held, so a callback that
  // follows sets it again.
  void ClearData() {
    std::lock_guard<std::mutex> hold(connection_->wake_lock);
    data_ = false;
  }

  bool WaitData(Clock::time_point deadline) {
    // A broken stream ends the wait with true as well, so the caller's loop comes round to its
    // Broken test and reports a failure instead of a timeout.
    return connection_->WaitUntil(deadline, [&] { return data_ || Broken(); });
  }

  std::shared_ptr<Connection> connection_;
  AudioStreamFormat format_;
  pa_stream* stream_ = nullptr;

 private:
  static bool Settled(pa_stream_state_t state) {
    return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  }

  static void OnState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    self->state_ = pa_stream_get_state(stream);
    self->connection_->Notify();
  }

  // Atomic because waits read it while holding only the wake lock.
  std::atomic<pa_stream_state_t> state_{PA_STREAM_UNCONNECTED};
  bool data_ = false;  // guarded by the connection's wake lock
};

class PulseCapture : public PulseStream, public AudioCaptureStream {
 public:
  PulseCapture(std::shared_ptr<Connection> connection, const AudioStreamFormat& format)
      : PulseStream(std::move(connection), "game audio loopback", format) {}

  bool Connect(const std::string& monitor) {
    if (stream_ == nullptr) return false;
    {
      LoopLock lock(connection_->loop);
      pa_stream_set_read_callback(stream_, &PulseStream::OnData, this);
      pa_buffer_attr attr;
      // All bits set is the library's mark for "let the server choose", so only the field assigned
      // below is a request.
      std::memset(&attr, 0xff, sizeof(attr));
      // Ten milliseconds in bytes: 16-bit stereo at 48000 Hz gives 4 x 48000 x 10 / 1000 = 1920,
      // or 480 frames.
      attr.fragsize = static_cast<std::uint32_t>(format_.BlockAlign() * format_.rate * kCaptureFragment.count() / 1000);
      if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) != 0) return false;
    }
    return WaitReady();
  }

  AudioStreamFormat Format() const override { return format_; }

  // Tries to read before it waits, so a zero timeout still returns a packet that is already there.
  // The deadline is fixed once, and wake-ups that bring no data do not extend it.
  AudioReadResult Read(std::chrono::milliseconds timeout, AudioPacketView& packet) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        LoopLock lock(connection_->loop);
        if (Broken()) return AudioReadResult::kFailed;
        const void* data = nullptr;
        size_t size = 0;
        // An empty queue gives size 0, while a hole gives null data with a size above 0. A hole of
        // 1920 bytes in 16-bit stereo becomes a silent packet of 480 frames.
        if (pa_stream_readable_size(stream_) > 0 && pa_stream_peek(stream_, &data, &size) == 0 && size > 0) {
          packet.frames = size / format_.BlockAlign();
          packet.silent = data == nullptr;  // a hole in the stream
          if (data != nullptr) buffer_.assign(static_cast<const std::uint8_t*>(data),
                                              static_cast<const std::uint8_t*>(data) + size);
          packet.data = data != nullptr ? buffer_.data() : nullptr;
          // The library's bytes are invalid after the drop, so they were copied to buffer_ first.
          // A hole must be dropped too, or the next peek would return it again.
          pa_stream_drop(stream_);
          return AudioReadResult::kPacket;
        }
        // Cleared before the loop lock is let go: data that arrives afterwards raises the flag
        // again and ends the wait. Clearing it after unlocking could wipe out that signal and
        // leave the wait to run to its deadline.
        ClearData();
      }
      if (!WaitData(deadline)) return AudioReadResult::kNoData;
    }
  }

 private:
  std::vector<std::uint8_t> buffer_;
};

class PulsePlayback : public PulseStream, public AudioPlaybackStream {
 public:
  PulsePlayback(std::shared_ptr<Connection> connection, const AudioStreamFormat& format)
      : PulseStream(std::move(connection), "player audio", format) {}

  bool Connect(const std::string& sink) {
    if (stream_ == nullptr) return false;
    {
      LoopLock lock(connection_->loop);
      pa_stream_set_write_callback(stream_, &PulseStream::OnData, this);
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof(attr));
      // A target of 100 ms: 16-bit stereo at 48000 Hz gives 4 x 48000 x 100 / 1000 = 19200 bytes.
      attr.tlength = static_cast<std::uint32_t>(format_.BlockAlign() * format_.rate * kPlaybackBuffer.count() / 1000);
      // Play from the first byte: a start threshold above what the server
      // lets us queue would hold the stream (and every writer) forever.
      attr.prebuf = 0;
      if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) != 0) {
        return false;
      }
    }
    return WaitReady();
  }

  AudioWriteResult Write(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    const std::size_t align = format_.BlockAlign();
    // Runs until less than one frame is left, so a size of 0 returns kWritten at once.
    while (size >= align) {
      {
        LoopLock lock(connection_->loop);
        if (Broken()) return AudioWriteResult::kFailed;
        const size_t room = pa_stream_writable_size(stream_);
        // The library reports an error as the largest size_t value, which would otherwise pass for
        // endless room.
        if (room != static_cast<size_t>(-1) && room >= align) {
          // Rounds down to whole frames: with 6-byte frames and room for 1000 bytes, 166 frames or
          // 996 bytes go out.
          const std::size_t chunk = std::min(room, size) / align * align;
          // Without a free callback the library copies the bytes, so the caller may reuse its
          // buffer after the return.
          if (pa_stream_write(stream_, data, chunk, nullptr, 0, PA_SEEK_RELATIVE) != 0) {
            return AudioWriteResult::kFailed;
          }
          data += chunk;
          size -= chunk;
          continue;
        }
        ClearData();
      }
      // Some of the bytes may already be queued when this reports a stall; the result does not say
      // how many.
      if (!WaitData(deadline)) return AudioWriteResult::kStalled;
    }
    return AudioWriteResult::kWritten;
  }
};

}  // namespace

std::shared_ptr<PulseAudioSystem> PulseAudioSystem::Connect(const std::string& server,
                                                            std::chrono::milliseconds timeout,
                                                            std::string* failure) {
  auto fail = [&](const std::string& reason) -> std::shared_ptr<PulseAudioSystem> {
    if (failure != nullptr) *failure = reason;
    return nullptr;
  };
  auto connection = std::make_shared<Connection>();
  connection->loop = pa_threaded_mainloop_new();
  if (connection->loop == nullptr) return fail("no PulseAudio main loop");
  connection->context = pa_context_new(pa_threaded_mainloop_get_api(connection->loop), "GameServer");
  if (connection->context == nullptr) return fail("no PulseAudio context");
  // The callback holds a plain pointer, which stays good because the destructor removes the
  // callback before the connection goes away.
  pa_context_set_state_callback(connection->context, &OnContextState, connection.get());
  const std::string where = server.empty() ? std::string("the default PulseAudio server") : server;
  // A null server name lets the library pick its default, and the flag keeps it from starting a
  // server of its own. The loop's thread is not running yet, so no lock is needed up to this
  // point.
  if (pa_context_connect(connection->context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) != 0) {
    return fail(where + ": " + pa_strerror(pa_context_errno(connection->context)));
  }
  // The loop's thread is the library's, and our stream callbacks run on it:
  // its first turn gives it an alternate signal stack (platform/agent_thread.h).
  pa_threaded_mainloop_once_unlocked(
      connection->loop, [](pa_threaded_mainloop*, void*) { InstallAlternateSignalStack(); }, nullptr);
  if (pa_threaded_mainloop_start(connection->loop) != 0) return fail("the PulseAudio main loop does not start");
  connection->WaitUntil(Clock::now() + timeout, [&] {
    const pa_context_state_t state = connection->state.load();
    // Stops on ready or on a failed or ended connection; the states in between keep the wait
    // going.
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  const pa_context_state_t state = connection->state.load();
  if (state == PA_CONTEXT_READY) return std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(connection)));
  // A state that is good but not ready can only mean that the time ran out.
  if (PA_CONTEXT_IS_GOOD(state)) {
    return fail(where + ": no answer within " + std::to_string(timeout.count()) + " ms");
  }
  // The loop's thread is running now, so reading the context's error needs the lock.
  pa_threaded_mainloop_lock(connection->loop);
  const std::string reason = pa_strerror(pa_context_errno(connection->context));
  pa_threaded_mainloop_unlock(connection->loop);
  return fail(where + ": " + reason);
}

PulseAudioSystem::PulseAudioSystem(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

PulseAudioSystem::~PulseAudioSystem() = default;

std::optional<std::vector<AudioEndpoint>> PulseAudioSystem::ListEndpoints(AudioFlow flow) {
  PendingCall pending;
  const bool ok = RunCall(*connection_, pending, [flow](pa_context* context, PendingCall* call) {
    return flow == AudioFlow::kRender ? pa_context_get_sink_info_list(context, &OnSinkInfo, call)
                                      : pa_context_get_source_info_list(context, &OnSourceInfo, call);
  });
  if (!ok) return std::nullopt;
  return std::move(pending.endpoints);
}

AudioCallResult PulseAudioSystem::SetDefaultEndpoint(AudioFlow flow, const std::string& id) {
  PendingCall pending;
  const bool ok = RunCall(*connection_, pending, [&](pa_context* context, PendingCall* call) {
    return flow == AudioFlow::kRender ? pa_context_set_default_sink(context, id.c_str(), &OnSuccess, call)
                                      : pa_context_set_default_source(context, id.c_str(), &OnSuccess, call);
  });
  // Refusals and timeouts alike become kFailed; kNotFound is not used here.
  return ok ? AudioCallResult::kOk : AudioCallResult::kFailed;
}

std::optional<std::string> PulseAudioSystem::DefaultEndpoint(AudioFlow flow) {
  PendingCall pending;
  pending.text = flow == AudioFlow::kRender ? "sink" : "source";
  const bool ok = RunCall(*connection_, pending, [](pa_context* context, PendingCall* call) {
    return pa_context_get_server_info(context, &OnServerInfo, call);
  });
  if (!ok) return std::nullopt;
  return pending.text;
}

std::unique_ptr<AudioCaptureStream> PulseAudioSystem::OpenLoopbackCapture(const std::string& render_id) {
  PendingCall sink;
  const bool ok = RunCall(*connection_, sink, [&](pa_context* context, PendingCall* call) {
    return pa_context_get_sink_info_by_name(context, render_id.c_str(), &OnOneSink, call);
  });
  // The loopback records from the sink's monitor source, so a sink that names none cannot be
  // captured.
  if (!ok || !sink.found || sink.monitor.empty()) return nullptr;
  AudioStreamFormat format;
  // The sink's own format is the mix format; other sample types come as float.
  format.sample = SampleTypeOf(sink.spec.format).value_or(AudioSampleType::kFloat32);
  format.channels = sink.spec.channels;
  format.rate = sink.spec.rate;
  auto stream = std::make_unique<PulseCapture>(connection_, format);
  // Giving up destroys the stream, whose destructor detaches it from the server.
  if (!stream->Connect(sink.monitor)) return nullptr;
  return stream;
}

std::unique_ptr<AudioPlaybackStream> PulseAudioSystem::OpenPlayback(const std::string& render_id,
                                                                    const AudioStreamFormat& format) {
  auto stream = std::make_unique<PulsePlayback>(connection_, format);
  if (!stream->Connect(render_id)) return nullptr;
  return stream;
}

}  // namespace Zephorama::platform
