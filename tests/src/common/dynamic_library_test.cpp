#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include "common/dynamic_library.h"

namespace {

// Whether a library of that soname is mapped into the process right now.
bool IsLoaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
        return true;
    }
    return false;
}

TEST(DynamicLibrary, FileNames) {
    using Common::DynamicLibrary;
    EXPECT_EQ(DynamicLibrary::MakeFileName("vulkan"), "libvulkan.so");
    EXPECT_EQ(DynamicLibrary::MakeVersionedFileName("vulkan", 1, -1), "libvulkan.so.1");
    EXPECT_EQ(DynamicLibrary::MakeVersionedFileName("vulkan", 1, 3), "libvulkan.so.1.3");
    EXPECT_EQ(DynamicLibrary::MakeVersionedFileName("vulkan", -1, 5), "libvulkan.so");
}

TEST(DynamicLibrary, MissingLibraryThenVulkanLoader) {
    Common::DynamicLibrary library;
    EXPECT_FALSE(library.Open("libkestrin_no_such_library.so.7"));
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(library.GetSymbolAddress("vkGetInstanceProcAddr"), nullptr);

    const auto name = Common::DynamicLibrary::MakeVersionedFileName("vulkan", 1, -1);
    ASSERT_TRUE(library.Open(name.c_str()));
    EXPECT_NE(library.GetSymbolAddress("vkGetInstanceProcAddr"), nullptr);
    EXPECT_EQ(library.GetSymbolAddress("vkNoSuchEntryPoint"), nullptr);
}

TEST(DynamicLibrary, MoveAssignmentUnloadsTheOldLibrary) {
    ASSERT_FALSE(IsLoaded("libvulkan.so.1"));
    Common::DynamicLibrary target{"libvulkan.so.1"};
    ASSERT_TRUE(target.IsOpen());
    EXPECT_TRUE(IsLoaded("libvulkan.so.1"));

    Common::DynamicLibrary source{"libzstd.so.1"};
    ASSERT_TRUE(source.IsOpen());
    target = std::move(source);
    EXPECT_FALSE(source.IsOpen());
    EXPECT_TRUE(target.IsOpen());
    EXPECT_FALSE(IsLoaded("libvulkan.so.1"));
    EXPECT_NE(target.GetSymbolAddress("ZSTD_versionNumber"), nullptr);

    Common::DynamicLibrary moved{std::move(target)};
    EXPECT_FALSE(target.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
}

} // namespace
