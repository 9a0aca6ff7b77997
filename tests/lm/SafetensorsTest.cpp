/*
 * Checks reading and writing of safetensors files by round trips, by hand-built bytes and by
 * hostile surroundings such as a FIFO, a full device or a file that shrinks in use. Valid files
 * mostly come from the writer and are read back through File or WeightSet, while malformed ones
 * are put together from a header text and data bytes, so that a single property can be wrong.
 * Failures must arrive as SafetensorsError, and many tests also check the message, because it has
 * to name the file and, where one is to blame, the tensor. Each test keeps its files in the
 * temporary folder dir_.
 */
#include "lm/Safetensors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../support/FifoWatch.h"
#include "LmTestSupport.h"

namespace st = lm::safetensors;
namespace fs = std::filesystem;

namespace {

class SafetensorsTest : public lmtest::TempFolderTest {
 protected:
  // A file from a header text and a data section, with a given header length field.
  fs::path raw(const std::string& name, const std::string& header, const std::string& data,
               std::optional<uint64_t> lengthField = std::nullopt) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    // Without lengthField the true header size is written; a given value lets the length prefix
    // disagree with the header that follows.
    const uint64_t length = lengthField.value_or(header.size());
    // The format stores this length as 8 little-endian bytes, which is the host's own order on
    // little-endian machines.
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << header << data;
    return path;
  }
};

// Packs 16-bit patterns in host byte order, two bytes each, so a test can state exact encodings
// instead of relying on a conversion it is meant to check.
std::string bytesOf(std::initializer_list<uint16_t> halves) {
  std::string s(halves.size() * 2, '\0');
  size_t i = 0;
  for (uint16_t h : halves) std::memcpy(&s[2 * i++], &h, 2);
  return s;
}

