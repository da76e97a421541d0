#include "sample_modules.h"

#include <cstring>
#include <stdexcept>

namespace tsr_sample {
namespace {

using exefs::Section;

// The builder puts an 8-byte MOD0 head in front of a module's code.
constexpr std::uint64_t kTextHead = 8;

void put32(std::vector<std::uint8_t>& bytes, std::uint64_t module_offset, std::uint32_t v) {
  const std::uint64_t at = module_offset - kTextHead;
  if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
  std::memcpy(bytes.data() + at, &v, 4);
}

// Code bytes: a RET at every function start (the lifted code is the
// executable's), and the instruction the recompiler left untranslated.
std::vector<std::uint8_t> code(std::initializer_list<std::uint64_t> functions, std::uint64_t size) {
  constexpr std::uint32_t kRet = 0xd65f03c0;
  std::vector<std::uint8_t> bytes(size - kTextHead, 0);
  for (std::uint64_t f : functions)
    if (f >= kTextHead) put32(bytes, f, kRet);
  return bytes;
}

exefs::SymbolSpec func(const char* name, std::uint64_t module_offset) {
  return {name, Section::kText, module_offset - kTextHead, 0x40, exefs::kFunc, exefs::kGlobal};
}
exefs::SymbolSpec import(const char* name, std::uint8_t binding = exefs::kGlobal) {
  return {name, Section::kUndefined, 0, 0, exefs::kNoType, binding};
}

}  // namespace

exefs::ModuleSpec module_spec(ModuleId id) {
  exefs::ModuleSpec spec;
  spec.build_id[0] = static_cast<std::uint8_t>(0xA0 + id);
  switch (id) {
    case kMain: {
      spec.text = code({main_fn::kEntry, main_fn::kHelper, main_fn::kTrap, main_fn::kExit1ff, main_fn::kCatcher,
                        main_fn::kThrower, main_fn::kFiberUser, main_fn::kFiberBody},
                       main_fn::kTextEnd);
      put32(spec.text, main_fn::kUntranslated, kBrk0);
      put32(spec.text, main_fn::kIntName, 'i');
      spec.ro.assign(0x20, 0);
      std::memcpy(spec.ro.data() + main_ro::kSmName, "sm:", 3);
      std::memcpy(spec.ro.data() + main_ro::kServiceName, "fsp-srv", 7);
      spec.data.assign(main_data::kSize, 0);
      spec.symbols = {func("main_entry", main_fn::kEntry), func("main_helper", main_fn::kHelper),
                      import("sdk_add"),    import("sdk_scale"),
                      import("sdk_value"),  import("sample_missing"),
                      import("sample_weak_hook", exefs::kWeak),
                      import("_Unwind_RaiseException"),
                      import("_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi"),
                      import("_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE"),
                      import("_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE"),
                      import("_ZN2nn2os15GetCurrentFiberEv")};
      const std::int64_t helper = static_cast<std::int64_t>(main_fn::kHelper);
      spec.relocs = {
          {Section::kData, main_data::kHelperPointer, exefs::kRelative, "", helper, false},
          {Section::kData, main_data::kScaleSlot, exefs::kGlobDat, "sdk_scale", 0, false},
          {Section::kData, main_data::kValueSlot, exefs::kGlobDat, "sdk_value", 0, false},
          {Section::kData, main_data::kMissingSlot, exefs::kJumpSlot, "sample_missing", 0, true},
          {Section::kData, main_data::kWeakSlot, exefs::kJumpSlot, "sample_weak_hook", 0, true},
          {Section::kData, main_data::kIntTypeinfo, exefs::kRelative, "", static_cast<std::int64_t>(main_fn::kIntVtable + 16), false},
          {Section::kData, main_data::kIntTypeinfo + 8, exefs::kRelative, "", static_cast<std::int64_t>(main_fn::kIntName), false},
      };
      break;
    }
    case kSdk: {
      spec.text = code({sdk_fn::kAdd, sdk_fn::kScale}, 0x1200);
      spec.data.assign(8, 0);
      std::memcpy(spec.data.data(), &kSdkValue, 8);
      spec.symbols = {func("sdk_add", sdk_fn::kAdd), func("sdk_scale", sdk_fn::kScale),
                      {"sdk_value", Section::kData, 0, 8, exefs::kObject, exefs::kGlobal}};
      break;
    }
    case kRtld:
    default:
      spec.text = code({}, 0x100);
      spec.data.assign(8, 0);
      break;
  }
  return spec;
}

std::uint64_t ModuleFacts::guest(Section section, std::uint64_t offset) const {
  return base + image.layout.offset_of(section, offset);
}

std::uint32_t ModuleFacts::row_of(const std::string& name) const {
  for (std::size_t i = 0; i < symbols.size(); ++i)
    if (symbols[i].name == name) return static_cast<std::uint32_t>(i + 1);
  return 0;
}

ModuleFacts module_facts(ModuleId id) {
  const exefs::ModuleSpec spec = module_spec(id);
  ModuleFacts facts;
  facts.base = kModules[id].base;
  facts.image = exefs::build_module(spec);
  facts.symbols = spec.symbols;
  facts.text_end = facts.base + facts.image.layout.text_size;
  if (facts.image.layout.user_text != kTextHead) throw std::logic_error("the builder's code head moved");
  return facts;
}

}  // namespace tsr_sample
