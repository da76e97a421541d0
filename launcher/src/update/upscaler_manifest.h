// The vendor files the launcher may fetch for the upscalers: names, where
// they are on the vendors' hosts, their sizes and SHA-256 digests. The
// launcher program links the vendor table; the tests link a table of their
// own fixtures instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsr_launcher::update {

struct SdkFile {
  std::string name;  // the file name downloaded (and, for FidelityFX, installed)
  std::string path;  // below the vendor host
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits; anything else refuses the download
};

struct SdkManifest {
  std::string version;
  std::string license;
  std::string repo_path;  // the project page below the release-hosting site
  std::uint64_t total = 0;
  std::vector<SdkFile> files;
  std::vector<std::string> members;  // Streamline: the archive members taken
};

const SdkManifest& dlss_manifest();
const SdkManifest& fsr_manifest();

}  // namespace tsr_launcher::update
