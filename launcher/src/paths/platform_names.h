// Program and file names that differ between platforms, in one table: the
// release package's marker and the Python the set-up engine runs with are the
// same file.
#pragma once

namespace tsr_launcher::platform_names {

// Below the install folder of a release package.
inline constexpr const char* kPackagePython = "tools/python/bin/python3";
// Files a release package carries besides the launcher, below its root.
inline constexpr const char* kPackageRuntime = "runtime/libzm4_rt.so";
inline constexpr const char* kPackageEngine = "engine/tsr_setup.py";
// Below a checkout's repository folder.
inline constexpr const char* kVenvPython = "tools/.venv/bin/python";
// Looked up on PATH.
inline constexpr const char* kPython = "python3";
inline constexpr const char* kClang = "clang-cl";
inline constexpr const char* kCmake = "cmake";
inline constexpr const char* kNinja = "ninja";
inline constexpr const char* kGit = "git";
inline constexpr char kPathSeparator = ':';
// Runs the toolchain environment script of ZM4_ENV.
inline constexpr const char* kShell = "/bin/sh";
// The variable whose value the logged command line shows by name.
inline constexpr const char* kHomeVariable = "HOME";

}  // namespace tsr_launcher::platform_names
