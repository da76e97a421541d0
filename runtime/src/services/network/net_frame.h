#pragma once
// What every network service shares: the offline answers are mostly constant
// rows, every command logs its first use once per run, and a few counters are
// kept process-wide.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ipc/service.h"
#include "kernel/handle_table.h"

namespace vexa::services::net {

// One canned command answer.
struct Row {
  enum Kind : std::uint8_t {
    plain = 0,
    byte = 1,
    word32 = 2,
    count32 = 3,
    word64 = 4,
    result = 5,
    zero_bytes = 6,
    zero_buffer = 7,
    bsd_fail = 8,
    bsd_ok = 9,
  };
  std::uint32_t id = 0;
  const char* name = nullptr;  // static lifetime
  std::uint8_t kind = plain;
  std::uint64_t value = 0;
  std::uint32_t size = 0;
};

struct NetState {
  std::mutex mutex;
  std::set<std::string> first_use;
  std::uint32_t next_client_id = 1;
  std::uint32_t next_cancel_handle = 1;
  std::uint64_t next_pki_id = 1;
  std::uint32_t ldn_initialized = 0;
  std::uint32_t ssl_contexts = 0;
};

// Made on first use; lives until the process ends.
NetState& net_state();

using NetHandler = std::function<std::uint32_t(ipc::Request&, ipc::Response&)>;

// Adds a command whose first call of the run (per tag and id) is logged.
void cmd(ipc::Service& service, const char* tag, std::uint32_t id, const char* name, NetHandler handler);
void rows(ipc::Service& service, const char* tag, std::span<const Row> table);
// The answer of a canned row; reads nothing of the request but its B and C
// buffer lists.
std::uint32_t answer_row(const Row& row, const ipc::Request& request, ipc::Response& response);

// A service object that runs a function when the guest closes it.
class Tracked : public ipc::Service {
 public:
  Tracked(std::string name, std::function<void()> close) : ipc::Service(std::move(name)), close_(std::move(close)) {}
  void on_close() override {
    if (close_) close_();
  }

 private:
  std::function<void()> close_;
};

std::shared_ptr<ipc::Service> make_tracked(const char* name, const std::function<void(ipc::Service&)>& setup,
                                           std::function<void()> close);

// A command that returns a new object of `make` as an out object.
void object_cmd(ipc::Service& service, const char* tag, std::uint32_t id, const char* name,
                std::function<std::shared_ptr<ipc::Service>()> make);
// A command that hands out a new readable handle over the event.
void event_cmd(ipc::Service& service, const char* tag, std::uint32_t id, const char* name,
               std::shared_ptr<kernel::EventState> event);

// The names register_network enters, in its order.
std::vector<std::string> service_names();

// The first B buffer whose address is not 0, else the first C buffer; an
// empty buffer when there is neither.
ipc::Buffer output_buffer(const ipc::Request& request);
// The first A buffer whose address is not 0, else the first X buffer.
ipc::Buffer input_buffer(const ipc::Request& request);
// Copies min(size, buffer size) bytes into the buffer; nothing at address 0.
void write_out(const ipc::Buffer& buffer, const void* bytes, std::size_t size);
// The input buffer copied unchanged into the output buffer.
void echo(const ipc::Request& request);
// A text and its terminating zero, cut to the output buffer.
void write_text(const ipc::Request& request, const char* text);
// Appends a new readable handle over the event to the copied handles.
void push_event(ipc::Response& response, const std::shared_ptr<kernel::EventState>& event);

}  // namespace vexa::services::net