TEST_F(SafetensorsTest, WrittenTensorsReadBackWithEmptyMetadataAndAlignedData) {
  const std::vector<float> a = {1.5f, -2.0f, 3.25f, 0.0f, 1e-20f, 7.0f};
  const std::vector<float> b = {42.0f};
  const fs::path path = dir_ / "w.safetensors";
  // The names are out of alphabetical order and one tensor has no elements, so lookup by name and
  // a zero-length data range are both covered.
  st::writeF32(path, {{"layer.b", {1}, b}, {"layer.a", {2, 3}, a}, {"empty", {0, 4}, {}}});

  const auto file = st::File::open(path);
  EXPECT_TRUE(file->metadata().empty());
  ASSERT_EQ(file->tensors().size(), 3u);
  const st::TensorInfo* ta = file->find("layer.a");
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(ta->dtype, st::Dtype::F32);
  EXPECT_EQ(ta->shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(st::toFloat32(*ta), a);
  EXPECT_EQ(st::toFloat32(*file->find("layer.b")), b);
  EXPECT_EQ(file->find("empty")->elementCount(), 0);
  EXPECT_EQ(file->find("missing"), nullptr);
  // This is the address in memory rather than the offset in the file; aligned bytes can be read as
  // floats directly.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ta->bytes.data()) % 8, 0u);

  // The header is plain JSON with an explicit empty metadata object.
  std::ifstream in(path, std::ios::binary);
  // Reads the header without st::File, so a mistake shared by writer and reader would still show.
  uint64_t length = 0;
  in.read(reinterpret_cast<char*>(&length), 8);
  std::string header(length, '\0');
  in.read(header.data(), std::streamsize(length));
  const auto json = nlohmann::json::parse(header);
  EXPECT_EQ(json["__metadata__"], nlohmann::json::object());
  EXPECT_EQ(json["layer.a"]["dtype"], "F32");
}

TEST_F(SafetensorsTest, HalfAndBfloatConvertToFloat) {
  // F16: 1, -2, 0.5, smallest subnormal, infinity; BF16: 1, -3.5
  const std::string f16 = bytesOf({0x3c00, 0xc000, 0x3800, 0x0001, 0x7c00});
  const std::string bf16 = bytesOf({0x3f80, 0xc060});
  const std::string header =
      R"({"h":{"dtype":"F16","shape":[5],"data_offsets":[0,10]},"b":{"dtype":"BF16","shape":[2],"data_offsets":[10,14]},"__metadata__":{"format":"pt"}})";
  // h takes bytes 0 to 10 for its five halves, and b follows at 10, matching the offsets in the
  // header.
  const auto file = st::File::open(raw("m.safetensors", header, f16 + bf16));
  const auto h = st::toFloat32(*file->find("h"));
  EXPECT_EQ(h[0], 1.0f);
  EXPECT_EQ(h[1], -2.0f);
  EXPECT_EQ(h[2], 0.5f);
  // The pattern 0x0001 is 2^-24. Its exponent field is zero, so it has no implied leading one and
  // must be scaled differently from the normal values above.
  EXPECT_FLOAT_EQ(h[3], 5.9604645e-8f);
  EXPECT_TRUE(std::isinf(h[4]));
  EXPECT_EQ(st::toFloat32(*file->find("b")), (std::vector<float>{1.0f, -3.5f}));
  EXPECT_EQ(file->metadata().at("format"), "pt");
}

TEST_F(SafetensorsTest, FloatsStoredAsBfloatRoundToNearestEven) {
  struct Case {
    float value;
    uint16_t bits;
  };
  // BF16 keeps the upper 16 bits of a float, and a lower half of 0x8000 is a tie. 0x3f80 is even
  // and stays, while 0x3f81 is odd and moves up to 0x3f82. For the largest float the carry runs
  // through the mantissa into the exponent and gives infinity, 0x7f80.
  const Case cases[] = {
      {1.0f, 0x3f80},
      {-3.5f, 0xc060},
      {std::bit_cast<float>(0x3f808000u), 0x3f80},  // a tie rounds to the even neighbour
      {std::bit_cast<float>(0x3f818000u), 0x3f82},
      {std::bit_cast<float>(0x3f808001u), 0x3f81},  // just above the tie rounds up
      {std::bit_cast<float>(0x7f7fffffu), 0x7f80},  // largest float rounds to infinity
      {std::numeric_limits<float>::infinity(), 0x7f80},
      {0.0f, 0x0000},
  };
  for (const Case& c : cases) EXPECT_EQ(st::floatToBfloat16(c.value), c.bits) << c.value;
  // The only mantissa bit set here is the lowest, so plain truncation would leave 0x7f80, which is
  // infinity.
  const uint16_t nan = st::floatToBfloat16(std::bit_cast<float>(0x7f800001u));  // rounding must not make it infinite
  // Shifting the bits back into the upper half widens them to a float; whichever NaN pattern was
  // chosen passes.
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(uint32_t(nan) << 16)));

  const std::vector<float> values = {1.0f, -3.5f, 0.1f};
  st::write(dir_ / "b.safetensors", {{"w", {3}, values}}, st::Dtype::BF16);
  const auto file = st::File::open(dir_ / "b.safetensors");
  EXPECT_EQ(file->find("w")->dtype, st::Dtype::BF16);
  EXPECT_EQ(file->find("w")->bytes.size(), 6u);
  // 0.1f is 0x3dcccccd. Its lower half 0xcccd is above the tie, so it reads back as 0x3dcd0000.
  EXPECT_EQ(st::toFloat32(*file->find("w")), (std::vector<float>{1.0f, -3.5f, std::bit_cast<float>(0x3dcd0000u)}));
  // F16 can be read, as shown above, but is refused as an output type.
  EXPECT_THROW(st::write(dir_ / "h.safetensors", {{"w", {3}, values}}, st::Dtype::F16), st::SafetensorsError);
}

