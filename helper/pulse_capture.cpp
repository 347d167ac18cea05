/*
 * Captures PCM from a PulseAudio server on libpulse's own thread and passes it to events_.data.
 * connect() starts that thread and has to succeed before find_devices() and open_stream() do any
 * work. Those calls block: they hold the mainloop lock and sleep in wait_until(), which gives the
 * lock up while the callbacks run, and the callbacks they wait for signal the loop so that the
 * condition is tested again. A later breakage is only noted on the sound thread, as an atomic flag
 * plus events_.wake; the owner collects the flags and decides what to do.
 */
#include "pulse_capture.h"

#include <memory>
#include <vector>

namespace pelloran::rec {

namespace {

// Short fragments keep a stop and a crash cheap (little audio waits in the server) at
// twenty wake-ups a second per stream.
constexpr pa_usec_t REC_FRAGMENT_USEC = 50 * pa_usec_t{1000};

struct ProplistDeleter {
  void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};
using Proplist = std::unique_ptr<pa_proplist, ProplistDeleter>;

// Lives on the stack of find_devices() and is filled on the sound thread; loop is here so that the
// callbacks can signal the waiting thread.
struct DeviceQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::string default_sink;
  std::string default_source;
  std::vector<SinkEntry> sinks;
  std::vector<SourceEntry> sources;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<DeviceQuery*>(userdata);
  if (info) {
    // A std::string must not be built from a null pointer, so a missing default name becomes an
    // empty one.
    query->default_sink = info->default_sink_name ? info->default_sink_name : "";
    query->default_source = info->default_source_name ? info->default_source_name : "";
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

// Runs once per sink and once more with eol set at the end of the list or on an error. Signalling
// on each call does no harm, as wait_until() tests its condition again after each wake-up.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<DeviceQuery*>(userdata);
  if (eol == 0 && info) {
    query->sinks.push_back(
        {info->name ? info->name : "", info->monitor_source_name ? info->monitor_source_name : ""});
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<DeviceQuery*>(userdata);
  if (eol == 0 && info) {
    // PA_INVALID_INDEX means the source monitors no sink, so it is an input; choose_microphone()
    // passes over the others.
    query->sources.push_back(
        {info->name ? info->name : "", info->monitor_of_sink != PA_INVALID_INDEX});
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

// The address of each slot is given to libpulse as callback userdata, so a slot has to know its
// owner and side. The class cannot be copied, which keeps these pointers valid.
PulseCapture::PulseCapture(Events events) : events_(std::move(events)) {
  slots_[0].owner = this;
  slots_[0].side = Side::system;
  slots_[1].owner = this;
  slots_[1].side = Side::mic;
}

PulseCapture::~PulseCapture() {
  close();
}

// A failing path frees nothing here: loop_ and context_ stay set until close(), which the
// destructor calls too.
PulseCapture::Status PulseCapture::connect(double timeout_s, std::string* why) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) {
    if (why) *why = "cannot create the sound thread";
    return Status::failed;
  }
  Proplist props(pa_proplist_new());
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, REC_CLIENT_NAME);
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, REC_CLIENT_ID);
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), REC_CLIENT_NAME,
                                          props.get());
  if (!context_) {
    if (why) *why = "cannot create a sound server client";
    return Status::failed;
  }
  // Set before the thread starts, so no state change is missed and no lock is needed yet.
  pa_context_set_state_callback(context_, &PulseCapture::on_context_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    if (why) *why = pa_strerror(pa_context_errno(context_));
    return Status::unreachable;
  }
  if (pa_threaded_mainloop_start(loop_) < 0) {
    if (why) *why = "cannot start the sound thread";
    return Status::failed;
  }
  pa_threaded_mainloop_lock(loop_);
  auto state = [this] { return pa_context_get_state(context_); };
  // The wait ends on READY or on a broken context; the states in between (connecting, authorizing,
  // setting the name) count as good and keep it waiting.
  bool settled = wait_until(
      [&] { return !PA_CONTEXT_IS_GOOD(state()) || state() == PA_CONTEXT_READY; }, timeout_s);
  Status status = Status::ok;
  if (!settled) {
    if (why) *why = "no answer within " + std::to_string(static_cast<int>(timeout_s)) + " s";
    status = Status::unreachable;
  } else if (state() != PA_CONTEXT_READY) {
    int err = pa_context_errno(context_);
    if (why) *why = pa_strerror(err);
    status = err == PA_ERR_ACCESS ? Status::denied : Status::unreachable;
  } else {
    // From here on on_context_state() reports a broken context as a lost connection; until now it
    // was just this call's own failure.
    connected_ = true;
    pa_context_set_subscribe_callback(context_, &PulseCapture::on_subscription, this);
    pa_operation* op = pa_context_subscribe(
        context_,
        static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
        nullptr, nullptr);
    if (op) pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(loop_);
  return status;
}

