// Flag values of ISO-BMFF fragment boxes, shared by the writer and reader.
#pragma once

#include <cstdint>

namespace korvanta::media {

// tfhd flags.
inline constexpr std::uint32_t kTfhdBaseDataOffset = 0x000001;
inline constexpr std::uint32_t kTfhdSampleDescriptionIndex = 0x000002;
inline constexpr std::uint32_t kTfhdDefaultSampleDuration = 0x000008;
inline constexpr std::uint32_t kTfhdDefaultSampleSize = 0x000010;
inline constexpr std::uint32_t kTfhdDefaultSampleFlags = 0x000020;
inline constexpr std::uint32_t kTfhdDurationIsEmpty = 0x010000;
inline constexpr std::uint32_t kTfhdDefaultBaseIsMoof = 0x020000;

// trun flags.
inline constexpr std::uint32_t kTrunDataOffset = 0x000001;
inline constexpr std::uint32_t kTrunFirstSampleFlags = 0x000004;
inline constexpr std::uint32_t kTrunSampleDuration = 0x000100;
inline constexpr std::uint32_t kTrunSampleSize = 0x000200;
inline constexpr std::uint32_t kTrunSampleFlags = 0x000400;
inline constexpr std::uint32_t kTrunCompositionOffset = 0x000800;

// Sample flags: sample_is_non_sync_sample.
inline constexpr std::uint32_t kSampleNonSync = 0x00010000;

}  // namespace korvanta::media
