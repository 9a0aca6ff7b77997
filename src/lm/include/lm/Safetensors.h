#pragma once
// The safetensors format: an 8-byte little-endian header length, a JSON table
// of tensors (dtype, shape, byte range), then the raw little-endian data.
// Reading copies the file (or the tensors asked for) into memory of its own and
// checks the whole table up front, so a tensor handed out always lies inside the file, and a file that
// changes while it is read is refused rather than used half old, half new.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lm::safetensors {

// Any unreadable, truncated or inconsistent file; the message names the file
// and, where one is involved, the tensor.
struct SafetensorsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Dtype { F32, F16, BF16 };

const char* dtypeName(Dtype dtype);
// "[2, 3]", for messages.
std::string shapeText(std::span<const int64_t> shape);
size_t dtypeSize(Dtype dtype);

struct TensorInfo {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<int64_t> shape;
  std::span<const std::byte> bytes;  // inside the memory of the file that holds it

  int64_t elementCount() const;
};

// One file read whole into private, writable, page-aligned memory, so tensors
// built directly over it may be changed in memory without touching the file,
// and nothing done to the file afterwards (cut short, rewritten) reaches them.
// Which tensors' data a read brings into memory; every one when empty. The
// table is checked whole either way; a tensor left out keeps empty bytes.
using TensorFilter = std::function<bool(const std::string& name)>;
// Reads no data at all: the table alone.
bool noTensorData(const std::string& name);

class File {
 public:
  static std::shared_ptr<File> open(const std::filesystem::path& path, const TensorFilter& read = {});
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // In the order of their offsets in the file.
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  const TensorInfo* find(const std::string& name) const;
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // The tensor's bytes in memory, writable; valid while the File lives.
  std::byte* mutableData(const TensorInfo& tensor) const;
  // Gives the tensor's whole pages back to the system once it has been
  // copied elsewhere; its bytes read as zeros afterwards.
  void dropPages(const TensorInfo& tensor) const;

 private:
  File() = default;
  std::filesystem::path path_;
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  std::vector<TensorInfo> tensors_;
  std::map<std::string, size_t> index_;
  std::map<std::string, std::string> metadata_;
};

// The weights of a model folder: model.safetensors, or the shards listed by
// model.safetensors.index.json.
class WeightSet {
 public:
  static WeightSet openFolder(const std::filesystem::path& folder, const TensorFilter& read = {});
  const TensorInfo* find(const std::string& name) const;
  // The file holding `name` (for messages and for zero-copy views).
  const std::shared_ptr<File>& fileOf(const std::string& name) const;
  std::vector<std::string> names() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::vector<std::shared_ptr<File>> files_;
  std::map<std::string, size_t> owner_;  // tensor name -> index in files_
};

// Converts any supported dtype to 32-bit floats.
std::vector<float> toFloat32(const TensorInfo& tensor);
void toFloat32(const TensorInfo& tensor, std::span<float> out);

struct F32Tensor {
  std::string name;
  std::vector<int64_t> shape;
  std::span<const float> values;
};

// Writes 32-bit float tensors with an empty metadata object. A failed write
// removes the partial file and throws naming it.
void writeF32(const std::filesystem::path& path, const std::vector<F32Tensor>& tensors);
// The same, each value stored as `storedAs`: F32, or BF16 rounded to nearest
// even (F16 is refused).
void write(const std::filesystem::path& path, const std::vector<F32Tensor>& tensors, Dtype storedAs);
// Round to nearest even; NaN stays NaN.
uint16_t floatToBfloat16(float value);

}  // namespace lm::safetensors
