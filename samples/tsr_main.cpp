// The sample title's executable: hands the runtime its module table and runs
// the runtime's entry on the main thread, as the recompiled game does.
#include "vexa/runtime.h"

int main(int argc, char** argv) {
  zm4_rt_set_modules(nullptr, 0);
  return zm4_rt_main(argc, argv);
}
