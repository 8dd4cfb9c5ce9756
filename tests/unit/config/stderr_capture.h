#pragma once

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace kelto::test {

// Diverts file descriptor 2 to a temporary file for as long as it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns the lines written, without their date prefix. A line lacking
  // the prefix is returned whole, so a comparison shows it.
  std::vector<std::string> Lines() {
    restore();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, n);

    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      lines.push_back(std::regex_search(line, prefix) ? line.substr(20) : line);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

}  // namespace kelto::test
