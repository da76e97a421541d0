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

// vulkaninfo's report (arguments appended), asked without a display
// connection so a busy X server cannot change it, and asked again when a
// loaded machine cut it short (no "marker" in it).
inline std::string vulkaninfo_output(const std::string& arguments, const char* marker) {
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY vulkaninfo " + arguments + " 2>/dev/null";
  std::string out;
  for (int attempt = 0; attempt < 3 && out.find(marker) == std::string::npos; ++attempt)
    out = command_output(command.c_str());
  return out;
}