std::optional<PulseCapture::Devices> PulseCapture::find_devices(double timeout_s,
                                                                std::string* why) {
  if (!connected_) return std::nullopt;
  DeviceQuery query;
  query.loop = loop_;
  pa_threaded_mainloop_lock(loop_);
  // The queries run one after another and stop at the first that fails. They write into this stack
  // frame, so run_operation() has to cancel one that times out: a late answer would reach a dead
  // object.
  bool ok =
      run_operation(pa_context_get_server_info(context_, on_server_info, &query), timeout_s) &&
      run_operation(pa_context_get_sink_info_list(context_, on_sink_info, &query), timeout_s) &&
      run_operation(pa_context_get_source_info_list(context_, on_source_info, &query), timeout_s);
  pa_threaded_mainloop_unlock(loop_);
  if (!ok) {
    if (why) *why = "the sound server did not list its devices";
    return std::nullopt;
  }
  return Devices{choose_monitor(query.default_sink, query.sinks),
                 choose_microphone(query.default_source, query.sources)};
}

// Opens the new stream beside the side's current one and swaps them once the new one is READY, so
// a failure leaves the current recording as it was. The mainloop lock is held throughout, except
// while wait_until() sleeps; the old stream keeps delivering in that time.
PulseCapture::Status PulseCapture::open_stream(Side side, const std::string& source,
                                               unsigned channels, double timeout_s,
                                               std::string* why) {
  if (!connected_) return Status::failed;
  Slot& slot = slots_[side == Side::system ? 0 : 1];
  pa_sample_spec spec{PA_SAMPLE_S16LE, REC_RATE_HZ, static_cast<uint8_t>(channels)};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
  Proplist props(pa_proplist_new());
  pa_proplist_sets(props.get(), PA_PROP_MEDIA_NAME, REC_CLIENT_NAME);
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, REC_CLIENT_NAME);

  pa_threaded_mainloop_lock(loop_);
  pa_stream* stream =
      pa_stream_new_with_proplist(context_, REC_CLIENT_NAME, &spec, &map, props.get());
  if (!stream) {
    if (why) *why = pa_strerror(pa_context_errno(context_));
    pa_threaded_mainloop_unlock(loop_);
    return Status::failed;
  }
  pa_stream_set_state_callback(stream, &PulseCapture::on_stream_state, &slot);
  pa_stream_set_read_callback(stream, &PulseCapture::on_stream_read, &slot);
  pa_buffer_attr attr{};
  // All bits set leaves a value to the server. tlength, prebuf and minreq matter for playback
  // only; fragsize is the one that sets how much audio comes at a time.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(REC_FRAGMENT_USEC, &spec));
  // Never moved by the server: when the device goes away the stream ends and the main
  // thread picks the new default itself, instead of the server rescuing the stream onto
  // whatever source it likes (a monitor stream could land on the microphone).
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  Status status = Status::ok;
  if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
    status = Status::failed;
  } else {
    auto state = [&] { return pa_stream_get_state(stream); };
    bool settled = wait_until(
        [&] { return state() != PA_STREAM_CREATING && state() != PA_STREAM_UNCONNECTED; },
        timeout_s);
    if (!settled || state() != PA_STREAM_READY) status = Status::failed;
    if (!settled && why) *why = "recording " + source + " did not start in time";
  }
  if (status != Status::ok) {
    int err = pa_context_errno(context_);
    if (err == PA_ERR_ACCESS) status = Status::denied;
    // Text already in why is kept, so the timeout message above is not replaced by the context's
    // last error.
    if (why && why->empty()) *why = "cannot record " + source + ": " + pa_strerror(err);
    drop_stream(stream);
  } else {
    // The swap happens under the lock, so no callback sees half of it. Clearing lost also forgets
    // the loss of the stream being replaced.
    pa_stream* old = slot.stream;
    slot.stream = stream;
    slot.source = source;
    slot.lost = false;
    if (old) drop_stream(old);
  }
  pa_threaded_mainloop_unlock(loop_);
  return status;
}

