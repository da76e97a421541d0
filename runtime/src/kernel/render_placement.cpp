// Render thread placement: gives the NVN back end's "nvn-render" thread a
// processor of its own, and can list every registered thread's placement.
// The render thread appears only once the back end runs, so a detached
// thread polls the registry for a while after start-up.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "config/log.h"
#include "config/settings.h"
#include "diag/thread_registry.h"
#include "kernel/cpu_topology.h"
#include "kernel/host_sched.h"
#include "platform/host_thread.h"

namespace vexa::sched {
namespace {

constexpr int kRounds = 60;
constexpr int kListingRound = 13;  // the listing comes after this round

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::uint64_t processors_of_cores(const CoreModel& m) {
  std::uint64_t all = 0;
  for (int i = 0; i < m.cores && i < 16; ++i)
    for (int p = 0; p < 64; ++p)
      if (m.core_masks[i] & bit(p)) all |= physical_core_of(static_cast<std::uint32_t>(p));
  return all;
}

void place(const std::string& mode, const CoreModel& m, const diag::ThreadEntry& t) {
  const std::shared_ptr<HostCpu> cpu = host_cpu();
  const int error = cpu->open_thread(t.host_tid);
  if (error != 0) {
    log::message(log::kWarn, "sched", "render_place: cannot open %s (tid %u): error %lu", t.name.c_str(), t.host_tid,
                 static_cast<unsigned long>(error));
    return;
  }
  const int old_ideal = cpu->ideal_processor(t.host_tid);
  std::uint64_t affinity = 0;
  int ideal = 0;
  const char* suffix = "";
  if (mode == "core5" || mode == "apart") {
    affinity = m.pool;
    const std::uint64_t fifth = m.core_masks[std::min(m.cores, 6) - 1];
    ideal = fifth ? lowest_processor(fifth) : 0;
    if (mode == "apart") {
      const int core0 = lowest_processor(m.core_masks[0]);
      if (core0 >= 0) affinity &= ~physical_core_of(static_cast<std::uint32_t>(core0));
      const std::uint64_t free = affinity & ~processors_of_cores(m);
      if (free) {
        ideal = lowest_processor(free);
        suffix = " (dedicated core, above_normal)";
      }
    }
  } else {
    affinity = std::strtoull(mode.c_str(), nullptr, 16);
    ideal = lowest_processor(affinity);
  }
  if (affinity == 0) {
    log::message(log::kWarn, "sched", "render_place = %s: nothing to apply", mode.c_str());
    return;
  }
  cpu->set_affinity(t.host_tid, affinity);
  cpu->set_ideal_processor(t.host_tid, ideal);
  if (mode == "apart") cpu->set_priority(t.host_tid, kPriorityAboveNormal);
  const int new_ideal = cpu->ideal_processor(t.host_tid);
  log::message(log::kInfo, "sched", "render_place = %s: %s (tid %u) ideal processor %d -> %d, affinity %llx%s", mode.c_str(),
               t.name.c_str(), t.host_tid, old_ideal, new_ideal, static_cast<unsigned long long>(affinity), suffix);
}

void write_listing(const std::vector<diag::ThreadEntry>& threads) {
  const std::shared_ptr<HostCpu> cpu = host_cpu();
  std::string all;
  for (const diag::ThreadEntry& t : threads) {
    if (cpu->open_thread(t.host_tid) != 0) continue;
    const std::optional<int> prio = cpu->priority(t.host_tid);
    char prio_text[16] = "n";
    if (prio && *prio != 0) std::snprintf(prio_text, sizeof prio_text, "%d", *prio);
    char item[96];
    std::snprintf(item, sizeof item, " %s=%d/%s", t.name.c_str(), cpu->ideal_processor(t.host_tid), prio_text);
    all += item;
  }
  log::message(log::kInfo, "sched", "host threads (name=ideal processor/priority):%s", all.c_str());
}

}  // namespace

void render_place(std::string mode, bool listing, std::uint32_t round_sleep_ms) {
  render_place_rounds(std::move(mode), listing,
                      [round_sleep_ms](int) { std::this_thread::sleep_for(std::chrono::milliseconds(round_sleep_ms)); });
}

void render_place_rounds(std::string mode, bool listing, const std::function<void(int round)>& wait) {
  log::set_thread_name("render-place");
  std::set<std::uint32_t> placed;
  bool listed = false;
  for (int round = 0; round < kRounds; ++round) {
    wait(round);
    const CoreModel m = sched_apply();
    if (!m.on) return;
    const std::vector<diag::ThreadEntry> threads = diag::thread_list();
    if (mode != "off") {
      for (const diag::ThreadEntry& t : threads) {
        if (t.name != "nvn-render" || t.host_tid == 0) continue;
        if (!placed.insert(t.host_tid).second) continue;
        place(mode, m, t);
      }
    }
    if (listing && round > kListingRound && !listed) {
      write_listing(threads);
      listed = true;
    }
    const bool listing_done = listed || !listing;
    if (mode == "off" ? listing_done : (!placed.empty() && listing_done)) return;
  }
}

void start_render_place() {
  const std::string mode = lower(config::get_string("sched", "render_place", "off"));
  const bool listing = config::get_bool("sched", "place_log", false);
  if (mode == "off" && !listing) return;
  platform::start_thread(render_place, mode, listing, 2000u).detach();
}

}  // namespace vexa::sched
