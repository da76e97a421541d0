#pragma once
// Makes `.nup` packages for the tests: a well-formed package by default and
// one knob per defect, so each test names the single fault it plants.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vexa::services::fs::test {

class NupBuilder {
 public:
  struct Child {
    bool is_file = false;
    std::uint32_t index = 0;
    bool raw = false;  // `index` is written as the child word itself
  };
  struct Folder {
    std::string name;
    std::vector<Child> children;
    std::int64_t first_override = -1;  // a child-list position to write instead
  };
  struct File {
    std::string name;
    std::string data;
    std::uint8_t compression = 0;
    std::int64_t stored_delta = 0;       // stored size = size + delta
    std::uint64_t offset_override = 0;  // non-zero: written as the data offset
  };
  struct Content {
    std::uint32_t exefs = 0xFFFFFFFF;
    std::uint32_t romfs = 0xFFFFFFFF;
    std::uint32_t version = 0;
    std::uint8_t kind = 0;
  };

  std::vector<Folder> folders;
  std::vector<File> files;
  std::vector<Content> contents;

  // Knobs on the package as a whole.
  std::uint32_t feature_flags = 0;
  std::int64_t toc_size_override = -1;
  std::int64_t total_size_delta = 0;
  bool bad_toc_magic = false;

  std::uint32_t folder(const std::string& name) {
    folders.push_back({name, {}, -1});
    return static_cast<std::uint32_t>(folders.size() - 1);
  }
  // A file in `parent`; returns its file index.
  std::uint32_t file(std::uint32_t parent, const std::string& name, const std::string& data) {
    files.push_back({name, data, 0, 0, 0});
    const auto index = static_cast<std::uint32_t>(files.size() - 1);
    folders[parent].children.push_back({true, index, false});
    return index;
  }
  std::uint32_t sub(std::uint32_t parent, const std::string& name) {
    const std::uint32_t index = folder(name);
    folders[parent].children.push_back({false, index, false});
    return index;
  }
  void content(std::uint8_t kind, std::uint32_t version, std::uint32_t exefs, std::uint32_t romfs) {
    contents.push_back({exefs, romfs, version, kind});
  }

  std::string bytes() const {
    std::string data_region;
    std::vector<std::uint64_t> offsets;
    for (const File& f : files) {
      while (data_region.size() % 16) data_region.push_back('\0');
      offsets.push_back(128 + data_region.size());
      data_region += f.data;
    }
    const std::uint64_t g = folders.size(), h = files.size(), c = contents.size();
    std::string strings;
    auto name_ref = [&](const std::string& name) {
      const std::uint64_t v = static_cast<std::uint64_t>(strings.size()) | (static_cast<std::uint64_t>(name.size()) << 32);
      strings += name;
      return v;
    };
    std::string toc(0x30, '\0');
    for (const Content& k : contents) {
      std::string e(64, '\0');
      put32(e, 0x0C, k.exefs);
      put32(e, 0x10, k.romfs);
      put32(e, 0x14, k.version);
      e[0x18] = static_cast<char>(k.kind);
      toc += e;
    }
    std::vector<std::uint32_t> words;
    for (const Folder& f : folders) {
      std::string e(24, '\0');
      put64(e, 0, name_ref(f.name));
      put32(e, 8, f.first_override >= 0 ? static_cast<std::uint32_t>(f.first_override)
                                        : static_cast<std::uint32_t>(words.size()));
      put32(e, 12, static_cast<std::uint32_t>(f.children.size()));
      for (const Child& ch : f.children)
        words.push_back(ch.raw ? ch.index : ch.is_file ? static_cast<std::uint32_t>(g + ch.index) : ch.index);
      toc += e;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const File& f = files[i];
      std::string e(80, '\0');
      put64(e, 0, name_ref(f.name));
      put64(e, 0x08, f.data.size());
      put64(e, 0x10, f.offset_override ? f.offset_override : offsets[i]);
      put64(e, 0x18, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.data.size()) + f.stored_delta));
      e[0x40] = static_cast<char>(f.compression);
      toc += e;
    }
    for (std::uint32_t w : words) {
      std::string e(4, '\0');
      put32(e, 0, w);
      toc += e;
    }
    const std::uint64_t l = toc.size();
    toc += strings;
    std::memcpy(toc.data(), bad_toc_magic ? "TOC\x02" : "TOC\x01", 4);
    put32(toc, 4, static_cast<std::uint32_t>(c));
    put64(toc, 0x08, g);
    put64(toc, 0x10, h);
    put64(toc, 0x18, l);
    put64(toc, 0x20, strings.size());

    std::string header(128, '\0');
    std::memcpy(header.data(), "NUP\x01", 4);
    const std::uint64_t toc_offset = 128 + data_region.size();
    const std::uint64_t total = toc_offset + toc.size();
    put64(header, 0x08, toc_offset);
    put64(header, 0x10, toc_size_override >= 0 ? static_cast<std::uint64_t>(toc_size_override) : toc.size());
    put64(header, 0x40, static_cast<std::uint64_t>(static_cast<std::int64_t>(total) + total_size_delta));
    put32(header, 0x4C, feature_flags);
    return header + data_region + toc;
  }

 private:
  static void put32(std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
  static void put64(std::string& s, std::size_t at, std::uint64_t v) { std::memcpy(s.data() + at, &v, 8); }
};

}  // namespace vexa::services::fs::test
