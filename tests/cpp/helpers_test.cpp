// Storage helpers on inputs whose mishandling stays invisible from Python: time values
// without a packed form (undefined conversions) and attributes that do not fit the string
// readers' buffers. Meant to run under AddressSanitizer and UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "H5ARRAY.h"
#include "H5ATTR.h"
#include "utils.h"

namespace {

// Packs one double in place with conv_float64_timeval32 (last argument 0) and splits the 64-bit
// word it leaves: the high 32 bits come first, the low 32 bits second. The cases below show these
// as whole seconds and microseconds, each carrying the sign, e.g. -1.5 gives (-1, -500000).
std::pair<int32_t, int32_t> packed(double x) {
  double slot = x;
  conv_float64_timeval32(&slot, 0, 8, 1, 1, 0);
  uint64_t w;
  std::memcpy(&w, &slot, 8);
  return {(int32_t)(uint32_t)(w >> 32), (int32_t)(uint32_t)w};
}

// Doubles with no exact packed form still get a defined word: NaN and denorm_min give (0, 0),
// infinities and ±1e300 saturate to the int32 limits with zero microseconds, and values at the
// limits keep their fraction, e.g. 2147483647.75 gives (INT32_MAX, 750000).
TEST(TimePacking, EveryDoubleHasAWord) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(packed(std::nan("")), std::make_pair(0, 0));
  EXPECT_EQ(packed(inf), std::make_pair(INT32_MAX, 0));
  EXPECT_EQ(packed(-inf), std::make_pair(INT32_MIN, 0));
  EXPECT_EQ(packed(1e300), std::make_pair(INT32_MAX, 0));
  EXPECT_EQ(packed(-1e300), std::make_pair(INT32_MIN, 0));
  EXPECT_EQ(packed(std::numeric_limits<double>::denorm_min()), std::make_pair(0, 0));
  EXPECT_EQ(packed(-2147483648.25), std::make_pair(INT32_MIN, -250000));
  EXPECT_EQ(packed(2147483647.75), std::make_pair(INT32_MAX, 750000));
}

TEST(TimePacking, RoundTripAndFieldSigns) {
  EXPECT_EQ(packed(-1.5), std::make_pair(-1, -500000));
  // The microseconds round to 1000000 here without carrying into the seconds field.
  EXPECT_EQ(packed(0.9999996), std::make_pair(0, 1000000));
  // -5e-7 is half a microsecond below zero and rounds away from zero to -1, while the seconds
  // field stays 0.
  EXPECT_EQ(packed(-5e-7), std::make_pair(0, -1));
  double buf[3] = {1.5, -1.5, 12345.000001};
  // Stride 8 over three packed doubles; the call that follows, with last argument 1, unpacks them
  // in place.
  conv_float64_timeval32(buf, 0, 8, 3, 1, 0);
  conv_float64_timeval32(buf, 0, 8, 3, 1, 1);
  EXPECT_DOUBLE_EQ(buf[0], 1.5);
  EXPECT_DOUBLE_EQ(buf[1], -1.5);
  // 12345.000001 comes back only to within 1e-9, since the round trip goes through whole
  // microseconds.
  EXPECT_NEAR(buf[2], 12345.000001, 1e-9);
}

TEST(Ranges, StepZeroAndWideRanges) {
  // Step 0 gives length 0, and 0..10 step 3 gives 0, 3, 6, 9, so 4. The full uint64 range with
  // step 1 must come out as UINT64_MAX without overflowing.
  EXPECT_EQ(get_len_of_range(0, 10, 0), 0u);
  EXPECT_EQ(get_len_of_range(0, 10, 3), 4u);
  EXPECT_EQ(get_len_of_range(0, UINT64_MAX, 1), UINT64_MAX);
}

