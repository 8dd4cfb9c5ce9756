/*
 * Runs a Python program as a child process, collects its whole standard output through a pipe, and
 * reports a failed start or a bad exit as a failure of the current test.
 */
#include "unit/service/auth/python.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelto::test {

std::string Python(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> words = {KELTO_SYSTEM_PYTHON, "-c", std::string(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // The pointers stay valid only while `words` is neither changed nor destroyed.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Draining comes before waitpid, since a child blocked on a full pipe would never exit.
  std::string output;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  ::close(out[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << KELTO_SYSTEM_PYTHON;
    return {};
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed on: " << program;
  if (output.ends_with('\n')) output.pop_back();
  return output;
}

}  // namespace kelto::test
