#pragma once
// The end of a start-up that cannot go on: the message on standard error (and
// in a message box when the launch was rebuilt from launch.env), the log
// flushed, exit status 2.

namespace vexa::startup {

[[noreturn]] void startup_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Set when the command line came from launch.env.
void set_rebuilt_launch(bool rebuilt);
bool rebuilt_launch();

}  // namespace vexa::startup