// An in-memory file with attributes of kinds the string readers must refuse.
class HostileAttributes : public ::testing::Test {
 protected:
  // Error printing is switched off and the file uses the core driver with backing store 0, so it
  // lives only in memory. Each attribute is a case one of the string readers must refuse or must
  // read correctly.
  void SetUp() override {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_fapl_core(fapl, 1 << 16, 0);
    file_ = H5Fcreate("hostile.h5", H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    ASSERT_GE(file_, 0);

    hsize_t three = 3;
    hid_t scalar = H5Screate(H5S_SCALAR), simple = H5Screate_simple(1, &three, nullptr);
    hid_t fixed = H5Tcopy(H5T_C_S1), vlen = H5Tcopy(H5T_C_S1);
    H5Tset_size(fixed, 64);
    H5Tset_size(vlen, H5T_VARIABLE);
    char strings[3][64] = {"one", "two", "three"};
    put("fixed_array", fixed, simple, strings);
    // The null middle element should read back as an empty string.
    const char* vls[3] = {"a", nullptr, "ccc"};
    put("vlen_array", vlen, simple, vls);
    double numbers[3] = {1, 2, 3};
    put("numbers", H5T_NATIVE_DOUBLE, simple, numbers);
    const char* null_string = nullptr;
    put("vlen_null", vlen, scalar, &null_string);
    put("fixed_one", fixed, scalar, strings[2]);
    H5Tclose(fixed);
    H5Tclose(vlen);
    H5Sclose(scalar);
    H5Sclose(simple);
  }
  void TearDown() override { H5Fclose(file_); }

  void put(const char* name, hid_t type, hid_t space, const void* data) {
    hid_t a = H5Acreate2(file_, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(a, 0);
    ASSERT_GE(H5Awrite(a, type, data), 0);
    H5Aclose(a);
  }

  hid_t file_ = -1;
};

TEST_F(HostileAttributes, StringReaderRefusesArraysAndNumbers) {
  for (const char* name : {"fixed_array", "vlen_array", "numbers", "absent"}) {
    // Non-null and nonsense starting values show that a refusal resets data to nullptr. "absent"
    // names no attribute.
    char* data = reinterpret_cast<char*>(1);
    int cset = -7;
    EXPECT_EQ(H5ATTRget_attribute_string(file_, name, &data, &cset), -1) << name;
    EXPECT_EQ(data, nullptr) << name;
  }
}

TEST_F(HostileAttributes, StringReaderReadsNullAndPaddedStrings) {
  char* data = nullptr;
  EXPECT_EQ(H5ATTRget_attribute_string(file_, "vlen_null", &data, nullptr), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data, "");
  std::free(data);
  // The result is the fixed type's size, 64, not the length of the null-padded string.
  EXPECT_EQ(H5ATTRget_attribute_string(file_, "fixed_one", &data, nullptr), 64);
  EXPECT_STREQ(data, "three");
  std::free(data);
}

TEST_F(HostileAttributes, VlenArrayReaderRefusesWhatIsNotVlen) {
  for (const char* name : {"fixed_array", "numbers", "vlen_null", "fixed_one"}) {
    char** data = reinterpret_cast<char**>(1);
    EXPECT_EQ(H5ATTRget_attribute_vlen_string_array(file_, name, &data, nullptr), -1) << name;
    EXPECT_EQ(data, nullptr) << name;
  }
  char** data = nullptr;
  int cset = -1;
  // The result is the element count; each string and the array are released with free.
  ASSERT_EQ(H5ATTRget_attribute_vlen_string_array(file_, "vlen_array", &data, &cset), 3);
  EXPECT_STREQ(data[0], "a");
  EXPECT_STREQ(data[1], "");
  EXPECT_STREQ(data[2], "ccc");
  for (int i = 0; i < 3; i++) std::free(data[i]);
  std::free(data);
}

TEST_F(HostileAttributes, ShapeReadsStayInsideTheirBuffers) {
  hsize_t cur[H5S_MAX_RANK], mx[H5S_MAX_RANK];
  hsize_t dims[2] = {2, 3};
  hid_t space = H5Screate_simple(2, dims, nullptr);
  hid_t d = H5Dcreate2(file_, "d", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(d, 0);
  int rank = -1;
  EXPECT_EQ(H5ARRAYget_ndims(d, &rank), 0);
  EXPECT_EQ(rank, 2);
  H5T_class_t cls;
  char order[AX_BYTEORDER_LEN];
  EXPECT_EQ(H5ARRAYget_info(d, H5T_NATIVE_INT, cur, mx, &cls, order), 0);
  EXPECT_STREQ(order, "little");
  // Ranks beyond what HDF5 allows are refused before any working array is filled.
  hsize_t one[H5S_MAX_RANK + 8] = {};
  int v = 0;
  // The arrays are larger than the rank passed, so the test checks the refusal of the rank itself
  // and not a read past the arrays.
  EXPECT_EQ(H5ARRAYappend_records(d, H5T_NATIVE_INT, H5S_MAX_RANK + 1, one, one, 0, &v), -1);
  EXPECT_EQ(truncate_dset(d, 5, 1), -1);
  H5Dclose(d);
  H5Sclose(space);
}

// HDF5 reads one offset and one count per dimension of the dataset, whatever the caller's
// arrays hold: a dataset of another rank than the caller's must be refused before that.
TEST(RankMismatch, ArrayHelpersReadNoMoreThanTheCallersArrays) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_fapl_core(fapl, 1 << 16, 0);
  hid_t file = H5Fcreate("ranks.h5", H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
  H5Pclose(fapl);
  ASSERT_GE(file, 0);
  // "two" is chunked with an unlimited first dimension, 4 by 6. "three" is contiguous and
  // three-dimensional.
  hsize_t d2[2] = {4, 6}, max2[2] = {H5S_UNLIMITED, 6}, c2[2] = {2, 6};
  hsize_t d3[3] = {2, 3, 4};
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 2, c2);
  hid_t s2 = H5Screate_simple(2, d2, max2), s3 = H5Screate_simple(3, d3, nullptr);
  hid_t two = H5Dcreate2(file, "two", H5T_NATIVE_INT, s2, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  hid_t three = H5Dcreate2(file, "three", H5T_NATIVE_INT, s3, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(two, 0);
  ASSERT_GE(three, 0);

  int out[64] = {};
  EXPECT_EQ(H5ARRAYOreadSliceLR(two, H5T_NATIVE_INT, 0, 1, out), -1);
  EXPECT_EQ(H5ARRAYOread_readSlice(three, H5T_NATIVE_INT, 0, 0, 1, out), -1);
  hid_t mem = -1;
  // The memory space is made for "two" and then used with "three", whose rank differs.
  ASSERT_EQ(H5ARRAYOinit_readSlice(two, &mem, 1), 0);
  EXPECT_EQ(H5ARRAYOread_readSortedSlice(three, mem, H5T_NATIVE_INT, 0, 0, 1, out), -1);
  H5Sclose(mem);

  // One-element arrays for a two-dimensional dataset.
  hsize_t start = 0, step = 1, count = 1, cur = 4, add = 1;
  EXPECT_EQ(H5ARRAYwrite_records(two, H5T_NATIVE_INT, 1, &start, &step, &count, out), -5);
  // The refused append must change neither cur nor the dataset's extent, which is checked below as
  // still 4 by 6.
  EXPECT_EQ(H5ARRAYappend_records(two, H5T_NATIVE_INT, 1, &cur, &add, 0, out), -1);
  EXPECT_EQ(cur, 4u);
  hid_t space = H5Dget_space(two);
  hsize_t now[2];
  H5Sget_simple_extent_dims(space, now, nullptr);
  EXPECT_EQ(now[0], 4u);
  EXPECT_EQ(now[1], 6u);
  H5Sclose(space);

  H5Dclose(two);
  H5Dclose(three);
  H5Sclose(s2);
  H5Sclose(s3);
  H5Pclose(dcpl);
  H5Fclose(file);
}

}  // namespace
