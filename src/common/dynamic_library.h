#pragma once

#include <string>
#include <string_view>

namespace Common {

// Owns one loaded shared library. A missing library is a false result, never a crash.
class DynamicLibrary {
public:
    DynamicLibrary();
    explicit DynamicLibrary(const char* filename);
    explicit DynamicLibrary(void* handle);
    ~DynamicLibrary();

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

    // Host library names: "lib<name>.so", versioned "lib<name>.so.<major>[.<minor>]".
    static std::string MakeFileName(std::string_view base);
    static std::string MakeVersionedFileName(std::string_view base, int major, int minor);

    bool IsOpen() const {
        return handle != nullptr;
    }
    // Called on an object that holds no library.
    bool Open(const char* filename);
    void Close();
    void* GetSymbolAddress(const char* name) const;

    template <typename T>
    bool GetSymbol(const char* name, T* ptr) const {
        *ptr = reinterpret_cast<T>(GetSymbolAddress(name));
        return *ptr != nullptr;
    }

private:
    void* handle = nullptr;
};

} // namespace Common
