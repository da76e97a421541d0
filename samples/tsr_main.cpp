// The sample title's executable: hands the runtime its module table and runs
// the runtime's entry on the main thread, as the recompiled game does.
#include "lifted_modules.h"
#include "vexa/runtime.h"

int main(int argc, char** argv) {
  auto& table = tsr_sample::module_table();
  zm4_rt_set_modules(table.data(), static_cast<int>(table.size()));
  return zm4_rt_main(argc, argv);
}
