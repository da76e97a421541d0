#pragma once
// The small system services a console answers with nothing attached: their
// shared handler factories, events and the state some of them keep.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::services {

// Handler factories; the texts are captured and must outlive the handler.
ipc::Handler streamplay_ok(const char* name);
ipc::Handler accept(const char* tag, const char* name);
ipc::Handler refuse(std::uint32_t result, const char* tag, const char* name);

// Misc event state 1-8, made on first use and never signalled here.
std::shared_ptr<kernel::EventState> misc_event(int number);
// A new readable event on `state` in the copy handles; 0xD201 when the
// handle table is full (a handle 0 would name the calling thread).
std::uint32_t hand_out_event(const std::shared_ptr<kernel::EventState>& state, ipc::Response& response);
// A new shared memory block in the copy handles; 0x20B when the kernel
// region is full, 0xD201 when the handle table is.
std::uint32_t hand_out_shared_memory(std::uint64_t size, const char* name, ipc::Response& response,
                                     std::uint64_t* out_size);

// The request's input / output buffer (A before X, B before C).
const ipc::Buffer* input_buffer(const ipc::Request& request);
const ipc::Buffer* output_buffer(const ipc::Request& request);
// Zeroes the whole output buffer when it has an address and a size.
void zero_output(const ipc::Request& request);

std::shared_ptr<ipc::Service> make_streamplay_user();
std::shared_ptr<ipc::Service> make_streamplay_user_service();
std::shared_ptr<ipc::Service> make_csrng();
std::shared_ptr<ipc::Service> make_ro();
std::shared_ptr<ipc::Service> make_mm();
std::shared_ptr<ipc::Service> make_hwopus();
std::shared_ptr<ipc::Service> make_hwopus_decoder(std::uint32_t rate, std::uint32_t channels);
std::shared_ptr<ipc::Service> make_aoc();
std::shared_ptr<ipc::Service> make_album_app();
std::shared_ptr<ipc::Service> make_purchase_manager();
std::shared_ptr<ipc::Service> make_contents_manager();
std::shared_ptr<ipc::Service> make_mii_static();
std::shared_ptr<ipc::Service> make_irs();
std::shared_ptr<ipc::Service> make_nfc_user_manager();
std::shared_ptr<ipc::Service> make_mifare_user_manager();
std::shared_ptr<ipc::Service> make_nfp_user_manager();
std::shared_ptr<ipc::Service> make_ectx();
std::shared_ptr<ipc::Service> make_tma_htc();
std::shared_ptr<ipc::Service> make_tma_tenv();
std::shared_ptr<ipc::Service> make_tma_htcs();
std::shared_ptr<ipc::Service> make_olsc();

// The names register_misc binds, in order.
std::vector<std::string> misc_service_names();

// csrng's host generator: fills `size` bytes, answers false on failure with
// an error code in `*status`.
using RandomSource = bool (*)(void* out, std::size_t size, long* status);
// nullptr puts the host's system generator back.
void set_csrng_source(RandomSource source);

// The pre-mapped NRO registry.
bool find_premapped_nro(const std::uint8_t build_id[32], std::uint64_t* base, std::uint64_t* size,
                        std::uint64_t* data_size = nullptr, std::uint64_t* bss_size = nullptr);

// mm:u's table: the id of a new request (0 for an old one).
std::uint32_t add_clock_request(std::uint32_t module, bool old);
void reset_clock_requests();

// aoc:u's cached index list, made current.
std::vector<std::uint32_t> aoc_indices();
std::string aoc_content_path(std::uint64_t id);
bool directory_exists(const std::string& path);

// A stub service that says so in the log before it answers.
class BananaService : public ipc::StubService {
 public:
  using ipc::StubService::StubService;
  std::uint32_t handle_request(ipc::Request& request, ipc::Response& response) override;
};

}  // namespace vexa::services
