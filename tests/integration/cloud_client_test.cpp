// The HTTP client and the cloud transcription client against a fake AssemblyAI v2
// server (fake_assemblyai.py) on 127.0.0.1: real sockets, real libcurl, injected faults.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/transcribe/assemblyai_client.h"
#include "support/http.h"
#include "support/json.h"
#include "test_env.h"

extern char** environ;

namespace pelloran {
namespace {

using assemblyai::PollDeadlineError;
using support::HttpClient;
using support::HttpStatusError;
using support::json;
using support::ordered_json;
using support::TransportError;
using testing::TestEnv;
namespace fs = std::filesystem;

constexpr const char* KEY = "k3y-0123456789abcdef";

// The fake server as a child process; it exits when this side closes its stdin.
class FakeServer {
 public:
  // Starts the child, then waits for it to print its port, so the tests know where to reach the
  // server once the constructor returns. The record file and the uploads directory lie under dir,
  // where the tests read them afterwards.
  FakeServer(const fs::path& dir, std::vector<std::string> extra_args)
      : record_(dir / "requests.jsonl") {
    uploads_ = dir / "uploads";
    fs::create_directories(uploads_);
    // Owns the strings that argv points into below, so it must not grow once argv is filled, and
    // it has to last until the spawn.
    std::vector<std::string> args = {"python3",
                                     std::string(PELLORAN_TEST_SCRIPTS_DIR) + "/fake_assemblyai.py",
                                     "--key",
                                     KEY,
                                     "--record",
                                     record_.string(),
                                     "--save-uploads",
                                     uploads_.string(),
                                     "--exit-on-stdin-eof"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    int out[2], in[2];
    // out carries the child's output here and in carries its stdin. Close-on-exec keeps the child
    // from inheriting its own copy of in[1]; with such a copy its stdin would stay open after this
    // side closed it, and the exit on end of input would not come.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies dup2 makes on 0 and 1 do not carry the close-on-exec flag, so these two survive
    // into the child while the pipes' own descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Reports failure as its return value, not through errno. Passing environ gives the child the
    // environment as it is at this moment.
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Held open for the server's whole life, since closing it tells the child to exit.
    stdin_fd_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the fake server");
    }
    // The first line of its output is the port.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits in slices of 200 ms so that the deadline is looked at even when nothing arrives. The
    // port may come in several reads, hence the appending; a read of 0 means the child closed its
    // output without finishing the line.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error("fake server did not start");
    port_ = std::stoi(line);
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  ~FakeServer() {
    ::close(stdin_fd_);
    ::kill(pid_, SIGTERM);
    // waitpid collects the child after the closed stdin and SIGTERM have told it to end, so no
    // zombie stays behind and the server is gone when the destructor returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and signal the same pid a second time.
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const std::string& origin() const { return origin_; }
  const fs::path& uploads() const { return uploads_; }

  void fault(const json& spec) const {
    // A client of its own keeps control traffic off the connections of the client under test,
    // which matters where a test compares client ports.
    HttpClient control;
    control.post_json(origin_ + "/_fake/fault", spec.dump(), 10);
  }

  // Reads the file afresh at each call, one JSON object per line. Control requests do not show up
  // here: the retry test takes its count before fault() and still expects exactly one more record.
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> records_to(const std::string& path_prefix) const {
    std::vector<json> out;
    for (auto& r : records()) {
      // rfind with position 0 can match at the start only, so this is a prefix test.
      // "/v2/transcript/" with its last slash picks out the status polls and leaves out the
      // request that created the job.
      if (r["path"].get<std::string>().rfind(path_prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

 private:
  fs::path record_;
  fs::path uploads_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string origin_;
};

// A time line that only moves when the code under test sleeps.
struct FakeTime {
  double now = 1000;
  std::vector<double> sleeps;
  support::SleepFn sleep() {
    // Captures this, so the FakeTime must outlive the poll and stay in place. Each sleep is noted
    // and moves now by the same amount, which lets 90 minutes pass without any waiting.
    return [this](double s) {
      sleeps.push_back(s);
      now += s;
    };
  }
  support::MonotonicClock clock() {
    return [this] { return now; };
  }
};

// mt19937 gives the same sequence for the same seed on every platform, so a failure can be
// repeated. Any byte value can occur, zero included, which shows up code that treats the content
// as text.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A port on which nothing accepts: bound (so nobody else takes it) but not listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port in addr stays 0, which lets the kernel pick a free one; getsockname() then reads
    // back which. As listen() is not called, a connection attempt to it is refused.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class CloudClientTest : public ::testing::Test {
 protected:
  // Tests start the server themselves because the arguments differ. server(), origin() and
  // submit() dereference server_, so they need this call first.
  void start(std::vector<std::string> args = {}) {
    server_ = std::make_unique<FakeServer>(env_.root(), std::move(args));
  }
  const FakeServer& server() const { return *server_; }
  std::string origin() const { return server_->origin(); }

  // Upload + transcript request, as the run driver does; returns the transcript id.
  std::string submit() {
    // Every call adds one upload and one job to the server's records, which the counts in the
    // tests have to include.
    const auto audio = env_.write_file("audio.m4a", random_bytes(4096, 7));
    const auto url = assemblyai::upload(http_, origin(), audio);
    return assemblyai::request_transcript(http_, origin(), url, std::nullopt, true,
                                          assemblyai::extra_body_fields());
  }

  // Declared before server_ and so destroyed after it: the child has ended by the time env_ goes,
  // whose root holds the server's files.
  TestEnv env_;
  HttpClient http_{{{"authorization", KEY}}};
  std::unique_ptr<FakeServer> server_;
};

// ---- the HTTP client ----------------------------------------------------------------

TEST_F(CloudClientTest, UploadStreamsTheExactBytesWithContentLengthAndNoExpect) {
  start();
  struct Case {
    const char* name;
    std::size_t size;
  };
  // Sizes on both sides of the piece limit: nothing, a single byte, a full piece with no
  // remainder, and a last piece of 7 bytes after two full ones.
  const Case cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"exactly one piece", assemblyai::UPLOAD_CHUNK_BYTES},
      {"two pieces and a tail", 2 * assemblyai::UPLOAD_CHUNK_BYTES + 7},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n runs with the server's own numbering, so the second case expects /files/2 and
    // upload-2.bin. It also seeds the bytes, so the contents differ from case to case.
    ++n;
    const std::string bytes = random_bytes(c.size, static_cast<unsigned>(n));
    const auto path = env_.write_file("in-" + std::to_string(n) + ".bin", bytes);

    const std::string url = assemblyai::upload(http_, origin(), path);

    EXPECT_EQ(url, origin() + "/files/" + std::to_string(n));
    EXPECT_EQ(testing::slurp(server().uploads() / ("upload-" + std::to_string(n) + ".bin")), bytes);
    // Taken before the download below makes a request of its own, so the last record is the
    // upload.
    const json record = server().records().back();
    EXPECT_EQ(record["path"], "/v2/upload");
    EXPECT_EQ(record["headers"]["content-length"], std::to_string(c.size));
    // A known length makes chunked transfer unnecessary. libcurl by itself adds Expect:
    // 100-continue to larger bodies and may wait for the answer, so its absence shows that the
    // client turns this off.
    EXPECT_FALSE(record["headers"].contains("transfer-encoding"));
    EXPECT_FALSE(record["headers"].contains("expect"));
    EXPECT_EQ(record["headers"]["content-type"], "application/octet-stream");
    EXPECT_EQ(record["auth"], "ok");

    // The same bytes come back through a streamed download.
    const auto copy = env_.root() / ("copy-" + std::to_string(n) + ".bin");
    std::uint64_t reported = 0;
    // The callback keeps the last count it was given, which has to equal the full size at the end.
    // For the empty file 0 is right whether or not the callback ran.
    const auto response = http_.download_to_file(
        url, copy, 30, 1ull << 30, [&](std::uint64_t done, std::uint64_t) { reported = done; });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(testing::slurp(copy), bytes);
    EXPECT_EQ(reported, c.size);
  }
}

TEST_F(CloudClientTest, PollsReuseOneConnectionPostsNeverDo) {
  // One poll answers processing and the next completed, so submit() and poll() together leave four
  // records.
  start({"--processing", "1"});
  const std::string id = submit();
  FakeTime time;
  assemblyai::poll(http_, origin(), id, 8, 100, {}, time.sleep(), time.clock());
  const auto records = server().records();
  ASSERT_EQ(records.size(), 4u);  // upload, transcript, two polls
  // The port the client connected from identifies the connection: two requests with the same port
  // shared one.
  const auto port = [&](int i) { return records[i]["client_port"].get<int>(); };
  EXPECT_NE(port(0), port(1));
  // The polls ride on a connection that an earlier request opened.
  EXPECT_TRUE(port(2) == port(0) || port(2) == port(1)) << port(2);
  EXPECT_EQ(port(2), port(3));
}

TEST_F(CloudClientTest, HttpClientFailuresAreTyped) {
  start();
  const std::string submitted = submit();  // upload 1 exists for the download cases
  const std::string file_url = origin() + "/files/1";
  const std::string poll_url = origin() + "/v2/transcript/" + submitted;

  // A redirect is handed back, not followed.
  server().fault({{"on", "download"},
                  {"status", 302},
                  {"body", ""},
                  {"headers", {{"Location", origin() + "/elsewhere"}}}});
  auto redirect = http_.get(file_url, 10);
  EXPECT_EQ(redirect.status, 302);
  // Asked for in capitals although the fault sets Location: header lookup ignores case.
  EXPECT_EQ(redirect.header("LOCATION"), origin() + "/elsewhere");
  EXPECT_EQ(server().records_to("/elsewhere").size(), 0u);

  // A slow answer within the time-out is fine; beyond it is a transport failure.
  server().fault({{"on", "poll"}, {"delay", 0.3}});
  EXPECT_EQ(http_.get(poll_url, 10).status, 200);
  server().fault({{"on", "poll"}, {"delay", 3}});
  // The server would answer after 3 s, so ending within 2 s shows that the 0.5 s limit broke off
  // the call.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THROW(http_.get(poll_url, 0.5), TransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // The streamed upload's time-out catches a server that never answers, too.
  // (An empty body: libcurl judges a stall by the bytes of the last few seconds.)
  server().fault({{"on", "upload"}, {"delay", 4}});
  EXPECT_THROW(http_.post_file(origin() + "/v2/upload", env_.write_file("empty", ""), 1),
               TransportError);

  // Bodies beyond the cap fail instead of growing without bound.
  HttpClient capped{{{"authorization", KEY}}};
  // The cap is inclusive: a body of 1000 bytes passes and one of 1001 throws. download_to_file()
  // takes its own limit as an argument, here 100 against the 4096 bytes that submit() uploaded.
  capped.set_body_cap(1000);
  server().fault({{"on", "poll"}, {"body_bytes", 1001}});
  EXPECT_THROW(capped.get(poll_url, 10), support::ResponseTooLargeError);
  server().fault({{"on", "poll"}, {"body_bytes", 1000}});
  EXPECT_EQ(capped.get(poll_url, 10).body.size(), 1000u);
  EXPECT_THROW(http_.download_to_file(file_url, env_.root() / "small", 10, 100),
               support::ResponseTooLargeError);

  // A status error quotes the start of the body, never the key.
  server().fault({{"on", "poll"},
                  {"status", 400},
                  {"body", "bad key " + std::string(KEY) + " " + std::string(500, 'z')}});
  // The message has to drop the query string from the URL, replace the key and cut the body: the
  // 500 letters z would by themselves exceed the 300 characters allowed below.
  try {
    http_.get(poll_url + "?token=secret", 10);
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& error) {
    const std::string text = error.what();
    EXPECT_EQ(error.status(), 400);
    EXPECT_EQ(text.rfind("HTTP 400 from GET " + poll_url + ": bad key [redacted] zzz", 0), 0u)
        << text;
    EXPECT_EQ(text.find(KEY), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_LT(text.size(), 300u);
  }

  // Only http and https; a header value cannot smuggle another header.
  EXPECT_THROW(http_.get("file:///etc/hostname", 10), TransportError);
  try {
    http_.set_default_header("authorization", "abc\r\nx-evil: 1");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    // A refused value may be a key, so the message must not repeat it.
    EXPECT_EQ(std::string(error.what()).find("evil"), std::string::npos);
  }
}

TEST_F(CloudClientTest, NoResponseIsATransportError) {
  const auto audio = env_.write_file("a.m4a", "abc");
  RefusingPort refusing;
  // Hides the fixture's origin(), which would need a running server.
  const std::string origin = refusing.origin();
  FakeTime time;
  EXPECT_THROW(assemblyai::upload(http_, origin, audio), TransportError);
  EXPECT_THROW(assemblyai::request_transcript(http_, origin, "u"), TransportError);
  // Five refused polls in a row give up with the transport error itself.
  EXPECT_THROW(assemblyai::poll(http_, origin, "x", 8, 5400, {}, time.sleep(), time.clock()),
               TransportError);
  // Four waits lie between five attempts; the fifth failure throws without sleeping again.
  EXPECT_EQ(time.sleeps.size(), 4u);
}

// ---- requests ---------------------------------------------------------------------------

TEST_F(CloudClientTest, TranscriptRequestBodyKeysInOrder) {
  start();
  struct Case {
    const char* name;
    std::optional<std::string> language;
    bool speaker_labels;
    ordered_json extra;
    // The @ stands for the upload's address, known only at run time and filled in before the
    // comparison.
    const char* body;
  };
  const ordered_json models = assemblyai::extra_body_fields();
  // Stops the test if the defaults differ, since three of the expected bodies below spell them
  // out.
  ASSERT_EQ(models.dump(), R"({"speech_models":["universal-3-pro","universal-2"]})");
  // An empty language is treated like a missing one and asks for detection. In the last case the
  // extra punctuate value replaces the default in its third place instead of being appended, and
  // speech_models, not among the standard keys, goes to the end.
  const Case cases[] = {
      {"detection", std::nullopt, true, models,
       R"({"audio_url":"@","speaker_labels":true,"punctuate":true,"format_text":true,)"
       R"("language_detection":true,"speech_models":["universal-3-pro","universal-2"]})"},
      {"language", "de", true, models,
       R"({"audio_url":"@","speaker_labels":true,"punctuate":true,"format_text":true,)"
       R"("language_code":"de","speech_models":["universal-3-pro","universal-2"]})"},
      {"empty language means detection", "", false, models,
       R"({"audio_url":"@","speaker_labels":false,"punctuate":true,"format_text":true,)"
       R"("language_detection":true,"speech_models":["universal-3-pro","universal-2"]})"},
      {"an extra key already present keeps its place", std::nullopt, true,
       ordered_json{{"speech_models", {"x"}}, {"punctuate", false}},
       R"({"audio_url":"@","speaker_labels":true,"punctuate":false,"format_text":true,)"
       R"("language_detection":true,"speech_models":["x"]})"},
  };
  const auto audio = env_.write_file("a.m4a", "abc");
  const std::string url = assemblyai::upload(http_, origin(), audio);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id =
        assemblyai::request_transcript(http_, origin(), url, c.language, c.speaker_labels, c.extra);
    EXPECT_EQ(id.rfind("tr-", 0), 0u);
    const json record = server().records().back();
    EXPECT_EQ(record["headers"]["content-type"], "application/json");
    std::string expected = c.body;
    expected.replace(expected.find('@'), 1, url);
    // Compact or not, the key order is what the text shows.
    EXPECT_EQ(ordered_json::parse(record["body"].get<std::string>()).dump(), expected);
  }
  // Without the speech models the service refuses every request.
  try {
    assemblyai::request_transcript(http_, origin(), url);
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status(), 400);
  }
}

TEST_F(CloudClientTest, SpeechModelsAndOriginComeFromTheSettings) {
  config::save(config::ASSEMBLYAI_SPEECH_MODELS_KEY, ordered_json{"best"});
  EXPECT_EQ(assemblyai::extra_body_fields().dump(), R"({"speech_models":["best"]})");
  EXPECT_EQ(assemblyai::api_origin(), "https://api.assemblyai.com");
  config::save(config::ASSEMBLYAI_API_ORIGIN_KEY, "https://api.eu.assemblyai.com/");
  EXPECT_EQ(assemblyai::api_origin(), "https://api.eu.assemblyai.com");
  config::save(config::ASSEMBLYAI_API_ORIGIN_KEY, "http://api.eu.assemblyai.com");
  // Saving does not reject the value; the check comes when the origin is read.
  EXPECT_THROW(assemblyai::api_origin(), std::runtime_error);
}

TEST_F(CloudClientTest, UploadAndTranscriptRequestAreNeverRetried) {
  start();
  struct Case {
    const char* name;
    json fault;
    int status;  // 0: a transport error
  };
  const Case cases[] = {
      {"upload 503", {{"on", "upload"}, {"status", 503}}, 503},
      {"upload 401", {{"on", "upload"}, {"status", 401}}, 401},
      {"upload reset", {{"on", "upload"}, {"reset", true}}, 0},
      {"upload dropped mid-answer", {{"on", "upload"}, {"drop", true}}, 0},
      {"transcript 429",
       {{"on", "transcript"}, {"status", 429}, {"headers", {{"Retry-After", "1"}}}},
       429},
      {"transcript 500", {{"on", "transcript"}, {"status", 500}}, 500},
      // The server may have created the job before the connection died: sending the
      // request again would start (and bill) a second one.
      {"transcript reset", {{"on", "transcript"}, {"reset", true}}, 0},
      {"transcript dropped mid-answer", {{"on", "transcript"}, {"drop", true}}, 0},
  };
  const auto audio = env_.write_file("a.m4a", "abc");
  const std::string url = assemblyai::upload(http_, origin(), audio);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool on_upload = c.fault["on"] == "upload";
    const auto before = server().records().size();
    server().fault(c.fault);
    const auto run = [&] {
      if (on_upload) {
        assemblyai::upload(http_, origin(), audio);
      } else {
        assemblyai::request_transcript(http_, origin(), url, std::nullopt, true,
                                       assemblyai::extra_body_fields());
      }
    };
    if (c.status == 0) {
      EXPECT_THROW(run(), TransportError);
    } else {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status(), c.status);
      }
    }
    // One more record and no second: the server saw the request once, also where it reset or
    // dropped the connection. A silent repeat would add two.
    EXPECT_EQ(server().records().size(), before + 1);
  }
}

TEST_F(CloudClientTest, WrongKeyIsStatus401) {
  start();
  HttpClient wrong{{{"authorization", "not-the-key"}}};
  const auto audio = env_.write_file("a.m4a", "abc");
  try {
    assemblyai::upload(wrong, origin(), audio);
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(std::string(error.what()).find("not-the-key"), std::string::npos);
  }
  EXPECT_EQ(server().records().back()["auth"], "wrong");
}

TEST_F(CloudClientTest, UnreadableAnswersAreReadableErrors) {
  start();
  struct Case {
    const char* name;
    json fault;
    const char* needle;  // the error text names what was missing
  };
  // Covers text that is not JSON, valid JSON of the wrong shape, and an expected field that is
  // absent or has the wrong type. The needle names the operation when the whole answer is unusable
  // and the field when only that is wrong.
  const Case cases[] = {
      {"upload not JSON", {{"on", "upload"}, {"malformed", true}}, "upload answered"},
      {"upload without upload_url", {{"on", "upload"}, {"omit", "upload_url"}}, "\"upload_url\""},
      {"upload_url a number", {{"on", "upload"}, {"set", {{"upload_url", 5}}}}, "\"upload_url\""},
      {"upload answer a list", {{"on", "upload"}, {"json", json::array({1})}}, "upload answered"},
      {"transcript without id", {{"on", "transcript"}, {"omit", "id"}}, "\"id\""},
      {"id null", {{"on", "transcript"}, {"set", {{"id", nullptr}}}}, "\"id\""},
      {"poll not JSON", {{"on", "poll"}, {"malformed", true}}, "status poll answered"},
  };
  const std::string id = submit();
  const auto audio = env_.write_file("a.m4a", "abc");
  const std::string url = assemblyai::upload(http_, origin(), audio);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().fault(c.fault);
    FakeTime time;
    try {
      if (c.fault["on"] == "upload") {
        assemblyai::upload(http_, origin(), audio);
      } else if (c.fault["on"] == "transcript") {
        assemblyai::request_transcript(http_, origin(), url, std::nullopt, true,
                                       assemblyai::extra_body_fields());
      } else {
        assemblyai::poll(http_, origin(), id, 8, 100, {}, time.sleep(), time.clock());
      }
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& error) {
      // The two specific types are caught first, so that a status or transport failure is not
      // taken for the unreadable answer the last handler expects.
      ADD_FAILURE() << error.what();
    } catch (const TransportError& error) {
      ADD_FAILURE() << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.needle), std::string::npos) << error.what();
    }
  }
}

