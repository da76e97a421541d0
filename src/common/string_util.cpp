#include "common/string_util.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace Common {
namespace {

constexpr char32_t replacement_char = 0xFFFD;

// Decodes one scalar value at `pos`, or nothing for a malformed sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> DecodeUtf8(std::string_view in, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(in[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t extra = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    std::size_t i = 1;
    for (; i <= extra; ++i) {
        if (pos + i >= in.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(in[pos + i]);
        if ((c & 0xC0) != 0x80) {
            break;
        }
        value = (value << 6) | (c & 0x3F);
    }
    if (i <= extra) {
        pos += i;
        return std::nullopt;
    }
    pos += extra + 1;
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return value;
}

void EncodeUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool IsScalar(char32_t c) {
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

[[noreturn]] void BadConversion() {
    throw std::range_error("bad conversion");
}

} // namespace

std::wstring Utf8ToWide(std::string_view input) {
    std::wstring out;
    out.reserve(input.size());
    std::size_t pos = 0;
    while (pos < input.size()) {
        const auto c = DecodeUtf8(input, pos).value_or(replacement_char);
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0x10000) {
                out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

std::string WideToUtf8(std::wstring_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        auto c = static_cast<char32_t>(input[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < input.size()) {
                const auto low = static_cast<char32_t>(input[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        EncodeUtf8(IsScalar(c) ? c : replacement_char, out);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        char32_t c = input[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= input.size() || input[i + 1] < 0xDC00 || input[i + 1] > 0xDFFF) {
                BadConversion();
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (input[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            BadConversion();
        }
        EncodeUtf8(c, out);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view input) {
    std::u16string out;
    out.reserve(input.size());
    std::size_t pos = 0;
    while (pos < input.size()) {
        const auto c = DecodeUtf8(input, pos);
        if (!c) {
            BadConversion();
        }
        if (*c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((*c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((*c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(*c));
        }
    }
    return out;
}

std::u32string Utf8ToUtf32(std::string_view input) {
    std::u32string out;
    out.reserve(input.size());
    std::size_t pos = 0;
    while (pos < input.size()) {
        const auto c = DecodeUtf8(input, pos);
        if (!c) {
            BadConversion();
        }
        out.push_back(*c);
    }
    return out;
}

bool SplitPath(const std::string& full_path, std::string* out_path, std::string* out_filename,
               std::string* out_extension) {
    if (full_path.empty()) {
        return false;
    }
    const auto last_separator = full_path.find_last_of("/\\:");
    const std::size_t name_start = last_separator == std::string::npos ? 0 : last_separator + 1;
    auto dot = full_path.rfind('.');
    if (dot == std::string::npos || dot < name_start) {
        dot = full_path.size();
    }
    if (out_path != nullptr) {
        *out_path = full_path.substr(0, name_start);
    }
    if (out_filename != nullptr) {
        *out_filename = full_path.substr(name_start, dot - name_start);
    }
    if (out_extension != nullptr) {
        *out_extension = full_path.substr(dot);
    }
    return true;
}

void SplitString(const std::string& str, char delimiter, std::vector<std::string>& output) {
    std::istringstream stream{str};
    output.clear();
    std::string piece;
    while (std::getline(stream, piece, delimiter)) {
        output.push_back(piece);
    }
}

std::string ToLower(std::string str) {
    std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    });
    return str;
}

std::string ToUpper(std::string str) {
    std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::toupper(c) : c);
    });
    return str;
}

std::string TabsToSpaces(int tab_size, std::string in) {
    const std::string spaces(static_cast<std::size_t>(std::max(tab_size, 0)), ' ');
    std::size_t pos = 0;
    while ((pos = in.find('\t', pos)) != std::string::npos) {
        in.replace(pos, 1, spaces);
        pos += spaces.size();
    }
    return in;
}

std::string ReplaceAll(std::string result, const std::string& src, const std::string& dest) {
    if (src == dest || src.empty()) {
        return result;
    }
    std::size_t pos = 0;
    while ((pos = result.find(src, pos)) != std::string::npos) {
        result.replace(pos, src.size(), dest);
        pos += dest.size();
    }
    return result;
}

std::string StringFromFixedBuffer(std::span<const char> buffer, std::size_t max_len) {
    const auto limit = std::min(max_len, buffer.size());
    std::size_t len = 0;
    while (len < limit && buffer[len] != '\0') {
        ++len;
    }
    return std::string(buffer.data(), len);
}

std::u16string WideStringFromFixedBuffer(std::span<const char16_t> buffer, std::size_t max_len) {
    const auto limit = std::min(max_len, buffer.size());
    std::size_t len = 0;
    while (len < limit && buffer[len] != u'\0') {
        ++len;
    }
    return std::u16string(buffer.data(), len);
}

} // namespace Common

namespace Common::FS {

std::string PathToUtf8(const std::filesystem::path& path) {
    // Paths on this host are already byte strings in UTF-8.
    return path.native();
}

} // namespace Common::FS
