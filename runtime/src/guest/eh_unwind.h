#pragma once
// Guest C++ exception unwinding: the Itanium ABI unwinder's entry points for
// guest exceptions, run over the pre-decoded unwind rows of the lifted
// modules. A handler is reached by a jump into the catch frame its function
// opened with nx_catch_call, or through the module's resume entry.

#include <array>
#include <cstdint>
#include <string>

#include "plexon/ctx.h"
#include "vexa/modules.h"

namespace vexa::eh {

struct ExceptionDescriptor {
  std::uint64_t exception = 0;      // the _Unwind_Exception (host raises: the object)
  std::uint64_t thrown_type = 0;    // type_info, 0 for a foreign exception
  std::uint64_t thrown_object = 0;
  std::uint64_t header = 0;         // the _Unwind_Exception of a native exception, else 0
};

// Offsets from the _Unwind_Exception of the guest C++ runtime's header fields.
struct HeaderLayout {
  std::int64_t exception_type = -80;
  std::int64_t handler_switch_value = -36;
  std::int64_t action_record = -32;
  std::int64_t language_specific_data = -24;
  std::int64_t catch_temp = -16;
  std::int64_t adjusted_ptr = -8;
  std::int64_t primary_exception = -88;
  std::int64_t thrown_object = 32;
  std::int64_t primary_exception_type = -112;
  std::int64_t class_mask = static_cast<std::int64_t>(0xFFFFFFFFFFFFFF00ull);
  std::int64_t native_class_1 = 0x434C4E47432B2B00ll;
  std::int64_t native_class_2 = 0x474E5543432B2B00ll;
};
HeaderLayout newer_header_layout();
HeaderLayout older_header_layout();

// The eight counters: raised, resumed, caught, cleanup landings, uncaught,
// frames walked, landings in a catch frame, landings by resume entry.
enum Counter : std::size_t {
  kRaised, kResumed, kCaught, kCleanupLandings, kUncaught, kFramesWalked, kCatchFrameLandings, kResumeEntryLandings,
};
std::array<std::uint64_t, 8> counters();
void reset_counters();

// Guest entries (host functions: they read x0, answer in x0).
std::uint64_t unwind_raise(GuestContext* ctx);         // _Unwind_RaiseException
std::uint64_t unwind_raise_again(GuestContext* ctx);   // _Unwind_Resume_or_Rethrow
std::uint64_t unwind_resume(GuestContext* ctx);        // _Unwind_Resume
std::uint64_t unwind_delete_exception(GuestContext* ctx);
std::uint64_t unwind_forced(GuestContext* ctx);
// Entries for exceptions that host services throw into the guest: x0 the
// object, x1 its type_info (raise) / x0 the object (resume).
std::uint64_t host_service_raise(GuestContext* ctx);
std::uint64_t host_service_resume(GuestContext* ctx);
// Host code with a descriptor of its own; answer 5 when nothing caught it.
std::uint64_t raise_from_host(GuestContext* ctx, const ExceptionDescriptor& descriptor);
std::uint64_t resume_from_host(GuestContext* ctx, const ExceptionDescriptor& descriptor);

// Binds the guest unwinder's functions to the entries above.
void install_eh_replacements();

// The two-phase walk; returns only when no handler exists (after reporting).
void unwind_guest_stack(GuestContext* ctx, const ExceptionDescriptor& descriptor, bool resume, bool host_list);
ExceptionDescriptor probe_exception_header_layout(std::uint64_t exception);

struct PersonalityResult {
  bool found = false;
  bool is_catch = false;
  std::uint64_t landing_pad = 0;
  std::int64_t selector = 0;
  std::uint64_t adjusted = 0;
};
PersonalityResult find_landing_pad(const LiftedModuleDescriptor* module, const FdeRow* row, std::uint64_t pc,
                                   const ExceptionDescriptor& descriptor, bool cleanups);

std::string format_backtrace(const GuestContext* ctx, std::size_t limit);
[[noreturn]] void terminate_with_guest_backtrace(GuestContext* ctx, const char* reason);
using TerminateHook = void (*)(GuestContext* ctx, const char* reason);
void set_terminate_hook(TerminateHook hook);

void set_header_layout(const HeaderLayout& layout);
void reset_header_layout();
HeaderLayout header_layout();

// Active catch frames of the calling thread.
std::size_t catch_depth();

}  // namespace vexa::eh
