// Allocations that system libraries keep for the life of the process (the
// D-Bus connection state that SDL's start-up makes, the X11, Vulkan loader and
// driver tables): the sanitizer build leaves them out of its leak report,
// and still reports the runtime's own leaks.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libX11.so\n"
         "leak:libvulkan.so\n"
         "leak:libvulkan_lvp.so\n"
         "leak:libLLVM\n"
         "leak:libVkLayer_khronos_validation.so\n";
}