// ---- polling ------------------------------------------------------------------------------

TEST_F(CloudClientTest, WholeRunFormatsTheServiceTranscript) {
  start({"--processing", "2"});
  const std::string id = submit();
  FakeTime time;
  std::vector<std::string> reports;
  const json done = assemblyai::poll(
      http_, origin(), id, assemblyai::POLL_INTERVAL_S, assemblyai::POLL_DEADLINE_S,
      [&](const std::string& s) { reports.push_back(s); }, time.sleep(), time.clock());
  // Two answers of processing give two reports; the completed one ends the poll without a report.
  EXPECT_EQ(reports, (std::vector<std::string>{"processing", "processing"}));
  EXPECT_EQ(assemblyai::format_speaker_transcript(done),
            "[0:00:00] Speaker A: Hello and welcome.\n[0:01:01] Speaker B: Thanks for joining.\n");
}

TEST_F(CloudClientTest, TwentyMinutesOfProcessingThenCompleted) {
  // 150 unfinished polls with 8 s after each make 1200 s, the 20 minutes checked below. The 151st
  // poll gets the result and is followed by neither a report nor a sleep.
  start({"--processing", "150"});
  const std::string id = submit();
  FakeTime time;
  const double start_time = time.now;
  int reports = 0;
  const json done = assemblyai::poll(
      http_, origin(), id, assemblyai::POLL_INTERVAL_S, assemblyai::POLL_DEADLINE_S,
      [&](const std::string& s) {
        EXPECT_EQ(s, "processing");
        ++reports;
      },
      time.sleep(), time.clock());
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(reports, 150);
  EXPECT_DOUBLE_EQ(time.now - start_time, 20 * 60);
  EXPECT_EQ(server().records_to("/v2/transcript/").size(), 151u);
}

