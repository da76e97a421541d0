#pragma once
// The standard output of a shell command the test runs (a tool's report to
// compare with), without its trailing line ends; empty when it cannot run.

#include <cstdio>
#include <string>

inline std::string command_output(const char* command) {
  std::string out;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
