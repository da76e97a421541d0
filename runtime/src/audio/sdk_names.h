#pragma once
// The guest SDK's Itanium-mangled names (guest ABI: `unsigned long` is
// 64-bit) that the audio replacements bind and call.

namespace vexa::audio::names {

// Synchronous hardware Opus decoders, in binding order.
inline constexpr const char* kGetWorkSize = "_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii";
inline constexpr const char* kInit = "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi";
inline constexpr const char* kFinalize = "_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kReset = "_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kSampleRate = "_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kChannelCount = "_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kDecode = "_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsmPKvm";
inline constexpr const char* kMsGetWorkSize = "_ZN2nn5codec47GetHardwareOpusMultiStreamDecoderWorkBufferSizeEiiiii";
inline constexpr const char* kMsInit = "_ZN2nn5codec40InitializeHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeEiiiiPKhPvmi";
inline constexpr const char* kMsFinalize = "_ZN2nn5codec38FinalizeHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeE";
inline constexpr const char* kMsReset = "_ZN2nn5codec35ResetHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeE";
inline constexpr const char* kMsSampleRate = "_ZN2nn5codec43GetHardwareOpusMultiStreamDecoderSampleRateEPKNS0_34HardwareOpusMultiStreamDecoderTypeE";
inline constexpr const char* kMsChannelCount = "_ZN2nn5codec45GetHardwareOpusMultiStreamDecoderChannelCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE";
inline constexpr const char* kMsTotalStreams = "_ZN2nn5codec49GetHardwareOpusMultiStreamDecoderTotalStreamCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE";
inline constexpr const char* kMsStereoStreams = "_ZN2nn5codec50GetHardwareOpusMultiStreamDecoderStereoStreamCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE";
inline constexpr const char* kMsDecode = "_ZN2nn5codec44DecodeOpusMultiStreamInterleavedWithHardwareEPNS0_34HardwareOpusMultiStreamDecoderTypeEPmPiPsmPKvm";

// The asynchronous decoder manager, in binding order.
inline constexpr const char* kMgrWorkSize = "_ZN2nn5codec43GetHardwareOpusDecoderManagerWorkBufferSizeEiiNS_8TimeSpanEii";
inline constexpr const char* kMgrInit = "_ZN2nn5codec36InitializeHardwareOpusDecoderManagerEPNS0_30HardwareOpusDecoderManagerTypeEPNS_2os15SystemEventTypeEiiNS_8TimeSpanEiiPvm";
inline constexpr const char* kMgrFinalize = "_ZN2nn5codec34FinalizeHardwareOpusDecoderManagerEPNS0_30HardwareOpusDecoderManagerTypeE";
inline constexpr const char* kMgrFreeIo = "_ZN2nn5codec46GetHardwareOpusDecoderManagerFreeIoBufferCountEPKNS0_30HardwareOpusDecoderManagerTypeE";
inline constexpr const char* kQInit = "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiNS_8TimeSpanEPNS0_30HardwareOpusDecoderManagerTypeE";
inline constexpr const char* kQFinalize = "_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kQReset = "_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kQSampleRate = "_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kQChannelCount = "_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kQEnqueue = "_ZN2nn5codec36EnqueueOpusDataToHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEPmPKvm";
inline constexpr const char* kQExecute = "_ZN2nn5codec34ExecuteHardwareOpusDecoderDecodingEPNS0_30HardwareOpusDecoderManagerTypeE";
inline constexpr const char* kQDequeue = "_ZN2nn5codec48DequeuePcmInterleavedDataFromHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEPiPsm";
inline constexpr const char* kQWaiting = "_ZN2nn5codec47GetHardwareOpusDecoderWaitingDecodeRequestCountEPKNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kQExecuting = "_ZN2nn5codec49GetHardwareOpusDecoderExecutingDecodeRequestCountEPKNS0_23HardwareOpusDecoderTypeE";
inline constexpr const char* kQCompleted = "_ZN2nn5codec49GetHardwareOpusDecoderCompletedDecodeRequestCountEPKNS0_23HardwareOpusDecoderTypeE";

// The SDK software decoders the replacements call.
inline constexpr const char* kSwWorkSize = "_ZN2nn5codec28GetOpusDecoderWorkBufferSizeEii";
inline constexpr const char* kSwInit = "_ZN2nn5codec21InitializeOpusDecoderEPNS0_15OpusDecoderTypeEiiPvm";
inline constexpr const char* kSwFinalize = "_ZN2nn5codec19FinalizeOpusDecoderEPNS0_15OpusDecoderTypeE";
inline constexpr const char* kSwReset = "_ZN2nn5codec16ResetOpusDecoderEPNS0_15OpusDecoderTypeE";
inline constexpr const char* kSwSampleRate = "_ZN2nn5codec24GetOpusDecoderSampleRateEPKNS0_15OpusDecoderTypeE";
inline constexpr const char* kSwChannelCount = "_ZN2nn5codec26GetOpusDecoderChannelCountEPKNS0_15OpusDecoderTypeE";
inline constexpr const char* kSwDecode = "_ZN2nn5codec21DecodeOpusInterleavedEPNS0_15OpusDecoderTypeEPmPiPsmPKvm";
inline constexpr const char* kSwMsWorkSize = "_ZN2nn5codec39GetOpusMultiStreamDecoderWorkBufferSizeEiiii";
inline constexpr const char* kSwMsInit = "_ZN2nn5codec32InitializeOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeEiiiiPKhPvm";
inline constexpr const char* kSwMsFinalize = "_ZN2nn5codec30FinalizeOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeE";
inline constexpr const char* kSwMsReset = "_ZN2nn5codec27ResetOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeE";
inline constexpr const char* kSwMsSampleRate = "_ZN2nn5codec35GetOpusMultiStreamDecoderSampleRateEPKNS0_26OpusMultiStreamDecoderTypeE";
inline constexpr const char* kSwMsChannelCount = "_ZN2nn5codec37GetOpusMultiStreamDecoderChannelCountEPKNS0_26OpusMultiStreamDecoderTypeE";
inline constexpr const char* kSwMsTotalStreams = "_ZN2nn5codec41GetOpusMultiStreamDecoderTotalStreamCountEPKNS0_26OpusMultiStreamDecoderTypeE";
inline constexpr const char* kSwMsStereoStreams = "_ZN2nn5codec42GetOpusMultiStreamDecoderStereoStreamCountEPKNS0_26OpusMultiStreamDecoderTypeE";
inline constexpr const char* kSwMsDecode = "_ZN2nn5codec32DecodeOpusMultiStreamInterleavedEPNS0_26OpusMultiStreamDecoderTypeEPmPiPsmPKvm";

// System events.
inline constexpr const char* kOsSignal = "_ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE";
inline constexpr const char* kOsCreate = "_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb";
inline constexpr const char* kOsDestroy = "_ZN2nn2os18DestroySystemEventEPNS0_15SystemEventTypeE";

// Output streams, in binding order.
inline constexpr const char* kDefaultDevice = "_ZN2nn5audio29GetDefaultVirtualOutputDeviceEPNS0_15AudioDeviceNameE";
inline constexpr const char* kOpenWithEvent = "_ZN2nn5audio16OpenOutputStreamEPNS0_16OutputStreamTypeEPNS_2os11SystemEventEPvmRKNS0_15AudioDeviceNameERKNS0_12StreamFormatEiiNS_4util10BitFlagSetILi32ENS0_16OutputStreamFlagEEE";
inline constexpr const char* kOpen = "_ZN2nn5audio16OpenOutputStreamEPNS0_16OutputStreamTypeEPvmRKNS0_15AudioDeviceNameERKNS0_12StreamFormatEiNS_4util10BitFlagSetILi32ENS0_16OutputStreamFlagEEE";
inline constexpr const char* kClose = "_ZN2nn5audio17CloseOutputStreamEPNS0_16OutputStreamTypeE";
inline constexpr const char* kStart = "_ZN2nn5audio17StartOutputStreamEPNS0_16OutputStreamTypeE";
inline constexpr const char* kStop = "_ZN2nn5audio16StopOutputStreamEPNS0_16OutputStreamTypeE";
inline constexpr const char* kPurge = "_ZN2nn5audio17PurgeOutputStreamEPNS0_16OutputStreamTypeE";
inline constexpr const char* kState = "_ZN2nn5audio20GetOutputStreamStateEPKNS0_16OutputStreamTypeE";
inline constexpr const char* kFreeFrames = "_ZN2nn5audio29GetOutputStreamFreeFrameCountEPKNS0_16OutputStreamTypeE";
inline constexpr const char* kWrite = "_ZN2nn5audio17WriteOutputStreamEPNS0_16OutputStreamTypeEPKvi";
inline constexpr const char* kGain = "_ZN2nn5audio19SetOutputStreamGainEPNS0_16OutputStreamTypeEfNS_8TimeSpanE";
inline constexpr const char* kStatistics = "_ZN2nn5audio25GetOutputStreamStatisticsEPNS0_16OutputStreamTypeEb";

}  // namespace vexa::audio::names
