#include "common/dynamic_library.h"

#include <utility>

#include <dlfcn.h>

#include <fmt/format.h>

namespace Common {

DynamicLibrary::DynamicLibrary() = default;

DynamicLibrary::DynamicLibrary(const char* filename) {
    Open(filename);
}

DynamicLibrary::DynamicLibrary(void* handle_) : handle{handle_} {}

DynamicLibrary::~DynamicLibrary() {
    Close();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle{std::exchange(other.handle, nullptr)} {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        Close();
        handle = std::exchange(other.handle, nullptr);
    }
    return *this;
}

std::string DynamicLibrary::MakeFileName(std::string_view base) {
    return fmt::format("lib{}.so", base);
}

std::string DynamicLibrary::MakeVersionedFileName(std::string_view base, int major, int minor) {
    if (major < 0) {
        return fmt::format("lib{}.so", base);
    }
    if (minor < 0) {
        return fmt::format("lib{}.so.{}", base, major);
    }
    return fmt::format("lib{}.so.{}.{}", base, major, minor);
}

bool DynamicLibrary::Open(const char* filename) {
    handle = ::dlopen(filename, RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr;
}

void DynamicLibrary::Close() {
    if (handle != nullptr) {
        ::dlclose(handle);
        handle = nullptr;
    }
}

void* DynamicLibrary::GetSymbolAddress(const char* name) const {
    return handle != nullptr ? ::dlsym(handle, name) : nullptr;
}

} // namespace Common
