#pragma once
// Module images of the ExeFS folder (NSO and ELF) mapped into guest memory,
// the list of loaded modules and their dynamic symbols.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plexon/ctx.h"
#include "vexa/modules.h"

namespace vexa::loader {

struct LoadOptions {
  std::string name;                      // empty: the file name, then "module<N>"
  std::uint64_t requested_base = 0;      // 0: the loader chooses
  std::uint64_t span_limit = 0x40000000;  // largest image span accepted
};

struct Segment {
  std::uint64_t vaddr = 0;
  std::uint64_t memsz = 0;
  std::uint64_t filesz = 0;
  std::uint64_t offset = 0;
  std::uint32_t flags = 0;  // 1 execute, 2 write, 4 read
};

struct Symbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t type = 0;      // low 4 bits of st_info
  std::uint8_t binding = 0;   // high 4 bits of st_info
  std::uint16_t section = 0;  // st_shndx
};

inline constexpr std::uint16_t kShnAbs = 0xfff1;

struct TlsTemplate {
  std::uint64_t image = 0;
  std::uint64_t file_size = 0;
  std::uint64_t mem_size = 0;
  std::uint64_t align = 1;
  std::uint64_t offset = 0;
};

struct RelocStats {
  std::uint64_t total = 0, relative = 0, abs64 = 0, glob_dat = 0, jump_slot = 0, tls = 0, unhandled = 0;
  std::uint64_t own = 0, other_module = 0, host_data = 0, hle = 0, weak_null = 0, stub = 0;
};

// Values of the dynamic section, link-time addresses and sizes.
struct DynamicValues {
  std::uint64_t rela = 0, relasz = 0;
  std::uint64_t jmprel = 0, pltrelsz = 0;
  std::uint64_t relr = 0, relrsz = 0;
  std::uint64_t init_array = 0, init_arraysz = 0;
  std::uint64_t fini_array = 0, fini_arraysz = 0;
  std::uint64_t init = 0, fini = 0;
};

class Module {
 public:
  explicit Module(std::string module_name) : name(std::move(module_name)) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::string name;
  std::uint64_t base = 0;
  std::uint64_t span = 0;
  std::uint64_t entry = 0;
  std::uint64_t bias = 0;  // link-time address a lies at guest address a + bias
  bool linked = false;
  std::vector<Symbol> symbols;
  std::vector<std::uint64_t> init_array;
  std::vector<std::uint64_t> fini_array;
  TlsTemplate tls;  // image is the guest address of the initialisation data
  RelocStats stats;
  std::vector<Segment> segments;
  std::uint64_t relro_vaddr = 0;
  std::uint64_t relro_memsz = 0;
  DynamicValues dyn;

  // Link-time range of the image.
  std::uint64_t lo() const { return base - bias; }
  std::uint64_t hi() const { return lo() + span; }

  // Reads the dynamic section of the freshly mapped image (tables come from
  // guest memory, the section headers from the file data).
  bool read_dynamic(const std::uint8_t* data, std::size_t size, std::string* error);
  // The same with the tables read from a host copy whose first byte holds
  // link-time address lo(); read_dynamic passes guest memory.
  bool read_dynamic_at(const std::uint8_t* image, const std::uint8_t* data, std::size_t size, std::string* error);
  void read_section_symbols(const std::uint8_t* data, std::size_t size);

  std::uint64_t find(const std::string& symbol_name) const;
  std::string nearest_symbol(std::uint64_t address) const;

  // Linking (linker.cpp). The caller of link and resolve_symbol holds the
  // module-list mutex.
  bool link(bool restore);
  std::uint64_t resolve_symbol(std::uint32_t symbol_index, bool* weak_null);
  void apply_protections();
  std::size_t register_functions(const LiftedFunctionEntry* rows, std::size_t count);
  bool run_init(GuestContext* ctx);
  bool run_fini(GuestContext* ctx);

 private:
  mutable std::once_flag index_once_;
  mutable std::unordered_map<std::string, std::size_t> name_index_;
};

Module* load_module_file(const std::string& path, const LoadOptions& options, std::string* error = nullptr);
Module* read_nso(const std::uint8_t* data, std::size_t size, const LoadOptions& options, std::string* error = nullptr);
Module* load_elf_file(const std::string& path, const LoadOptions& options, std::string* error = nullptr);
Module* map_elf_image(const std::uint8_t* data, std::size_t size, const LoadOptions& options,
                      std::string* error = nullptr);
// The caller holds the module-list mutex (module_list_mutex()).
Module* parse_elf_image(const std::uint8_t* data, std::size_t size, const LoadOptions& options,
                        std::string* error = nullptr);

std::mutex& module_list_mutex();
std::vector<Module*> modules();
// The same, for a caller that holds module_list_mutex().
std::vector<Module*> modules_locked();
Module* module_at(std::uint64_t address);
Module* module_by_name(const std::string& name);
TlsTemplate* tls_template();
void reset();

std::uint64_t find_symbol(const std::string& name);
std::string describe_address(std::uint64_t address);

}  // namespace vexa::loader
