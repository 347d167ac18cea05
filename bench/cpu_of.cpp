// cpu_of N CMD ARGS…: runs CMD N times (output discarded) and prints the mean CPU time
// (user + system, in milliseconds) of one run, from getrusage of the reaped children.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cpu_of N CMD [ARGS...]\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
      std::fprintf(stderr, "cpu_of: %s failed\n", argv[2]);
      return 1;
    }
  }
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  double ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
              (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  std::printf("%.3f\n", ms / n);
  return 0;
}
