#include "lm/Safetensors.h"

#include "base/Files.h"
#include "base/JsonProblem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

static_assert(std::endian::native == std::endian::little,
              "safetensors data is little-endian and is used in place");

namespace lm::safetensors {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A header this large is no model file; refusing it keeps a corrupt length
// from turning into a huge JSON parse.
constexpr uint64_t kMaxHeaderBytes = 100ull << 20;

[[noreturn]] void fail(const fs::path& file, const std::string& what) {
  throw SafetensorsError(file.string() + ": " + what);
}

[[noreturn]] void failTensor(const fs::path& file, const std::string& tensor, const std::string& what) {
  throw SafetensorsError(file.string() + ": tensor '" + tensor + "': " + what);
}

bool parseDtype(const std::string& text, Dtype& dtype) {
  if (text == "F32") dtype = Dtype::F32;
  else if (text == "F16") dtype = Dtype::F16;
  else if (text == "BF16") dtype = Dtype::BF16;
  else return false;
  return true;
}

float halfToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ff;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: renormalise into a normal float.
    int shift = 0;
    while (!(mantissa & 0x400)) {
      mantissa <<= 1;
      ++shift;
    }
    mantissa &= 0x3ff;
    bits = sign | (uint32_t(113 - shift) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

[[noreturn]] void failChanged(const fs::path& file) {
  fail(file, "the file changed while it was being read (something is writing or copying it); "
             "try again once it is complete");
}

// `count` bytes of the file from `offset` into `into`; a file that ends
// before them has been cut short since its size was taken.
void readExactly(const fs::path& file, int fd, std::byte* into, uint64_t offset, uint64_t count) {
  while (count > 0) {
    const size_t chunk = size_t(std::min<uint64_t>(count, 1u << 30));
    const ssize_t n = ::pread(fd, into, chunk, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(file, std::string("cannot read: ") + std::strerror(errno));
    }
    if (n == 0) failChanged(file);
    offset += uint64_t(n);
    into += n;
    count -= uint64_t(n);
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

const char* dtypeName(Dtype dtype) {
  switch (dtype) {
    case Dtype::F32: return "F32";
    case Dtype::F16: return "F16";
    case Dtype::BF16: return "BF16";
  }
  return "?";
}

std::string shapeText(std::span<const int64_t> shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

size_t dtypeSize(Dtype dtype) { return dtype == Dtype::F32 ? 4 : 2; }

int64_t TensorInfo::elementCount() const {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return count;
}

bool noTensorData(const std::string&) { return false; }

std::shared_ptr<File> File::open(const fs::path& path, const TensorFilter& read) {
  std::shared_ptr<File> file(new File());
  file->path_ = path;
  // Opened without blocking, so a FIFO where the weights belong is refused
  // below instead of waiting for a writer that never comes.
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) fail(path, std::string("cannot stat: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  const uint64_t size = uint64_t(st.st_size);
  if (size < 8) fail(path, "file is too short to be safetensors (" + std::to_string(size) + " bytes)");

  // The bytes are read into memory of our own rather than used over a
  // mapping of the file: a model folder being copied again or updated while
  // it is in use would shrink a mapped file under its readers, and every
  // later touch of the lost pages would end the program with SIGBUS. The
  // anonymous region keeps page alignment (tensors are used in place) and
  // lets dropPages give memory back.
  std::byte lengthBytes[8];
  readExactly(path, fd.fd, lengthBytes, 0, 8);
  uint64_t headerLength = 0;
  std::memcpy(&headerLength, lengthBytes, 8);
  if (headerLength > size - 8)
    fail(path, "header length " + std::to_string(headerLength) + " runs past the end of the file (" +
                   std::to_string(size) + " bytes)");
  if (headerLength > kMaxHeaderBytes) fail(path, "header length " + std::to_string(headerLength) + " is implausibly large");
  std::string headerBuffer(size_t(headerLength), '\0');
  readExactly(path, fd.fd, reinterpret_cast<std::byte*>(headerBuffer.data()), 8, headerLength);

  const char* headerText = headerBuffer.data();
  json header;
  try {
    header = base::parseJsonDocument(std::string_view(headerText, headerLength));
  } catch (const json::parse_error& e) {
    // The parser counts from 1 and names the byte after the last at the end of the text.
    const std::string where = e.byte > headerLength ? "its " + std::to_string(headerLength) + " bytes end before the JSON does"
                                                    : "it breaks at byte " + std::to_string(e.byte) + " of " +
                                                          std::to_string(headerLength);
    fail(path, "the header is not valid JSON (" + where + "): the file is damaged or cut short");
  } catch (const json::exception&) {
    fail(path, "the header is not valid JSON: the file is damaged");
  }
  if (!header.is_object()) fail(path, "the header is not a JSON object");

  const uint64_t dataSize = size - 8 - headerLength;
  struct Range {
    uint64_t begin, end;
    size_t tensor;
  };
  std::vector<Range> ranges;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    const json& entry = it.value();
    if (name == "__metadata__") {
      if (!entry.is_object()) fail(path, "__metadata__ is not an object");
      for (auto m = entry.begin(); m != entry.end(); ++m) {
        if (!m.value().is_string()) fail(path, "__metadata__ value '" + m.key() + "' is not a string");
        file->metadata_[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    if (!entry.is_object()) failTensor(path, name, "entry is not an object");
    auto dtypeIt = entry.find("dtype");
    auto shapeIt = entry.find("shape");
    auto offsetsIt = entry.find("data_offsets");
    if (dtypeIt == entry.end() || !dtypeIt->is_string()) failTensor(path, name, "missing or non-text dtype");
    if (shapeIt == entry.end() || !shapeIt->is_array()) failTensor(path, name, "missing or non-array shape");
    if (offsetsIt == entry.end() || !offsetsIt->is_array() || offsetsIt->size() != 2)
      failTensor(path, name, "data_offsets must be an array of two offsets");

    TensorInfo info;
    info.name = name;
    if (!parseDtype(dtypeIt->get<std::string>(), info.dtype))
      failTensor(path, name, "unsupported dtype '" + dtypeIt->get<std::string>() + "' (expected F32, F16 or BF16)");
    uint64_t count = 1;
    for (const json& d : *shapeIt) {
      if (!d.is_number_unsigned()) failTensor(path, name, "shape entries must be non-negative integers");
      uint64_t extent = d.get<uint64_t>();
      if (extent > uint64_t(std::numeric_limits<int64_t>::max()) ||
          (extent != 0 && count > std::numeric_limits<uint64_t>::max() / 8 / extent))
        failTensor(path, name, "shape is too large");
      count *= extent;
      info.shape.push_back(int64_t(extent));
    }
    for (const json& o : *offsetsIt)
      if (!o.is_number_unsigned()) failTensor(path, name, "data_offsets must be non-negative integers");
    const uint64_t begin = (*offsetsIt)[0].get<uint64_t>();
    const uint64_t end = (*offsetsIt)[1].get<uint64_t>();
    if (begin > end || end > dataSize)
      failTensor(path, name, "data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                                 "] lie outside the data section of " + std::to_string(dataSize) + " bytes");
    const uint64_t expected = count * dtypeSize(info.dtype);
    if (end - begin != expected)
      failTensor(path, name, "shape " + shapeText(info.shape) + " of " + dtypeName(info.dtype) + " needs " +
                                 std::to_string(expected) + " bytes but data_offsets cover " +
                                 std::to_string(end - begin));
    ranges.push_back({begin, end, file->tensors_.size()});
    file->tensors_.push_back(std::move(info));
  }

  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // The tensors must cover the data section exactly, end to end: bytes that
  // belong to no tensor are a damaged or doctored file, never a model's data.
  const Range* previous = nullptr;
  uint64_t covered = 0;
  for (const Range& r : ranges) {
    if (r.begin == r.end) continue;  // empty tensors occupy no bytes
    const std::string& name = file->tensors_[r.tensor].name;
    if (previous && r.begin < previous->end)
      failTensor(path, name, "data overlaps tensor '" + file->tensors_[previous->tensor].name + "'");
    if (r.begin > covered)
      failTensor(path, name,
                 "data begins at byte " + std::to_string(r.begin) + " of the data section, leaving " +
                     std::to_string(r.begin - covered) + " bytes " +
                     (previous ? "after tensor '" + file->tensors_[previous->tensor].name + "'" : std::string("before it")) +
                     " that belong to no tensor");
    covered = r.end;
    previous = &r;
  }
  if (covered < dataSize)
    fail(path, "the data section holds " + std::to_string(dataSize - covered) + " bytes after " +
                   (previous ? "the last tensor ('" + file->tensors_[previous->tensor].name + "')" : std::string("its header")) +
                   " that belong to no tensor");
  // The table holds; now the data asked for, and the file must still be the
  // one whose size and header were read. Tensors not asked for are never
  // read, nor is memory taken for the data after the last one read.
  uint64_t readEnd = 0;
  for (const Range& r : ranges)
    if (!read || read(file->tensors_[r.tensor].name)) readEnd = std::max(readEnd, r.end);
  if (readEnd > 0) {
    const uint64_t mappingSize = 8 + headerLength + readEnd;
    void* mapping =
        ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
      fail(path, "there is not enough memory to read its " + std::to_string(mappingSize) + " bytes");
    file->mapping_ = mapping;
    file->mappingSize_ = mappingSize;
    // Large pages where the system offers them: reading a model's hundreds of
    // megabytes then costs a fault per 2 MiB rather than per 4 KiB, close to
    // half the load time of the 135M shape.
    ::madvise(mapping, mappingSize, MADV_HUGEPAGE);
    std::byte* data = static_cast<std::byte*>(mapping) + 8 + headerLength;
    // Neighbouring tensors are read in one run.
    uint64_t runBegin = 0, runEnd = 0;
    for (const Range& r : ranges) {
      TensorInfo& info = file->tensors_[r.tensor];
      if (read && !read(info.name)) continue;
      info.bytes = std::span<const std::byte>(data + r.begin, size_t(r.end - r.begin));
      if (r.begin != runEnd) {
        readExactly(path, fd.fd, data + runBegin, 8 + headerLength + runBegin, runEnd - runBegin);
        runBegin = r.begin;
      }
      runEnd = r.end;
    }
    readExactly(path, fd.fd, data + runBegin, 8 + headerLength + runBegin, runEnd - runBegin);
  }
  struct stat after {};
  if (::fstat(fd.fd, &after) != 0) fail(path, std::string("cannot stat: ") + std::strerror(errno));
  if (after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || after.st_ctim.tv_sec != st.st_ctim.tv_sec ||
      after.st_ctim.tv_nsec != st.st_ctim.tv_nsec)
    failChanged(path);
  std::vector<TensorInfo> ordered;
  ordered.reserve(ranges.size());
  for (const Range& r : ranges) ordered.push_back(std::move(file->tensors_[r.tensor]));
  file->tensors_ = std::move(ordered);
  for (size_t i = 0; i < file->tensors_.size(); ++i) file->index_[file->tensors_[i].name] = i;
  return file;
}

File::~File() {
  if (mapping_) ::munmap(mapping_, mappingSize_);
}

const TensorInfo* File::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tensors_[it->second];
}

std::byte* File::mutableData(const TensorInfo& tensor) const {
  // The mapping is MAP_PRIVATE and writable; the span only hides that.
  return const_cast<std::byte*>(tensor.bytes.data());
}

void File::dropPages(const TensorInfo& tensor) const {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(tensor.bytes.data()) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(tensor.bytes.data()) + tensor.bytes.size()) / page * page;
  // Only pages lying wholly inside the tensor: a neighbour may be in use in place.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

WeightSet WeightSet::openFolder(const fs::path& folder, const TensorFilter& read) {
  WeightSet set;
  set.folder_ = folder;
  const fs::path index = folder / "model.safetensors.index.json";
  const fs::path single = folder / "model.safetensors";
  std::error_code ec;
  if (fs::exists(index, ec)) {
    json parsed;
    std::string text;
    try {
      text = base::readFile(index);
      parsed = base::parseJsonDocument(text);
    } catch (const json::exception& e) {
      fail(index, base::notValidJson(e, text));
    } catch (const base::FileError& e) {
      throw SafetensorsError(e.what());
    }
    auto map = parsed.find("weight_map");
    if (!parsed.is_object() || map == parsed.end() || !map->is_object()) fail(index, "missing weight_map object");
    std::map<std::string, size_t> shardIndex;
    std::vector<std::pair<std::string, std::string>> listed;
    for (auto it = map->begin(); it != map->end(); ++it) {
      if (!it.value().is_string()) fail(index, "weight_map entry '" + it.key() + "' is not a file name");
      const std::string shard = it.value().get<std::string>();
      const fs::path shardPath(shard);
      // Shards live beside the index; a name reaching elsewhere is refused.
      if (shard.empty() || shardPath.is_absolute() || shardPath.has_parent_path())
        fail(index, "weight_map entry '" + it.key() + "' names a file outside the folder: " + shard);
      if (!shardIndex.count(shard)) {
        shardIndex[shard] = set.files_.size();
        set.files_.push_back(File::open(folder / shardPath, read));
      }
      listed.emplace_back(it.key(), shard);
    }
    for (const auto& [name, shard] : listed) {
      const auto& file = set.files_[shardIndex[shard]];
      if (!file->find(name)) fail(index, "tensor '" + name + "' is listed in " + shard + " but that file does not hold it");
      set.owner_[name] = shardIndex[shard];
    }
  } else if (fs::exists(single, ec)) {
    set.files_.push_back(File::open(single, read));
    for (const auto& t : set.files_[0]->tensors()) set.owner_[t.name] = 0;
  } else {
    throw SafetensorsError(folder.string() + ": no model.safetensors or model.safetensors.index.json");
  }
  return set;
}

const TensorInfo* WeightSet::find(const std::string& name) const {
  auto it = owner_.find(name);
  return it == owner_.end() ? nullptr : files_[it->second]->find(name);
}

const std::shared_ptr<File>& WeightSet::fileOf(const std::string& name) const {
  auto it = owner_.find(name);
  if (it == owner_.end()) throw SafetensorsError(folder_.string() + ": no tensor '" + name + "'");
  return files_[it->second];
}

std::vector<std::string> WeightSet::names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : owner_) names.push_back(name);
  return names;
}

void toFloat32(const TensorInfo& tensor, std::span<float> out) {
  const size_t count = size_t(tensor.elementCount());
  if (out.size() != count)
    throw SafetensorsError("tensor '" + tensor.name + "': " + std::to_string(count) + " values do not fit " +
                           std::to_string(out.size()));
  const std::byte* src = tensor.bytes.data();
  switch (tensor.dtype) {
    case Dtype::F32:
      std::memcpy(out.data(), src, count * 4);
      break;
    case Dtype::F16:
      for (size_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        out[i] = halfToFloat(h);
      }
      break;
    case Dtype::BF16:
      for (size_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        out[i] = std::bit_cast<float>(uint32_t(h) << 16);
      }
      break;
  }
}

std::vector<float> toFloat32(const TensorInfo& tensor) {
  std::vector<float> out(size_t(tensor.elementCount()));
  toFloat32(tensor, out);
  return out;
}

uint16_t floatToBfloat16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  // A NaN keeps its sign and stays a (quiet) NaN; rounding could carry it
  // into infinity.
  if ((bits & 0x7fffffffu) > 0x7f800000u) return uint16_t((bits >> 16) | 0x0040u);
  // Round to nearest, ties to even: the usual conversion of checkpoints.
  return uint16_t((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

void writeF32(const fs::path& path, const std::vector<F32Tensor>& tensors) { write(path, tensors, Dtype::F32); }

void write(const fs::path& path, const std::vector<F32Tensor>& tensors, Dtype storedAs) {
  if (storedAs == Dtype::F16) fail(path, "writing F16 tensors is not supported");
  const size_t elementBytes = dtypeSize(storedAs);
  std::vector<const F32Tensor*> sorted;
  for (const auto& t : tensors) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  json header = json::object();
  header["__metadata__"] = json::object();
  uint64_t offset = 0;
  std::set<std::string> seen;
  for (const F32Tensor* t : sorted) {
    if (t->name == "__metadata__" || !seen.insert(t->name).second)
      fail(path, "tensor name '" + t->name + "' is reserved or repeated");
    uint64_t count = 1;
    for (int64_t d : t->shape) {
      if (d < 0) failTensor(path, t->name, "negative extent in shape " + shapeText(t->shape));
      count *= uint64_t(d);
    }
    if (count != t->values.size())
      failTensor(path, t->name, "shape " + shapeText(t->shape) + " does not match " +
                                    std::to_string(t->values.size()) + " values");
    header[t->name] = {{"dtype", dtypeName(storedAs)},
                       {"shape", t->shape},
                       {"data_offsets", {offset, offset + count * elementBytes}}};
    offset += count * elementBytes;
  }
  std::string headerText = header.dump();
  // Pad with spaces so the data starts 8-byte aligned and can be used in place.
  headerText.append((8 - headerText.size() % 8) % 8, ' ');
  const uint64_t headerLength = headerText.size();

  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail(path, "cannot create: " + base::writeErrorText(errno, path.parent_path()));
  // Only a regular file is removed after a failure, never a device written to.
  struct stat st {};
  const bool regular = ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  bool ok = std::fwrite(&headerLength, 8, 1, f) == 1 &&
            std::fwrite(headerText.data(), 1, headerText.size(), f) == headerText.size();
  for (const F32Tensor* t : sorted) {
    if (!ok) break;
    if (t->values.empty()) continue;
    if (storedAs == Dtype::F32) {
      ok = std::fwrite(t->values.data(), 4, t->values.size(), f) == t->values.size();
      continue;
    }
    std::vector<uint16_t> halves(t->values.size());
    std::transform(t->values.begin(), t->values.end(), halves.begin(), floatToBfloat16);
    ok = std::fwrite(halves.data(), 2, halves.size(), f) == halves.size();
  }
  int savedErrno = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    std::error_code ec;
    if (regular) fs::remove(path, ec);
    fail(path, "cannot write: " + base::writeErrorText(savedErrno, path.parent_path()));
  }
}

}  // namespace lm::safetensors
