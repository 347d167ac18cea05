// A capture client for the microphone probe's tests: records from a source with the
// identity properties the test chooses, throws the audio away, and can be corked and
// uncorked from its standard input.
//
//   mic_client [--source NAME] [--corked] [--stream-name NAME]
//              [--client-prop KEY=VALUE]... [--stream-prop KEY=VALUE]...
//
// Prints "READY" once the stream records (or is set up corked), "CORKED" / "UNCORKED"
// after the commands "cork" / "uncork" on stdin; exits at end of stdin or on SIGTERM.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Filled in by main before the loop starts and only read afterwards by the callbacks. An empty
// source means that none was asked for, which start_stream turns into a null name.
struct Options {
  std::string source;
  std::string stream_name = "mic_client";
  bool corked = false;
  std::vector<std::pair<std::string, std::string>> client_props;
  std::vector<std::pair<std::string, std::string>> stream_props;
};

// Passed as userdata to the context, stream and stdin callbacks. It lives on main's stack, so main
// has to finish with the loop and the context before it returns.
struct State {
  Options options;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Stays null until the context is ready. on_stdin and main's cleanup test it for that reason.
  pa_stream* stream = nullptr;
  // Bytes read from stdin that do not yet make up a whole line.
  std::string input;
};

// Flushes each line because stdout is fully buffered when it is a pipe, and a test waiting for
// "READY" would otherwise not see it.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Only asks the loop to stop. pa_mainloop_run then returns in main and hands over the code as the
// exit status.
void quit(State* s, int code) {
  pa_mainloop_quit(s->loop, code);
}

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Without any '=' it returns
// false and leaves out untouched.
bool split_prop(const std::string& text, std::pair<std::string, std::string>* out) {
  auto eq = text.find('=');
  if (eq == std::string::npos) return false;
  *out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

// Empties the record buffer. The loop tests the byte count and not the pointer, because a hole in
// the stream comes as null data with a nonzero size and must still be dropped. A size of zero
// means an empty buffer, where a drop is not allowed.
void on_read(pa_stream* stream, std::size_t, void*) {
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream);
}

void on_stream_state(pa_stream* stream, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      say("READY");
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      std::fprintf(stderr, "mic_client: stream ended: %s\n",
                   pa_strerror(pa_context_errno(s->context)));
      quit(s, 1);
      break;
    default:
      break;
  }
}

// Runs when the server has answered the request, so the printed line confirms the new state. The
// userdata is a string literal, which outlives the asynchronous operation.
void on_cork_done(pa_stream*, int success, void* userdata) {
  auto* line = static_cast<const char*>(userdata);
  say(success ? line : "FAILED");
}

// Called from on_context_state, since a stream can only be connected on a ready context. The
// callbacks are set before connecting so that no state change is missed.
void start_stream(State* s) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  pa_proplist* props = pa_proplist_new();
  for (const auto& [key, value] : s->options.stream_props) {
    pa_proplist_sets(props, key.c_str(), value.c_str());
  }
  s->stream = pa_stream_new_with_proplist(s->context, s->options.stream_name.c_str(), &spec,
                                          nullptr, props);
  // The stream took its own copy of the properties.
  pa_proplist_free(props);
  pa_stream_set_state_callback(s->stream, on_stream_state, s);
  pa_stream_set_read_callback(s->stream, on_read, s);
  auto flags = s->options.corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
  // A null source lets the server pick its default one.
  const char* source = s->options.source.empty() ? nullptr : s->options.source.c_str();
  if (pa_stream_connect_record(s->stream, source, nullptr, flags) < 0) {
    std::fprintf(stderr, "mic_client: cannot record: %s\n",
                 pa_strerror(pa_context_errno(s->context)));
    quit(s, 1);
  }
}

void on_context_state(pa_context* context, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      start_stream(s);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      std::fprintf(stderr, "mic_client: connection ended: %s\n",
                   pa_strerror(pa_context_errno(context)));
      quit(s, 1);
      break;
    default:
      break;
  }
}

// A read may end in the middle of a line: "cork\nunc" runs "cork" and keeps "unc" for the next
// call. End of input or a read error ends the program with status 0.
void on_stdin(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    quit(s, 0);
    return;
  }
  s->input.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  while ((nl = s->input.find('\n')) != std::string::npos) {
    const std::string command = s->input.substr(0, nl);
    s->input.erase(0, nl + 1);
    // A command that comes before the stream exists is discarded, not queued.
    if (!s->stream) continue;
    if (command == "cork") {
      pa_operation_unref(pa_stream_cork(s->stream, 1, on_cork_done, const_cast<char*>("CORKED")));
    } else if (command == "uncork") {
      pa_operation_unref(pa_stream_cork(s->stream, 0, on_cork_done, const_cast<char*>("UNCORKED")));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    std::pair<std::string, std::string> prop;
    if (arg == "--corked") {
      s.options.corked = true;
    } else if (arg == "--source" && has_value) {
      s.options.source = argv[++i];
    } else if (arg == "--stream-name" && has_value) {
      // The index moves on inside these conditions, so a property without '=' has been consumed by
      // the time the last branch reports it; the message names the option, not its value.
      s.options.stream_name = argv[++i];
    } else if (arg == "--client-prop" && has_value && split_prop(argv[++i], &prop)) {
      s.options.client_props.push_back(prop);
    } else if (arg == "--stream-prop" && has_value && split_prop(argv[++i], &prop)) {
      s.options.stream_props.push_back(prop);
    } else {
      std::fprintf(stderr, "mic_client: bad argument %s\n", arg.c_str());
      return 2;
    }
  }
  s.loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(s.loop);
  // Must come before pa_signal_new, which relies on the loop registered here.
  pa_signal_init(api);
  pa_signal_new(
      SIGTERM, [](pa_mainloop_api* a, pa_signal_event*, int, void*) { a->quit(a, 0); }, nullptr);
  pa_proplist* props = pa_proplist_new();
  for (const auto& [key, value] : s.options.client_props) {
    pa_proplist_sets(props, key.c_str(), value.c_str());
  }
  s.context = pa_context_new_with_proplist(api, nullptr, props);
  pa_proplist_free(props);
  pa_context_set_state_callback(s.context, on_context_state, &s);
  // Without autospawn a missing server is an error and none is started. Success here only means
  // that connecting has begun; the result arrives in on_context_state.
  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::fprintf(stderr, "mic_client: cannot connect: %s\n",
                 pa_strerror(pa_context_errno(s.context)));
    return 1;
  }
  api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT, on_stdin, &s);
  int code = 0;
  pa_mainloop_run(s.loop, &code);
  // Released from the inside out: stream, context, signal handling, then the loop they all run on.
  // The exit code is already stored, so state callbacks fired by the disconnect cannot change it.
  if (s.stream) pa_stream_unref(s.stream);
  pa_context_disconnect(s.context);
  pa_context_unref(s.context);
  pa_signal_done();
  pa_mainloop_free(s.loop);
  return code;
}
