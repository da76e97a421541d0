#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Common {

// Malformed input becomes U+FFFD; the wide form is the host's wchar_t string.
std::wstring Utf8ToWide(std::string_view input);
std::string WideToUtf8(std::wstring_view input);

// Strict converters: malformed input throws std::range_error("bad conversion").
std::string Utf16ToUtf8(std::u16string_view input);
std::u16string Utf8ToUtf16(std::string_view input);
std::u32string Utf8ToUtf32(std::string_view input);

// Folder part keeps its separator; the extension keeps its dot. False for an empty path.
bool SplitPath(const std::string& full_path, std::string* out_path, std::string* out_filename,
               std::string* out_extension);
void SplitString(const std::string& str, char delimiter, std::vector<std::string>& output);

std::string ToLower(std::string str);
std::string ToUpper(std::string str);
std::string TabsToSpaces(int tab_size, std::string in);
std::string ReplaceAll(std::string result, const std::string& src, const std::string& dest);

std::string StringFromFixedBuffer(std::span<const char> buffer, std::size_t max_len);
std::u16string WideStringFromFixedBuffer(std::span<const char16_t> buffer, std::size_t max_len);

} // namespace Common

namespace Common::FS {

std::string PathToUtf8(const std::filesystem::path& path);

} // namespace Common::FS
