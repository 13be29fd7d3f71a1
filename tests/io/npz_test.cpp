/*
 * Checks the npz reader in two layers: whole archives opened from generated files, and single .npy
 * members built in memory. The archive tests open a file into an Opened, which keeps the cached
 * file and its directory together, then read members by name and widen their elements to double
 * for comparison. The header tests skip the zip layer: one helper writes the dictionary text,
 * another frames it and hands the buffer to parse_npy. The last test covers json_number, which an
 * archive test also applies to the text held in a string member.
 */
#include "io/npz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/python_fixtures.h"

namespace pm {
namespace {

class NpzArchives : public ::testing::Test {
 protected:
  // The directory is made once and shared by the suite. An empty string means failure, which SetUp
  // turns into a fatal failure of each test before its body runs.
  static void SetUpTestSuite() { dir_ = pm::testing::python_fixture_dir("npz_archives.py"); }
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "fixture script failed"; }

  static std::string path(const char* name) { return dir_ + "/" + name; }

  // After open() the archive points at the file beside it, so an Opened must stay where it is
  // while members are read; a copy or move would leave the pointer aimed at the old object.
  struct Opened {
    CachedFile file;
    NpzArchive archive;
  };
  // Opens an archive file; the directory error, if any, in error.
  static ErrorCode open(const char* name, Opened& out) {
    Result<CachedFile> f = open_cached(path(name));
    if (!f.ok()) return f.error();
    out.file = f.take();
    // The directory is read from out.file because take() has already handed over what f held.
    Result<NpzArchive> a = read_npz_directory(out.file);
    if (!a.ok()) return a.error();
    out.archive = a.take();
    // npz_read_array receives only the archive, so the archive must know its file, and out.file is
    // the one that outlives this function.
    out.archive.file = &out.file;
    return ErrorCode::None;
  }
  // Separates two failures: an error result means the member could not be read, while an ok result
  // without a value means no member has that name. Both are recorded as test failures and give an
  // empty array, since a fatal assertion cannot be used in a function that returns a value.
  static NpyArray must_read(Opened& o, const char* name) {
    Result<std::optional<NpyArray>> r = npz_read_array(o.archive, name);
    EXPECT_TRUE(r.ok()) << name << ": " << error_name(r.error());
    if (!r.ok() || !r.value().has_value()) {
      ADD_FAILURE() << name << " missing";
      return NpyArray{};
    }
    return std::move(*r.value());
  }

  static std::string dir_;
};
std::string NpzArchives::dir_;

// Widens the elements to double in index order. A scalar has a count of 1, so it gives one value.
std::vector<double> values(const NpyArray& a) {
  std::vector<double> v;
  for (uint64_t i = 0; i < a.count(); ++i) v.push_back(npy_value(a, i));
  return v;
}

TEST_F(NpzArchives, StoredDeflatedAndZip64ArchivesReadTheSameArrays) {
  for (const char* archive : {"stored.npz", "deflated.npz", "zip64.npz", "zip64_stored.npz",
                              "force_zip64.npz"}) {
    SCOPED_TRACE(archive);
    Opened o;
    ASSERT_EQ(open(archive, o), ErrorCode::None);
    // The arrays read below are the eleven entries, so an entry listed twice or left out shows
    // here.
    EXPECT_EQ(o.archive.entries.size(), 11u);

    NpyArray f8 = must_read(o, "f8");
    EXPECT_EQ(f8.kind, 'f');
    EXPECT_EQ(f8.item_size, 8);
    EXPECT_EQ(f8.ndim, 1u);
    EXPECT_EQ(values(f8), (std::vector<double>{1.5, -2.25, 3.0e10}));

    NpyArray u1 = must_read(o, "u1");
    EXPECT_EQ(u1.ndim, 2u);
    EXPECT_EQ(u1.shape[0], 2u);
    EXPECT_EQ(u1.shape[1], 3u);
    // A dimension past ndim reads as 1, not 0.
    EXPECT_EQ(u1.shape[2], 1u);
    EXPECT_EQ(values(u1), (std::vector<double>{0, 1, 2, 3, 4, 5}));

    EXPECT_EQ(values(must_read(o, "i4")), (std::vector<double>{-1, 2, 3, -4}));
    NpyArray big = must_read(o, "bigf4");
    EXPECT_TRUE(big.big_endian);
    // 1e-3 has no exact float form, so the expected value is rounded to float first and then
    // widened; the plain double 1e-3 would not compare equal.
    EXPECT_EQ(values(big), (std::vector<double>{0.5, -7.0, static_cast<double>(1e-3f)}));
    // 258 is 0x0102 and would come out as 513 with its bytes swapped, just as 1 would become 256.
    EXPECT_EQ(values(must_read(o, "bigu2")), (std::vector<double>{1, 258, 65535}));
    EXPECT_EQ(values(must_read(o, "b1")), (std::vector<double>{1, 0, 1}));
    EXPECT_EQ(values(must_read(o, "i8")), (std::vector<double>{-1099511627776.0, 5}));

    NpyArray s = must_read(o, "s20");
    EXPECT_EQ(s.kind, 'S');
    EXPECT_EQ(s.item_size, 1);
    // The string's length is data_len, because item_size is 1 for kind 'S'. The text is passed
    // with that length and needs no terminator.
    EXPECT_EQ(json_number({reinterpret_cast<const char*>(s.data), s.data_len}, "halfw"), 250.0);

    NpyArray scalar = must_read(o, "scalar");
    EXPECT_EQ(scalar.ndim, 0u);
    // With no dimensions the product of the shape is 1, so a scalar still holds one element.
    EXPECT_EQ(scalar.count(), 1u);
    EXPECT_EQ(npy_value(scalar, 0), 42.0);

    NpyArray cube = must_read(o, "shape234");
    EXPECT_EQ(cube.ndim, 3u);
    EXPECT_EQ(cube.shape[2], 4u);
    // The shape 2 x 3 x 4 holds 24 elements, so index 23 is the last.
    EXPECT_EQ(npy_value(cube, 23), 23.0);

    // A Fortran-ordered array is read in C order all the same.
    NpyArray fortran = must_read(o, "fortran");
    EXPECT_TRUE(fortran.fortran_order);
    EXPECT_EQ(values(fortran), (std::vector<double>{0, 1, 2, 3, 4, 5}));

    // An absent name is not an error: the result is ok and its optional is empty.
    Result<std::optional<NpyArray>> missing = npz_read_array(o.archive, "nothing");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing.value().has_value());
    free_npz_archive(o.archive);
  }
}