TEST_F(CloudClientTest, GivesUpAtTheDeadline) {
  start({"--processing", "1000000"});
  const std::string id = submit();
  FakeTime time;
  int reports = 0;
  try {
    assemblyai::poll(
        http_, origin(), id, assemblyai::POLL_INTERVAL_S, assemblyai::POLL_DEADLINE_S,
        [&](const std::string&) { ++reports; }, time.sleep(), time.clock());
    ADD_FAILURE() << "no error";
  } catch (const PollDeadlineError& error) {
    EXPECT_STREQ(error.what(),
                 ("gave up waiting for AssemblyAI after 90 minutes (job " + id +
                  " still 'processing'); it may yet complete on their side — try the file "
                  "again later")
                     .c_str());
  }
  // Polls at 0, 8, ..., 5400 s: the one at 5400 s finds the deadline passed.
  EXPECT_EQ(server().records_to("/v2/transcript/").size(), 676u);
  // 5400 s at 8 s each make 675 waits, with one report for each. The 676th poll throws without
  // reporting.
  EXPECT_EQ(reports, 675);
}

TEST_F(CloudClientTest, TransientPollFailuresAreRetried) {
  struct Case {
    const char* name;
    std::vector<json> faults;                   // consumed by successive polls
    std::optional<std::vector<double>> sleeps;  // nullopt: not fixed
    int status;  // 0: completed; -1: transport error; else the HttpStatusError thrown
  };
  const json s503 = {{"status", 503}};
  const json drop = {{"drop", true}};
  // An answer that is neither a failure nor the end.
  const json pass = {{"set", {{"status", "processing"}}}};
  // Four failures in a row are waited out and the fifth is thrown as it came, so four drops and a
  // 503 end in the 503. An answer resets the count: four 503, one processing and four drops make
  // nine waits of 8 s and still complete. A Retry-After value is held between the interval and the
  // maximum: 30 gives 30, 3 gives 8, and 3600 gives POLL_RETRY_AFTER_MAX_S.
  const Case cases[] = {
      {"two 503", {s503, s503}, {{8, 8}}, 0},
      {"connection dropped", {drop}, {{8}}, 0},
      // libcurl may resend a GET whose reused connection died unanswered; either way
      // the job is not lost.
      {"connection reset twice", {{{"reset", true}}, {{"reset", true}}}, std::nullopt, 0},
      {"429 asking for longer",
       {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}}},
       {{30}},
       0},
      {"429 asking for less", {{{"status", 429}, {"headers", {{"Retry-After", "3"}}}}}, {{8}}, 0},
      {"429 asking for an hour",
       {{{"status", 429}, {"headers", {{"Retry-After", "3600"}}}}},
       {{assemblyai::POLL_RETRY_AFTER_MAX_S}},
       0},
      {"four different in a row",
       {{{"status", 500}}, {{"status", 502}}, {{"status", 504}}, drop},
       {{8, 8, 8, 8}},
       0},
      {"five in a row", {s503, s503, drop, s503, s503}, {{8, 8, 8, 8}}, 503},
      {"five dropped", {drop, drop, drop, drop, drop}, {{8, 8, 8, 8}}, -1},
      {"four dropped then 503", {drop, drop, drop, drop, s503}, {{8, 8, 8, 8}}, 503},
      {"the count starts again after an answer",
       {s503, s503, s503, s503, pass, drop, drop, drop, drop},
       {{8, 8, 8, 8, 8, 8, 8, 8, 8}},
       0},
      {"401 is not retried", {{{"status", 401}}}, {{}}, 401},
      {"404 is not retried", {{{"status", 404}}}, {{}}, 404},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = submit();
    // A copy, because the "on" key is added to it; c.faults keeps the short form that is compared
    // with s503 and drop further down.
    for (auto fault : c.faults) {
      fault["on"] = "poll";
      server().fault(fault);
    }
    FakeTime time;
    std::vector<std::string> reports;
    const auto run = [&] {
      return assemblyai::poll(
          http_, origin(), id, assemblyai::POLL_INTERVAL_S, assemblyai::POLL_DEADLINE_S,
          [&](const std::string& s) { reports.push_back(s); }, time.sleep(), time.clock());
    };
    if (c.status == 0) {
      EXPECT_EQ(run()["status"], "completed");
      // Every retry reports too, so the job's heartbeat stays live.
      EXPECT_EQ(reports.size(), time.sleeps.size());
    } else if (c.status < 0) {
      EXPECT_THROW(run(), TransportError);
    } else {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status(), c.status);
      }
    }
    if (c.sleeps) {
      EXPECT_EQ(time.sleeps, *c.sleeps);
    }
    if (c.faults.front() == s503) {
      EXPECT_EQ(reports.front(), "retrying after HTTP 503");
    } else if (c.faults.front() == drop) {
      EXPECT_EQ(reports.front(), "retrying after a lost connection");
    }
    // Nothing left over for the next case.
    HttpClient control;
    control.post_json(origin() + "/_fake/clear", "{}", 10);
  }
}

