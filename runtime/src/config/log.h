#pragma once
// The runtime log: one function with a level, a tag and a printf format.
// Lines go to vexa.log (or the configured file), errors and warnings also to
// stderr, and every line to an optional sink.

#include <cstdarg>
#include <cstdint>

namespace vexa::log {

enum Level : int { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

struct Options {
  const char* path = nullptr;  // null: "vexa.log"
  std::int32_t level = kInfo;
  bool echo_stderr = true;
  bool echo_all = false;
  bool keep_previous = true;
};

using Sink = void (*)(int level, const char* line, void* user);

void message(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void vmessage(int level, const char* tag, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
bool enabled(int level);

void init(const Options& options);
void flush();
void close();
const char* file_path();

void set_thread_name(const char* name);
const char* thread_name();

void set_level(int level);
int level();
int parse_level(const char* text, int fallback);
const char* level_name(int level);
std::uint64_t count(int level);

void set_sink(Sink sink, void* user);

}  // namespace vexa::log