TEST_F(NpzArchives, MembersAreFoundByExactNameFirstEntryWinning) {
  Opened o;
  ASSERT_EQ(open("names.npz", o), ErrorCode::None);
  EXPECT_EQ(values(must_read(o, "x")), std::vector<double>{1.0});
  EXPECT_EQ(values(must_read(o, "X")), std::vector<double>{2.0});
  EXPECT_EQ(values(must_read(o, "d")), std::vector<double>{4.0});
  // Names are asked for without the .npy ending, so "x.npy" finds nothing although "x" does. A
  // partial ending or an empty name does not match either, and "x" and "X" above are different
  // members.
  for (const char* absent : {"x.np", "y", "x.npy", ""}) {
    Result<std::optional<NpyArray>> r = npz_read_array(o.archive, absent);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value()) << absent;
  }
}

// A zip comment follows the end record and has a 16-bit length, so it can push the record up to
// 65535 bytes further from the end of the file. The search must reach back that far.
TEST_F(NpzArchives, EndRecordIsFoundBehindAComment) {
  for (const char* name : {"comment.npz", "comment_longest.npz"}) {
    Opened o;
    ASSERT_EQ(open(name, o), ErrorCode::None) << name;
    EXPECT_EQ(values(must_read(o, "x")), std::vector<double>{1.0});
  }
  Opened o;
  EXPECT_EQ(open("comment_too_long.npz", o), ErrorCode::NotAZip);
}

