#pragma once
// Service objects: a name and a table from command id to command name and
// handler, declared in one place per service. The registry maps service
// names to factories; a name without one gets a stub service.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plexon/ctx.h"

namespace vexa::ipc {

class Service;

// One guest buffer. The request's buffers were checked against guest memory
// when the request was built, so handlers may follow them.
struct Buffer {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

struct Request {
  GuestContext* ctx = nullptr;
  std::uint32_t command = 0;
  std::uint16_t type = 0;
  std::uint8_t tipc = 0;
  const std::uint8_t* data = nullptr;  // not owned; valid while the request is handled
  std::uint64_t size = 0;
  std::uint64_t pid = 0;
  std::vector<std::uint32_t> copy_handles;
  std::vector<std::uint32_t> move_handles;
  std::vector<Buffer> a_buffers;
  std::vector<Buffer> b_buffers;
  std::vector<Buffer> w_buffers;
  std::vector<Buffer> x_buffers;
  std::vector<Buffer> c_buffers;
  std::vector<std::shared_ptr<Service>> objects;

  // Little-endian words of the input data; 0 where the data is too short.
  std::uint32_t u32(std::size_t offset) const;
  std::uint64_t u64(std::size_t offset) const;
};

struct Response {
  std::vector<std::uint8_t> data;
  std::vector<std::uint32_t> copy_handles;
  std::vector<std::uint32_t> move_handles;
  std::vector<std::shared_ptr<Service>> objects;

  void push_u32(std::uint32_t value);
  void push_u64(std::uint64_t value);
  void push_bytes(const void* bytes, std::size_t size);
  void clear();
};

using Handler = std::function<std::uint32_t(Request&, Response&)>;

struct Command {
  const char* name = nullptr;  // static lifetime
  Handler handler;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(std::string name);
  virtual ~Service();
  virtual bool is_stub() const { return false; }
  virtual std::uint32_t handle_request(Request& request, Response& response);
  // The last session or domain entry holding the object went away.
  virtual void on_close() {}

  void add_command(std::uint32_t id, const char* name, Handler handler);
  // Counts a request for a command id without a handler; answers the count of
  // that id under the service's name (1 on the first in the process).
  std::uint64_t count_unhandled(std::uint32_t id);
  const std::string& name() const { return name_; }
  const Command* find_command(std::uint32_t id) const;

  // Guarded by the registry lock.
  std::map<std::uint32_t, std::uint64_t> unhandled;
  std::uint64_t requests = 0;

 private:
  std::map<std::uint32_t, Command> commands_;
  std::string name_;
};

class StubService : public Service {
 public:
  using Service::Service;
  bool is_stub() const override { return true; }
  std::uint32_t handle_request(Request& request, Response& response) override;
};

using Factory = std::function<std::shared_ptr<Service>()>;

struct ServiceStats {
  std::string name;
  std::uint64_t requests = 0;
  bool stub = false;
  std::map<std::uint32_t, std::uint64_t> unhandled;
};

struct Registry {
  std::recursive_mutex lock;
  std::map<std::string, Factory> factories;
  std::vector<std::string> stubbed;
  std::map<std::string, ServiceStats> stats;
};

// The process-wide registry, made on first use.
Registry& reg();

std::shared_ptr<Service> make_service(const char* name, const std::function<void(Service&)>& setup);
void register_service(const std::string& name, Factory factory);
// Never null: a stub for a name without a factory (or whose factory gave
// none).
std::shared_ptr<Service> create_service(const std::string& name);
// The caller holds the registry lock.
ServiceStats& service_stats(const std::string& name);

std::vector<std::string> list_services();
std::vector<std::string> list_stubbed();
bool is_registered(const std::string& name);
std::vector<std::string> registered_names();
void reset_registry();

// `[ipc] stub_result`, read once.
std::uint32_t stub_result();

// The service manager "sm:".
std::shared_ptr<Service> make_sm();

}  // namespace vexa::ipc
