#pragma once
// Watch-only probes at guest sites: they log what the game does there and
// answer 0, never changing guest registers or memory.

#include <cstdint>

namespace vexa::patches {

// sdk+0x8f514 and sdk+0x8f52c: the SDK's heap-size request and its result.
void arm_sdk_heap_probes(std::uint64_t sdk);
// The default title's memory-manager entries, one stderr line per call.
void arm_memory_manager_probes(std::uint64_t main);
// ZM4_NS1_PROBE: six entry sites of the default title log their arguments
// (ZM4_NS1_DUMP_MIN: the size from which a resolved region is dumped).
void arm_ns1_entry_probes(std::uint64_t main);
// ZM4_MODEL_PROBE: createMdl and loadResource arguments, the first 120 calls
// of each, with a counting thread for 600 seconds (standard error).
void arm_model_probe(std::uint64_t main);
// ZM4_NS1_UI_PROBE: changes of the UI input word and of the pad flags.
void arm_ns1_ui_probe(std::uint64_t main);
// ZM4_NS1_NPAD_PROBE: pad states at the SDK's publish, return and output
// sites (fixed addresses).
void arm_ns1_pad_probes();
// `[zm4] delta_scan_at` and `[zm4] obj_scan_at` above 0: a scan that many
// seconds after arming; `[zm4] period_probe`: the period getter's callers,
// with a rate line every 2 s.
void arm_scans_and_period_probe(std::uint64_t main);
// The scans themselves: frame-delta-like floats in main's data and bss, and
// neighbouring 1.0 floats in the object whose pointer main holds.
void delta_scan(std::uint64_t main);
void object_scan(std::uint64_t main);
// ZM4_TRACE_LAUNCHER: call counts at 16 sites, the micro-thread scheduler's
// groups and switches, with ZM4_TRACE_MEMMGR the memory manager's large
// requests, VEXA_DEBUG_ENTRY's entries and the ZM4_SKIP_MT_SLEEP bypass; a
// report each second for 60 s (standard error).
void arm_launcher_probe(std::uint64_t main);
// One report: the counts, and at 8 s and 16 s the groups, threads and fibers.
void launcher_probe_report(int seconds);
// This game's job trace: the wait side fills a ring, the missing-counter
// site reports a job without a counter with its recent waits.
void arm_job_trace_hooks(std::uint64_t main);

}  // namespace vexa::patches