// Returns a copy made under the mainloop lock, because open_stream() may change the slot. libpulse
// forbids taking that lock on the sound thread, so this must not be called from the callbacks.
std::string PulseCapture::source_of(Side side) const {
  if (!loop_) return {};
  const Slot& slot = slots_[side == Side::system ? 0 : 1];
  pa_threaded_mainloop_lock(loop_);
  std::string source = slot.stream ? slot.source : "";
  pa_threaded_mainloop_unlock(loop_);
  return source;
}

// Reading and clearing in one step means a loss reported in between is not wiped out unseen.
bool PulseCapture::take_stream_lost(Side side) noexcept {
  return slots_[side == Side::system ? 0 : 1].lost.exchange(false);
}

bool PulseCapture::take_devices_changed() noexcept {
  return devices_changed_.exchange(false);
}

void PulseCapture::close() noexcept {
  if (!loop_) return;
  // Set before anything is torn down, so that the state callbacks do not take the shutdown for a
  // loss.
  closing_ = true;
  pa_threaded_mainloop_lock(loop_);
  for (Slot& slot : slots_) {
    if (slot.stream) drop_stream(slot.stream);
    slot.stream = nullptr;
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  pa_threaded_mainloop_unlock(loop_);
  // Stopping waits for the sound thread to end, and that thread may need the lock to get there, so
  // the lock has to be released first. The context and the loop are freed only once nothing runs
  // on them.
  pa_threaded_mainloop_stop(loop_);
  if (context_) pa_context_unref(context_);
  context_ = nullptr;
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  connected_ = false;
}

// Call with the mainloop lock held. pa_threaded_mainloop_wait() releases it while sleeping, and
// the timer sets timed_out_ to end the loop. The result is done() asked afresh, so a condition met
// just as the time ran out still counts. A timeout of zero or less is due at once.
bool PulseCapture::wait_until(const std::function<bool()>& done, double timeout_s) {
  timed_out_ = false;
  pa_usec_t usec = timeout_s > 0 ? static_cast<pa_usec_t>(timeout_s * 1e6) : 0;
  pa_time_event* timer =
      pa_context_rttime_new(context_, pa_rtclock_now() + usec, &PulseCapture::on_timer, this);
  while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

// Takes over the caller's reference to op. A null op, which libpulse returns when it cannot send
// the request, counts as a failure, and so does an operation that ended cancelled.
bool PulseCapture::run_operation(pa_operation* op, double timeout_s) {
  if (!op) return false;
  bool finished =
      wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout_s);
  bool done = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

// Needs the mainloop lock. The callbacks go first, so the disconnect is not reported as a lost
// stream. The slot is not touched: the caller has to replace or clear its pointer.
void PulseCapture::drop_stream(pa_stream* stream) noexcept {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void PulseCapture::on_context_state(pa_context* context, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  pa_context_state_t state = pa_context_get_state(context);
  if (capture->connected_ && !capture->closing_ && !PA_CONTEXT_IS_GOOD(state)) {
    capture->connection_lost_ = true;
    if (capture->events_.wake) capture->events_.wake();
  }
  pa_threaded_mainloop_signal(capture->loop_, 0);
}

void PulseCapture::on_subscription(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                   void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The default devices change with a server event; devices come and go with new/remove.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER || kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
    capture->devices_changed_ = true;
    if (capture->events_.wake) capture->events_.wake();
  }
}

void PulseCapture::on_stream_state(pa_stream* stream, void* userdata) {
  auto* slot = static_cast<Slot*>(userdata);
  PulseCapture* capture = slot->owner;
  pa_stream_state_t state = pa_stream_get_state(stream);
  // A stream that open_stream() is still waiting for is not in the slot yet, so its failure is
  // returned there and not flagged as a loss.
  if (stream == slot->stream && !capture->closing_ &&
      (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
    slot->lost = true;
    if (capture->events_.wake) capture->events_.wake();
  }
  pa_threaded_mainloop_signal(capture->loop_, 0);
}

void PulseCapture::on_stream_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* slot = static_cast<Slot*>(userdata);
  // Fragments of a new stream are read and thrown away until open_stream() puts it into the slot,
  // so two streams never feed one side at once.
  const bool current = stream == slot->stream;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes mean the buffer is empty, and then pa_stream_drop() must not be called. Null data
    // with a size is a hole: it is passed on as such and has to be dropped like any fragment.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    if (current && slot->owner->events_.data) slot->owner->events_.data(slot->side, data, bytes);
    pa_stream_drop(stream);
  }
}

void PulseCapture::on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  capture->timed_out_ = true;
  pa_threaded_mainloop_signal(capture->loop_, 0);
}

}  // namespace pelloran::rec
