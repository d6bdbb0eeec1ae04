// The fixed values of QRVN-V1 that client and server must share: the labels of the key
// schedule, the record sizes and the error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qrvn {

// Labels of the key schedule (ASCII; their lengths are part of the protocol).
inline constexpr std::string_view kUUIDLabel = "qrvn-v1-uuid";                // 12
inline constexpr std::string_view kTranscriptLabel = "qrvn-t1";               // 7
inline constexpr std::string_view kK1Label = "qrvn-v1-k1";                    // 10
inline constexpr std::string_view kProofLabel = "qrvn-v1-proof";              // 13
inline constexpr std::string_view kClientMaskLabel = "qrvn-v1-c-mask";        // 14
inline constexpr std::string_view kServerMaskLabel = "qrvn-v1-s-mask";        // 14
inline constexpr std::string_view kSessionLabel = "qrvn-v1-session";          // 15
static_assert(kUUIDLabel.size() == 12 && kTranscriptLabel.size() == 7 && kK1Label.size() == 10 &&
              kProofLabel.size() == 13 && kClientMaskLabel.size() == 14 &&
              kServerMaskLabel.size() == 14 && kSessionLabel.size() == 15);

// The disguise.
inline constexpr int32_t kDefaultProtocol = 769;
inline constexpr int32_t kNextStateLogin = 2;
inline constexpr int32_t kMaxRequestLength = 4096;
inline constexpr int32_t kPacketEncryptionRequest = 1;

// The authentication blob and its parts.
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kDeviceIDSize = 16;
inline constexpr size_t kProofSize = 16;
inline constexpr size_t kBlobSize = 256;
inline constexpr size_t kSealedProofSize = 2 + kDeviceIDSize + kProofSize + 16;  // 50
inline constexpr size_t kSessionKeysSize = 64;

// Records.
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealedHeaderSize = 2 + kTagSize;  // 18
inline constexpr size_t kMaxRecordPayload = 16384;
inline constexpr size_t kMaxRecordPadding = 16384;
inline constexpr size_t kMinBodyLength = 3;
inline constexpr size_t kMaxBodyLength = 3 + kMaxRecordPayload + kMaxRecordPadding;  // 32771
inline constexpr size_t kHandshakeReaderSize = 32768;

enum RecordType : uint8_t {
  kRecordData = 0,
  kRecordCover = 1,
  kRecordHello = 2,
  kRecordClose = 3,
};

}  // namespace qrvn