TEST_F(CloudClientTest, RetriesStayWithinTheDeadline) {
  start({"--processing", "1000000"});
  const std::string id = submit();
  // "times" repeats the one fault for three polls. The fourth gets a normal processing answer.
  server().fault({{"on", "poll"}, {"status", 503}, {"times", 3}});
  FakeTime time;
  // 20 s deadline, 8 s interval: polls at 0, 8, 16 fail, the one at 24 s gives up.
  EXPECT_THROW(assemblyai::poll(http_, origin(), id, 8, 20, {}, time.sleep(), time.clock()),
               PollDeadlineError);
  // The wait is not shortened to fit: at 16 s there are 4 s left, yet the third sleep is a full 8
  // s.
  EXPECT_EQ(time.sleeps, (std::vector<double>{8, 8, 8}));
}

TEST_F(CloudClientTest, FailedJobReportsTheServiceReason) {
  start();
  struct Case {
    const char* name;
    json set;
    const char* text;
  };
  // "set" overwrites fields of the normal answer. When the service gives no error field, a fixed
  // text takes its place.
  const Case cases[] = {
      {"reason",
       {{"status", "error"}, {"error", "Audio file is corrupt"}},
       "AssemblyAI transcription failed: Audio file is corrupt"},
      {"no reason", {{"status", "error"}}, "AssemblyAI transcription failed: no reason given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = submit();
    server().fault({{"on", "poll"}, {"set", c.set}});
    FakeTime time;
    try {
      assemblyai::poll(http_, origin(), id, 8, 100, {}, time.sleep(), time.clock());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

TEST_F(CloudClientTest, MissingOrOddStatusMeansStillRunning) {
  start();
  const std::string id = submit();
  // The two faults queue up, one per poll. The third poll gets the normal answer and completes, so
  // there are two reports: unknown for the missing status and the number 7 as text.
  server().fault({{"on", "poll"}, {"omit", "status"}});
  server().fault({{"on", "poll"}, {"set", {{"status", 7}}}});
  FakeTime time;
  std::vector<std::string> reports;
  assemblyai::poll(
      http_, origin(), id, 8, 100, [&](const std::string& s) { reports.push_back(s); },
      time.sleep(), time.clock());
  EXPECT_EQ(reports, (std::vector<std::string>{"unknown", "7"}));
}

// ---- origin -----------------------------------------------------------------------------

TEST(ClientOrigin, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* origin;
    const char* normalised;  // nullptr: refused
  };
  // Accepted origins come out with scheme and host in lower case and without the final slash.
  // Plain http passes here for localhost and the two usual loopback addresses, compared as whole
  // hosts: a longer name that begins with localhost is refused. A loopback address in front of an
  // @ is user information, not the host, so that row is refused too. Ports 0 and 65536 lie just
  // outside the valid range of 1 to 65535.
  const Case cases[] = {
      {"https://api.assemblyai.com", "https://api.assemblyai.com"},
      {"https://api.eu.assemblyai.com/", "https://api.eu.assemblyai.com"},
      {"HTTPS://API.AssemblyAI.com", "https://api.assemblyai.com"},
      {"https://proxy.example:8443", "https://proxy.example:8443"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {"http://LOCALHOST:9/", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://api.assemblyai.com", nullptr},
      {"http://127.0.0.2", nullptr},
      {"http://localhost.example.com", nullptr},
      {"http://127.0.0.1@example.com", nullptr},
      {"http://example.com#@127.0.0.1", nullptr},
      {"https://user:pw@api.assemblyai.com", nullptr},
      {"https://api.assemblyai.com/v2", nullptr},
      {"https://api.assemblyai.com?x=1", nullptr},
      {"https://api.assemblyai.com:0", nullptr},
      {"https://api.assemblyai.com:65536", nullptr},
      {"https://api.assemblyai.com:", nullptr},
      {"https://api assemblyai.com", nullptr},
      {"https://", nullptr},
      {"api.assemblyai.com", nullptr},
      {"ftp://api.assemblyai.com", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    if (c.normalised) {
      EXPECT_EQ(assemblyai::validate_origin(c.origin), c.normalised);
    } else {
      try {
        assemblyai::validate_origin(c.origin);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& error) {
        // The text has to name the setting the origin came from, so the user knows what to change.
        EXPECT_NE(std::string(error.what()).find("assemblyai_api_origin"), std::string::npos);
      }
    }
  }
}

TEST(ClientOrigin, OperationsRefuseABadOriginBeforeSendingAnything) {
  TestEnv env;
  const auto audio = env.write_file("a.m4a", "abc");
  HttpClient http{{{"authorization", KEY}}};
  FakeTime time;
  // A loopback address other than 127.0.0.1: were it contacted, the refused connection
  // would surface as a TransportError instead of the origin error.
  const std::string origin = "http://127.0.0.2:1";
  // TransportError is caught ahead of runtime_error, since it would mean that a connection was
  // tried. The refusal itself must be the error that names the setting.
  const auto expect_refused = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& error) {
      ADD_FAILURE() << "sent: " << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("assemblyai_api_origin"), std::string::npos);
    }
  };
  expect_refused([&] { assemblyai::upload(http, origin, audio); });
  expect_refused([&] { assemblyai::request_transcript(http, origin, "u"); });
  expect_refused(
      [&] { assemblyai::poll(http, origin, "id", 8, 100, {}, time.sleep(), time.clock()); });
  // poll() checks the origin before its first wait as well; treated as a passing failure, it would
  // have been retried with sleeps.
  EXPECT_TRUE(time.sleeps.empty());
}

}  // namespace
}  // namespace pelloran
