#pragma once
// TEMPORARY stand-ins for the service families, the video decoder flag and
// the thread SDK hooks, which other work items own. Same names and signatures as the real code; each is
// deleted when its family lands. Until then the family's names are served by
// the stub service, which logs every command the game sends them.

#include <cstdint>

namespace vexa::services {
void register_fs();
void reset_fs();
void register_logfault();
void reset_logfault();
void register_hid();
void reset_hid();
void register_network();
void reset_network();
void register_misc();
void reset_misc();
void register_audio();
void reset_audio();
}  // namespace vexa::services

namespace vexa::tt {
// Host system time in 100 ns units since 1601-01-01 UTC.
std::uint64_t system_time_filetime();
}  // namespace vexa::tt

namespace vexa::media {
// True while a host video decoder is live; no decoder exists yet.
bool decoder_active();
}  // namespace vexa::media

