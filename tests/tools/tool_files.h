// Files and programs the tests of the programs share: test images written as
// PBM, whole files read back, and a program kept running beside a test.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace kest_test {

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A black-and-white test page as a PBM: a frame, diagonal strokes and a block,
// so that every row has dots and rows differ.
inline std::string WritePbm(const std::string& name, int w, int h) {
  std::string path = TempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << "P4\n" << w << " " << h << "\n";
  const int rowBytes = (w + 7) / 8;
  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t> row(rowBytes, 0);
    auto set = [&](int x) {
      if (x >= 0 && x < w) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    };
    set(0);
    set(w - 1);
    set((y * 7) % w);
    if (y < 3 || y >= h - 3) {
      for (int x = 0; x < w; ++x) set(x);
    }
    if (y > h / 3 && y < h / 2) {
      for (int x = w / 4; x < w / 2; ++x) set(x);
    }
    out.write(reinterpret_cast<const char*>(row.data()), rowBytes);
  }
  return path;
}

// A program started beside the test, its first line of output read, and
// stopped by its pid (SIGTERM) when the test is done with it, also when the
// test fails.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Background() { Stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string FirstLine() {
    std::string line;
    if (out_ == nullptr) return line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }

  // Stops it and returns its exit status (-1 when it did not exit by itself).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace kest_test
