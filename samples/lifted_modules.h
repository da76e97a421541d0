#pragma once
// The sample title's module table: descriptors of main, sdk and rtld with
// their lifted functions and dynamic symbols, made once from the module
// specs. The table lives as long as the process.

#include <vector>

#include "sample_modules.h"
#include "vexa/modules.h"

namespace tsr_sample {

std::vector<LiftedModuleEntry>& module_table();
LiftedModuleDescriptor& descriptor(ModuleId id);

}  // namespace tsr_sample