TEST_F(SafetensorsTest, BadFilesFailNamingFileAndTensor) {
  const std::string eight(8, '\0');
  // An empty lengthField means the prefix tells the truth. The label only identifies a case in the
  // test's output.
  struct Case {
    const char* label;
    std::string header, data;
    std::optional<uint64_t> lengthField;
    const char* expected;  // part of the message
  };
  // Each case breaks one rule. The reversed offsets go with a shape of zero elements, so the order
  // is wrong but not the size. The huge shape multiplies 2^32 by 2^32, which wraps to 0 in 64
  // bits, so the overflow has to be caught before the byte count is compared.
  const std::vector<Case> cases = {
      {"header length past end", "{}", "", 4096, "runs past the end"},
      {"cut-off header", R"({"a":{"dtype":"F32",)", "", {}, "the header is not valid JSON (its 20 bytes end before the JSON does): the file is damaged or cut short"},
      {"broken header", "{\"a\":}      ", "", {}, "the header is not valid JSON (it breaks at byte 6 of 12)"},
      {"not an object", "[1,2]", "", {}, "not a JSON object"},
      {"unknown dtype", R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", eight, {}, "tensor 'a': unsupported dtype 'Q4'"},
      {"shape vs bytes", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight, {}, "tensor 'a': shape [3] of F32 needs 12 bytes"},
      {"offset past data", R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight, {}, "tensor 'a': data_offsets [0, 16] lie outside"},
      {"reversed offsets", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight, {}, "tensor 'a': data_offsets [8, 0]"},
      {"overlap", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", eight, {}, "tensor 'b': data overlaps tensor 'a'"},
      {"negative shape", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", "", {}, "tensor 'a': shape entries"},
      {"missing offsets", R"({"a":{"dtype":"F32","shape":[1]}})", "", {}, "tensor 'a': data_offsets must be"},
      {"huge shape", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", eight, {}, "tensor 'a': shape is too large"},
      // Bytes that belong to no tensor, after, between or before the tensors.
      {"bytes after the last tensor", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", eight, {},
       "the data section holds 4 bytes after the last tensor ('a') that belong to no tensor"},
      {"data and no tensor", R"({"__metadata__":{}})", eight, {}, "the data section holds 8 bytes after its header"},
      {"gap between tensors", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
       eight + "abcd", {}, "tensor 'b': data begins at byte 8 of the data section, leaving 4 bytes after tensor 'a'"},
      {"gap before the first tensor", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", eight, {},
       "tensor 'a': data begins at byte 4 of the data section, leaving 4 bytes before it"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path path = raw("bad" + std::to_string(i) + ".safetensors", c.header, c.data, c.lengthField);
    try {
      st::File::open(path);
      ADD_FAILURE() << c.label << ": opened";
    } catch (const st::SafetensorsError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(path.string()), std::string::npos) << c.label << ": " << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.label << ": " << message;
      // The reader must use its own words: neither the JSON library's exception name nor its
      // "parse error" text may leak into the message.
      EXPECT_EQ(message.find("json.exception"), std::string::npos) << c.label << ": " << message;
      EXPECT_EQ(message.find("parse error"), std::string::npos) << c.label << ": " << message;
    }
  }

  const fs::path shortFile = dir_ / "short.safetensors";
  // Three bytes cannot even hold the 8-byte length prefix.
  std::ofstream(shortFile) << "abc";
  EXPECT_THROW(st::File::open(shortFile), st::SafetensorsError);
  EXPECT_THROW(st::File::open(dir_ / "absent.safetensors"), st::SafetensorsError);
}

// A FIFO where the weights belong is refused at once, as every other file
// kind is: nothing will ever write the model into it.
TEST_F(SafetensorsTest, AFifoIsRefusedAtOnce) {
  const fs::path fifo = dir_ / "model.safetensors";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The first pass opens the file directly, the second reaches it through the folder; both must
  // refuse it with the same message.
  for (int pass = 0; pass < 2; ++pass) {
    // Opening a FIFO for reading normally blocks until a writer appears, so the watch has to be in
    // place before the reader starts.
    testsupport::FifoWatch watch(fifo, std::chrono::seconds(5));
    // Stays empty if nothing is thrown, and the comparison below then fails.
    std::string message;
    try {
      if (pass == 0) st::File::open(fifo);
      else st::WeightSet::openFolder(dir_);
    } catch (const st::SafetensorsError& e) {
      message = e.what();
    }
    EXPECT_FALSE(watch.finish()) << "pass " << pass << ": the reader waited on the FIFO for a writer";
    EXPECT_EQ(message, fifo.string() + ": not a regular file") << "pass " << pass;
  }
}

// /dev/full answers every write as a full disk does: the failure says so, and
// the writer removes only a regular file it failed to finish, never a device.
TEST_F(SafetensorsTest, AFullDiskIsNamedAndADeviceIsNotRemoved) {
  // The device exists on Linux but not on every platform.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::vector<float> values(4096, 1.0f);
  try {
    st::writeF32("/dev/full", {{"w", {4096}, values}});
    ADD_FAILURE() << "wrote to /dev/full";
  } catch (const st::SafetensorsError& e) {
    EXPECT_EQ(std::string(e.what()), "/dev/full: cannot write: no space left on the device");
  }
  // Matters when the tests run with rights to delete in /dev, where a careless cleanup would
  // succeed.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(SafetensorsTest, ShardedFolderFollowsTheIndex) {
  const std::vector<float> one = {1, 2}, two = {3, 4, 5};
  st::writeF32(dir_ / "model-00001-of-00002.safetensors", {{"a.weight", {2}, one}});
  st::writeF32(dir_ / "model-00002-of-00002.safetensors", {{"b.weight", {3}, two}});
  // Replaces only the index; the two shard files stay the same, so each refusal below comes from
  // the mapping.
  auto writeIndex = [&](const nlohmann::json& map) {
    std::ofstream(dir_ / "model.safetensors.index.json") << nlohmann::json{{"metadata", {}}, {"weight_map", map}}.dump();
  };
  writeIndex({{"a.weight", "model-00001-of-00002.safetensors"}, {"b.weight", "model-00002-of-00002.safetensors"}});
  const auto set = st::WeightSet::openFolder(dir_);
  EXPECT_EQ(set.names(), (std::vector<std::string>{"a.weight", "b.weight"}));
  EXPECT_EQ(st::toFloat32(*set.find("b.weight")), two);
  EXPECT_EQ(set.fileOf("a.weight")->path(), dir_ / "model-00001-of-00002.safetensors");

  // The named shard exists but holds only b.weight, so the index promises a tensor that its file
  // lacks.
  writeIndex({{"a.weight", "model-00002-of-00002.safetensors"}});
  EXPECT_THROW(st::WeightSet::openFolder(dir_), st::SafetensorsError);
  // This shard name leads out of the model folder.
  writeIndex({{"a.weight", "../elsewhere.safetensors"}});
  EXPECT_THROW(st::WeightSet::openFolder(dir_), st::SafetensorsError);

  // Without an index the folder must hold a model.safetensors; the shards still lying there do not
  // stand in for it.
  fs::remove(dir_ / "model.safetensors.index.json");
  try {
    st::WeightSet::openFolder(dir_);
    ADD_FAILURE() << "a folder without model.safetensors opened";
  } catch (const st::SafetensorsError& e) {
    EXPECT_NE(std::string(e.what()).find("no model.safetensors"), std::string::npos);
  }
}

// A model folder copied again or updated while a program uses it: the file
// shrinks under the reader. Tensors already read stay whole, and a read that
// meets the change refuses the file by name; neither may end the process.
TEST_F(SafetensorsTest, AFileThatShrinksWhileInUseNeverEndsTheReader) {
  // 262144 floats make 1 MiB, split evenly between a and b, so a cut at half the file removes far
  // more than a few pages.
  std::vector<float> values(1 << 18);
  // The pattern repeats every 977 values, which does not line up with pages of 1024 floats, so a
  // page read from the wrong place would show. The values are whole numbers from -400 to 576 and
  // compare exactly.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 977) - 400.0f;
  const fs::path path = dir_ / "model.safetensors";
  st::writeF32(path, {{"a", {int64_t(values.size() / 2)}, std::span(values).first(values.size() / 2)},
                      {"b", {int64_t(values.size() / 2)}, std::span(values).last(values.size() / 2)}});
  std::string whole;
  {
    std::ifstream in(path, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::vector<float> a(values.begin(), values.begin() + values.size() / 2);
  const std::vector<float> b(values.begin() + values.size() / 2, values.end());

  // Cut to one page after opening: every tensor still reads as written.
  {
    const auto file = st::File::open(path);
    // Nearly all tensor data is gone from the file after this. A reader that merely mapped it
    // would be killed by SIGBUS on touching a page past the new end, so the reads below need data
    // that no longer depends on the file's length.
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    EXPECT_EQ(st::toFloat32(*file->find("a")), a);
    EXPECT_EQ(st::toFloat32(*file->find("b")), b);
  }

  // Cut to half and written back over and over while it is opened again and again.
  std::ofstream(path, std::ios::binary) << whole;
  // Atomic because this thread sets it while the writer thread reads it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    const size_t half = whole.size() / 2;
    while (!done) {
      // Only the second half ever disappears; the header and the start of the data stay valid
      // throughout.
      if (::ftruncate(fd, off_t(half)) != 0) break;
      // Writing resumes exactly at the shortened end, so the file never has a hole of zeros. A
      // reader meets either correct bytes or a file that is too short.
      if (::pwrite(fd, whole.data() + half, whole.size() - half, off_t(half)) != ssize_t(whole.size() - half)) break;
    }
    ::close(fd);
  });
  int opened = 0, refused = 0;
  std::string unexpected;
  // Stops at the first unexpected outcome, keeping its message for the check after the loop.
  for (int round = 0; round < 300 && unexpected.empty(); ++round) {
    try {
      const auto file = st::File::open(path);
      if (st::toFloat32(*file->find("a")) != a || st::toFloat32(*file->find("b")) != b)
        unexpected = "round " + std::to_string(round) + ": a file read while it changed gave other values";
      ++opened;
    } catch (const st::SafetensorsError& e) {
      const std::string message = e.what();
      // Opened while cut short, the table does not fit the file; cut short
      // while being read, the file changed.
      if (message.rfind(path.string() + ": ", 0) != 0 ||
          (message.find("changed while it was being read") == std::string::npos &&
           message.find("lie outside the data section") == std::string::npos))
        unexpected = "round " + std::to_string(round) + ": " + message;
      ++refused;
    }
  }
  // Has to come before join(), since the writer loops until it sees the flag.
  done = true;
  writer.join();
  EXPECT_EQ(unexpected, "");
  // How the rounds divide depends on timing, so only the total is checked: each round must end in
  // one of the two permitted ways.
  EXPECT_EQ(opened + refused, 300);
}

TEST_F(SafetensorsTest, WriterRefusesInconsistentInputAndLeavesNoFile) {
  const std::vector<float> v = {1, 2, 3};
  // Three values are given for a shape of two.
  EXPECT_THROW(st::writeF32(dir_ / "x.safetensors", {{"a", {2}, v}}), st::SafetensorsError);
  // A repeated name would give the JSON header two entries with the same key.
  EXPECT_THROW(st::writeF32(dir_ / "x.safetensors", {{"a", {3}, v}, {"a", {3}, v}}), st::SafetensorsError);
  // The writer does not create missing parent folders.
  EXPECT_THROW(st::writeF32(dir_ / "no" / "such" / "x.safetensors", {{"a", {3}, v}}), st::SafetensorsError);
  // Neither refused write above may leave a partial file under this name.
  EXPECT_FALSE(fs::exists(dir_ / "x.safetensors"));
}

}  // namespace
