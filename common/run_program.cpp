/*
 * Starts a program with posix_spawn, gathers its output and waits for its end. RunProgram finds
 * the path, prepares arguments and environment, and connects two pipes; Collect then empties both
 * until they close, and waitpid supplies the status. The order matters: the parent's write ends
 * close before the reading, and the reading is done before the wait.
 */
#include "common/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace obgw {

namespace {

// Returns a name containing a slash unchanged and untested; otherwise the first executable match,
// or "" when there is none.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = folder + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  const char* searchPath = std::getenv("PATH");
  std::string folders = searchPath != nullptr ? searchPath : "";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) {
      end = folders.size();
    }
    // Empty PATH entries are skipped: in "/a::/b" just /a and /b are tried.
    if (end > start) {
      std::string path = folders.substr(start, end - start) + "/" + name;
      if (access(path.c_str(), X_OK) == 0) {
        return path;
      }
    }
    start = end + 1;
  }
  return "";
}

// Reads both pipes until the program closes them, without letting either fill up.
void Collect(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // A hang-up also sets revents; read then delivers what is left and finally 0.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores a negative descriptor, so the other pipe can go on alone. The caller still
        // closes the real one.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& arguments) {
  ProgramResult result;
  if (arguments.empty()) {
    result.startError = EINVAL;
    return result;
  }
  const std::string path = FindProgram(arguments[0]);
  if (path.empty()) {
    result.startError = ENOENT;
    return result;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // The compared lengths include the equals sign, so LANGUAGE= is not mistaken for LANG= and
    // stays.
    if (std::strncmp(*entry, "LC_ALL=", 7) != 0 && std::strncmp(*entry, "LANG=", 5) != 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // Pointers are taken once environment is complete; adding entries later could move the strings
  // and leave them dangling.
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies dup2 makes
  // at 1 and 2 do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    result.startError = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The program starts with no signal blocked, whatever the calling thread
  // blocked (the service dispatcher blocks the ones it waits for).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno.
  const int spawnError = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // With these write ends open here, the pipes would never report their end and Collect would wait
  // forever.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawnError != 0) {
    result.startError = spawnError;
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  // Must precede waitpid: a program blocked on a full pipe would not exit.
  Collect(outPipe[0], errPipe[0], result.out, result.err);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return result;
    }
  }
  // A program killed by a signal leaves status at -1 with startError 0.
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace obgw
