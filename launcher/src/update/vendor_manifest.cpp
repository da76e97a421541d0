// The vendor files for the upscalers. No digest is built in yet: the files
// were never fetched to take one, and a download that cannot be verified is
// refused rather than installed.
#include "update/upscaler_manifest.h"

namespace tsr_launcher::update {

namespace {

constexpr const char* kStreamlineArchiveSha256 = "";
constexpr const char* kFidelityFxLoaderSha256 = "";
constexpr const char* kFidelityFxUpscalerSha256 = "";
constexpr const char* kFidelityFxLicense240Sha256 = "";
constexpr const char* kFidelityFx114Sha256 = "";
constexpr const char* kFidelityFxLicense114Sha256 = "";

}  // namespace

const SdkManifest& dlss_manifest() {
  static const SdkManifest m{
      "2.14.16",
      "NVIDIA RTX SDKs License + MIT",
      "/NVIDIA-RTX/Streamline/releases/tag/v2.14.16",
      276016170,
      {{"streamline-sdk-v2.14.16.zip", "/NVIDIA-RTX/Streamline/releases/download/v2.14.16/streamline-sdk-v2.14.16.zip",
        276016170, kStreamlineArchiveSha256}},
      {"bin/x64/sl.interposer.dll", "bin/x64/sl.common.dll", "bin/x64/sl.dlss.dll", "bin/x64/nvngx_dlss.dll",
       "bin/x64/sl.dlss_g.dll", "bin/x64/nvngx_dlssg.dll", "bin/x64/sl.reflex.dll", "bin/x64/sl.pcl.dll",
       "bin/x64/NvLowLatencyVk.dll", "bin/x64/nvngx_dlss.license.txt", "bin/x64/reflex.license.txt", "license.txt",
       "3rd-party-licenses.md"}};
  return m;
}

const SdkManifest& fsr_manifest() {
  static const std::string kit = "/GPUOpen-LibrariesAndSDKs/FidelityFX-SDK/";
  static const SdkManifest m{
      "2.4.0 / 1.1.4",
      "AMD FidelityFX SDK Binary EULA (v2.4.0) + MIT (v1.1.4)",
      "/GPUOpen-LibrariesAndSDKs/FidelityFX-SDK",
      45574197,
      {{"amd_fidelityfx_loader_vk.dll", kit + "v2.4.0/Kits/FidelityFX/signedbin/amd_fidelityfx_loader_vk.dll", 39184,
        kFidelityFxLoaderSha256},
       {"amd_fidelityfx_upscaler_vk.dll", kit + "v2.4.0/Kits/FidelityFX/signedbin/amd_fidelityfx_upscaler_vk.dll",
        36135696, kFidelityFxUpscalerSha256},
       {"license-FidelityFX-v2.4.0.md", kit + "v2.4.0/Kits/FidelityFX/docs/license.md", 65770,
        kFidelityFxLicense240Sha256},
       {"amd_fidelityfx_vk.dll", kit + "v1.1.4/PrebuiltSignedDLL/amd_fidelityfx_vk.dll", 9332432, kFidelityFx114Sha256},
       {"LICENSE-FidelityFX-v1.1.4.txt", kit + "v1.1.4/LICENSE.txt", 1115, kFidelityFxLicense114Sha256}},
      {}};
  return m;
}

}  // namespace tsr_launcher::update