TEST_F(NpzArchives, MalformedArchivesAreRefusedWithTheirError) {
  struct Case {
    const char* file;
    ErrorCode directory;  // from read_npz_directory
    ErrorCode member;     // from reading "x" (or the first member) when the directory reads
  };
  // Rows whose directory column holds an error stop after opening, so their member column is not
  // used. In the other rows the directory must read without error and the fault must surface only
  // when the member is read.
  const Case cases[] = {
      {"tiny.npz", ErrorCode::NotAZip, ErrorCode::None},
      {"short.npz", ErrorCode::NotAZip, ErrorCode::None},
      {"text.npz", ErrorCode::NotAZip, ErrorCode::None},
      {"zip64_no_locator.npz", ErrorCode::BadZip, ErrorCode::None},
      {"bad_central_sig.npz", ErrorCode::BadZip, ErrorCode::None},
      {"dir_past_end.npz", ErrorCode::EndOfFile, ErrorCode::None},
      {"dir_size_huge.npz", ErrorCode::EndOfFile, ErrorCode::None},
      {"name_past_dir.npz", ErrorCode::BadZip, ErrorCode::None},
      {"zip64_offset_overflow.npz", ErrorCode::BadZip, ErrorCode::None},
      {"zip64_short_extra.npz", ErrorCode::BadZip, ErrorCode::None},
      {"local_past_end.npz", ErrorCode::None, ErrorCode::EndOfFile},
      {"bzip2.npz", ErrorCode::None, ErrorCode::UnsupportedZipMethod},
      {"deflate_corrupt.npz", ErrorCode::None, ErrorCode::BadDeflateStream},
      {"deflate_longer.npz", ErrorCode::None, ErrorCode::BadDeflateStream},
      {"deflate_shorter.npz", ErrorCode::None, ErrorCode::BadDeflateStream},
      {"deflate_bomb.npz", ErrorCode::None, ErrorCode::BadDeflateStream},
      {"npy_not_npy.npz", ErrorCode::None, ErrorCode::NotNpy},
      {"npy_header_past_end.npz", ErrorCode::None, ErrorCode::NotNpy},
      {"npy_complex.npz", ErrorCode::None, ErrorCode::UnsupportedNpy},
      {"npy_unicode.npz", ErrorCode::None, ErrorCode::UnsupportedNpy},
      {"npy_half.npz", ErrorCode::None, ErrorCode::UnsupportedNpy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Opened o;
    EXPECT_EQ(open(c.file, o), c.directory) << error_name(open(c.file, o));
    if (c.directory != ErrorCode::None) continue;
    const std::string first = o.archive.entries.at(0).name;
    // Entry names keep their ending while lookups omit it, so the last four characters are cut:
    // "x.npy" becomes "x".
    const std::string name = first.substr(0, first.size() - 4);
    Result<std::optional<NpyArray>> r = npz_read_array(o.archive, name);
    EXPECT_EQ(r.error(), c.member) << error_name(r.error());
    // The archive stays usable after a failed member.
    Result<std::optional<NpyArray>> again = npz_read_array(o.archive, name);
    EXPECT_EQ(again.error(), c.member);
  }
}

// A .npy member from its header text and data length.
Result<NpyArray> npy(const std::string& header, size_t data_len, int major = 1) {
  // The magic and two version bytes come first, then the header length in little-endian order: two
  // bytes for version 1, four for later ones. A 300-byte header in version 1 gives 0x2C, 0x01. The
  // header is not padded, so the parser has to accept any length.
  std::vector<uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), 0};
  const size_t n = header.size();
  if (major == 1) {
    bytes.push_back(static_cast<uint8_t>(n));
    bytes.push_back(static_cast<uint8_t>(n >> 8));
  } else {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.resize(bytes.size() + data_len, 0);
  // parse_npy takes ownership of its buffer, so the bytes are copied from the vector into an array
  // of their own.
  auto buffer = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return parse_npy(std::move(buffer), bytes.size());
}

// The arguments go into the text unchecked, which lets a malformed descriptor or shape reach the
// parser as written.
std::string header(const std::string& descr, const std::string& shape) {
  return "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }\n";
}

TEST(NpyHeader, DescriptorsAndShapes) {
  struct Case {
    std::string descr, shape;
    size_t data;
    ErrorCode error;
    char kind;
    int item;
    bool big;
    uint32_t ndim;
  };
  // Error rows leave out the later fields, which are then zero and never compared. Several rows
  // sit on a limit: eight dimensions pass and nine do not; "<f8" with shape (3,) needs 24 bytes,
  // so 24 and 30 pass and 23 fails. 4294967296 squared is 2^64, which wraps to 0 in 64 bits, so an
  // unchecked product would seem to fit in 8 bytes. 99999999999999999999 is itself above the
  // 64-bit maximum.
  const Case cases[] = {
      {"<f8", "(3,)", 24, ErrorCode::None, 'f', 8, false, 1},
      {"|u1", "(2, 3, 4)", 24, ErrorCode::None, 'u', 1, false, 3},
      {"=i4", "()", 4, ErrorCode::None, 'i', 4, false, 0},
      {">f4", "(1,)", 4, ErrorCode::None, 'f', 4, true, 1},
      {"b1", "(5,)", 5, ErrorCode::None, 'b', 1, false, 1},
      {"|S20", "()", 20, ErrorCode::None, 'S', 1, false, 0},
      {"<f8", "(3,)", 30, ErrorCode::None, 'f', 8, false, 1},  // trailing data allowed
      {"<c16", "(1,)", 16, ErrorCode::UnsupportedNpy},
      {"|S300", "()", 300, ErrorCode::UnsupportedNpy},
      {"<U5", "()", 20, ErrorCode::UnsupportedNpy},
      {"<f2", "(1,)", 2, ErrorCode::UnsupportedNpy},
      {"<i3", "(1,)", 3, ErrorCode::UnsupportedNpy},
      {"<f0", "(10,)", 0, ErrorCode::UnsupportedNpy},
      {"", "(1,)", 8, ErrorCode::UnsupportedNpy},
      {"<", "(1,)", 8, ErrorCode::UnsupportedNpy},
      {"<fx", "(1,)", 8, ErrorCode::UnsupportedNpy},
      {"<f8", "(1,1,1,1,1,1,1,1,1)", 8, ErrorCode::UnsupportedNpy},
      {"<f8", "(1,1,1,1,1,1,1,1)", 8, ErrorCode::None, 'f', 8, false, 8},
      {"<f8", "(3,)", 23, ErrorCode::NotNpy},  // data shorter than the shape
      {"<f8", "(a,)", 8, ErrorCode::NotNpy},
      {"<f8", "(-1,)", 8, ErrorCode::NotNpy},
      {"<f8", "(99999999999999999999,)", 8, ErrorCode::NotNpy},
      {"<f8", "(4294967296, 4294967296)", 8, ErrorCode::NotNpy},  // size overflows
      {"<f8", "3", 8, ErrorCode::NotNpy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descr + " " + c.shape);
    Result<NpyArray> r = npy(header(c.descr, c.shape), c.data);
    ASSERT_EQ(r.error(), c.error) << error_name(r.error());
    if (!r.ok()) continue;
    EXPECT_EQ(r.value().kind, c.kind);
    EXPECT_EQ(r.value().item_size, c.item);
    EXPECT_EQ(r.value().big_endian, c.big);
    EXPECT_EQ(r.value().ndim, c.ndim);
  }
}

