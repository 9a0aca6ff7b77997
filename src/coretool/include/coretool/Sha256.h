#pragma once
// SHA-256 digests for the package manifest and for the stage fingerprints that
// decide whether a stage's inputs changed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace coretool {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string hexDigest();

 private:
  void block(const uint8_t* p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

std::string sha256Hex(std::string_view bytes);
// Reads the file in pieces; throws base::FileError naming the path.
std::string sha256File(const std::filesystem::path& file);

}  // namespace coretool
