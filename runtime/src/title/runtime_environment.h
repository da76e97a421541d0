#pragma once
// The environment variables the runtime sets for itself. setenv races with
// getenv on every other thread, so the process environment changes only
// during start-up, before the first other thread exists; after that a value
// lives only in the runtime's own record, which is where the runtime reads
// such values from (settings lookups included). The record also tells the
// player's switches from the runtime's.

#include <optional>
#include <string>

namespace vexa::title {

// Sets (value null: removes) a variable as the runtime's own.
void set_runtime_env(const char* name, const char* value);
// Sets it only when neither the environment nor the record has it yet;
// true when it was set.
bool default_runtime_env(const char* name, const char* value);
// The runtime's value when it set the variable, else the environment's.
std::optional<std::string> runtime_env(const char* name);
// Whether the variable's value in force is one the runtime set.
bool is_runtime_env(const std::string& name);

// Called by start-up before it starts its first other thread; from then on
// the process environment is left alone.
void close_runtime_environment();
bool runtime_environment_open();

}  // namespace vexa::title