TEST(NpyHeader, FramingErrorsAndVersions) {
  EXPECT_EQ(npy("{'shape': (1,), }", 8).error(), ErrorCode::NotNpy);      // no descr
  EXPECT_EQ(npy("{'descr': '<f8", 8).error(), ErrorCode::NotNpy);  // unclosed descr
  EXPECT_EQ(npy("{'descr': '<f8'}", 8).error(), ErrorCode::NotNpy);       // no shape
  EXPECT_EQ(npy("{'descr': '<f8', 'shape': (1,", 8).error(), ErrorCode::NotNpy);
  // Both versions use the four-byte length field that npy() writes for a major version other than
  // 1.
  for (int major : {2, 3}) {
    Result<NpyArray> r = npy(header("<f8", "(2,)"), 16, major);
    ASSERT_TRUE(r.ok()) << major;
    EXPECT_EQ(r.value().count(), 2u);
  }
  Result<NpyArray> f = npy("{'descr': '<i2', 'fortran_order': True, 'shape': (2, 3), }", 12);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f.value().fortran_order);
  // Too short for a header, or a wrong magic.
  auto tiny = std::make_unique<uint8_t[]>(9);
  EXPECT_EQ(parse_npy(std::move(tiny), 9).error(), ErrorCode::NotNpy);
  // 64 bytes are enough for the fixed part, so the magic is what fails here.
  auto bad = std::make_unique<uint8_t[]>(64);
  std::memset(bad.get(), 'x', 64);
  EXPECT_EQ(parse_npy(std::move(bad), 64).error(), ErrorCode::NotNpy);
}

TEST(JsonNumber, FindsNumbersAfterQuotedKeys) {
  EXPECT_EQ(json_number(R"({"halfw": 250})", "halfw"), 250.0);
  // The colon must directly follow the closing quote of the key, though a space after the colon is
  // accepted.
  EXPECT_FALSE(json_number(R"({"halfw" : 250})", "halfw").has_value());
  EXPECT_EQ(json_number(R"({"voltage_kv":2.0e1})", "voltage_kv"), 20.0);
  EXPECT_EQ(json_number(R"({"a":-1.5,"b":+3})", "b"), 3.0);
  EXPECT_EQ(json_number(R"({"a":-1.5})", "a"), -1.5);
  EXPECT_FALSE(json_number(R"({"a":"x"})", "a").has_value());
  // The text after the colon must be a number as a whole: "1-2" gives nothing rather than 1.
  EXPECT_FALSE(json_number(R"({"a":1-2})", "a").has_value());
  EXPECT_FALSE(json_number(R"({"a":})", "a").has_value());
  // The closing quote is part of the match, so "a" is not found inside "ab".
  EXPECT_FALSE(json_number(R"({"ab":1})", "a").has_value());
  // The value overflows a double and is reported as absent, not as infinity.
  EXPECT_FALSE(json_number(R"({"a":1e999})", "a").has_value());
  EXPECT_FALSE(json_number("", "a").has_value());
  EXPECT_EQ(json_number(R"({"pg_num": 32, "space_group": 225})", "space_group"), 225.0);
}

}  // namespace
}  // namespace pm
