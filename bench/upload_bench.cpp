// Streamed upload figures (run by bench/upload_bench.sh):
//   upload_bench sink                 serve on 127.0.0.1, print the port, discard bodies
//   upload_bench upload ORIGIN FILE   assemblyai::upload of FILE; prints
//                                     "<bytes> <seconds> <peak RSS KiB>"
// The sink answers every request (POST or PUT, Content-Length or chunked) with an
// upload_url, so both assemblyai::upload and `curl -T` can be timed against it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/transcribe/assemblyai_client.h"
#include "support/clock.h"
#include "support/http.h"

namespace {

// Upper bound on one recv; each connection thread allocates its own buffer of this size.
constexpr std::size_t SINK_BUFFER_BYTES = 1 << 20;

// send may take only part of the text, so this loops until every byte is handed over. MSG_NOSIGNAL
// turns a peer that hung up into a false return here; without it SIGPIPE would end the whole
// process, other connections included.
bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Header names are case-insensitive, so serve lowers the head before searching it. The unsigned
// char parameter matters: tolower is undefined for the negative values a plain char above 0x7f can
// give.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// One connection: requests one after another, bodies read and dropped.
void serve(int fd, int port) {
  std::vector<char> buffer(SINK_BUFFER_BYTES);
  // Bytes received but not yet consumed. One recv can bring a head, part of its body and even the
  // next request, so this outlives a single pass of the loop, and every step below must erase
  // exactly what it has used.
  std::string pending;
  for (;;) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return ::close(fd), void();
      pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::string head = lower(pending.substr(0, end));
    // Skips the four bytes of the blank line as well, leaving pending at the first body byte.
    pending.erase(0, end + 4);
    unsigned long long length = 0;
    // The leading CRLF ties the match to the start of a header line, and 17 is the length of the
    // whole search text. For "content-length: 42" the number is parsed from " 42": stoull skips
    // the space and stops at the line's end. Without the header the length stays 0 and no body is
    // read.
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoull(head.substr(at + 17));
    }
    const bool chunked = head.find("transfer-encoding: chunked") != std::string::npos;
    // A client that sent this header may hold its body back until the interim answer arrives, and
    // that wait would count in the measured time.
    if (head.find("\r\nexpect: 100-continue") != std::string::npos) {
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ::close(fd), void();
    }
    if (chunked) {
      // Chunk sizes are parsed from the stream; data is skipped.
      for (;;) {
        std::size_t line_end;
        while ((line_end = pending.find("\r\n")) == std::string::npos) {
          const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (n <= 0) return ::close(fd), void();
          pending.append(buffer.data(), static_cast<std::size_t>(n));
        }
        // Chunk sizes are hexadecimal, and parsing stops at the first other character, so "1a;x"
        // gives 26 and left becomes 28.
        const unsigned long long size = std::stoull(pending.substr(0, line_end), nullptr, 16);
        pending.erase(0, line_end + 2);
        unsigned long long left = size + 2;  // data and its CRLF
        // Drops what pending already holds of this chunk; the rest goes straight into buffer and
        // is never stored.
        const auto take = std::min<unsigned long long>(left, pending.size());
        pending.erase(0, static_cast<std::size_t>(take));
        left -= take;
        while (left > 0) {
          // Capped at left, so the read cannot swallow the size line of the next chunk.
          const ssize_t n =
              ::recv(fd, buffer.data(), std::min<unsigned long long>(left, buffer.size()), 0);
          if (n <= 0) return ::close(fd), void();
          left -= static_cast<unsigned long long>(n);
        }
        // Checked after the skip, so the CRLF behind the zero-size chunk is gone before the next
        // head is looked for.
        if (size == 0) break;
      }
    } else {
      // With a length of 1000 and 300 bytes pending, 700 are still to be received. If pending
      // holds more than the length, the surplus stays as the start of the next request.
      const auto take = std::min<unsigned long long>(length, pending.size());
      pending.erase(0, static_cast<std::size_t>(take));
      unsigned long long left = length - take;
      while (left > 0) {
        const ssize_t n =
            ::recv(fd, buffer.data(), std::min<unsigned long long>(left, buffer.size()), 0);
        if (n <= 0) return ::close(fd), void();
        left -= static_cast<unsigned long long>(n);
      }
    }
    const std::string body =
        "{\"upload_url\": \"http://127.0.0.1:" + std::to_string(port) + "/files/sink\"}";
    // The connection stays open for another request, so Content-Length is what tells the client
    // where the answer ends.
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body)) {
      return ::close(fd), void();
    }
  }
}

// The port is left at zero, so the kernel picks a free one and getsockname reads it back. Returns
// only when bind or listen fails; otherwise it accepts until the process is ended.
int run_sink() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("sink");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::printf("%d\n", port);
  // Output to a pipe is block-buffered and the loop below never returns, so without this flush a
  // script waiting for the port would see nothing.
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // A thread for each connection keeps a long upload from delaying the next accept. The thread
    // owns fd: serve closes it on every return.
    std::thread(serve, fd, port).detach();
  }
}

// The clock spans only the upload call; client setup and the file size lookup stay outside it. The
// peak memory figure covers the whole process up to that point, in KiB on Linux.
int run_upload(const std::string& origin, const std::string& path) {
  pelloran::support::HttpClient http{{{"authorization", "bench-key"}}};
  const double start = pelloran::support::monotonic_now();
  const std::string url = pelloran::assemblyai::upload(http, origin, path);
  const double seconds = pelloran::support::monotonic_now() - start;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  std::printf("%llu %.6f %ld\n", static_cast<unsigned long long>(bytes), seconds, usage.ru_maxrss);
  return url.empty() ? 1 : 0;
}

}  // namespace

// Exits with 0 on success, 1 when the chosen mode fails or throws, and 2 when the mode or its
// argument count does not match.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "sink" && argc == 2) return run_sink();
    if (mode == "upload" && argc == 4) return run_upload(argv[2], argv[3]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "upload_bench: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: upload_bench sink | upload_bench upload ORIGIN FILE\n");
  return 2;
}
