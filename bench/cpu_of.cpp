// cpu_of N CMD ARGS…: runs CMD N times (output discarded) and prints the mean CPU time
// (user + system, in milliseconds) of one run, from getrusage of the reaped children.
// cpu_of --log FILE CMD ARGS…: runs CMD once with its output passed through, appends its
// CPU time (ms) to FILE and exits with its status (a wrapper that meters a tool).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double children_ms() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

int run_once(char** argv, bool quiet) {
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--log") == 0) {
    int rc = run_once(argv + 3, false);
    if (FILE* f = std::fopen(argv[2], "a")) {
      std::fprintf(f, "%.3f\n", children_ms());
      std::fclose(f);
    }
    return rc;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: cpu_of N CMD [ARGS...] | cpu_of --log FILE CMD [ARGS...]\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  for (int i = 0; i < n; ++i) {
    int rc = run_once(argv + 2, true);
    if (rc != 0 && rc != 1) {
      std::fprintf(stderr, "cpu_of: %s failed (%d)\n", argv[2], rc);
      return 1;
    }
  }
  std::printf("%.3f\n", children_ms() / n);
  return 0;
}
