// Device set-up pieces that need no GPU: the library name rules, the adapter
// text, the callbacks and the device's error bookkeeping.
#include <string>

#include <gtest/gtest.h>

#include "gpu/device.h"

namespace pm {
namespace {

// Calls plain functions and WebGPU callbacks directly, with storage owned by each test, so the
// outcome rests on the arguments alone. The name and text builders write into a caller's buffer
// and are judged by the length they report as well as by the text. The callbacks get a request or
// a GpuDevice through their first userdata pointer, the same route WebGPU uses, and the test then
// reads that object's fields. A default-constructed GpuDevice is enough for the error bookkeeping,
// since no handle in it is used.
TEST(LibraryName, PathRules) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"", "libwgpu_native.so"},
      {"/opt/wgpu", "/opt/wgpu/libwgpu_native.so"},
      {"/opt/wgpu/", "/opt/wgpu/libwgpu_native.so"},
      {"/", "/libwgpu_native.so"},
      {"rel/dir", "rel/dir/libwgpu_native.so"},
      {"/opt/wgpu/libwgpu_native.so", "/opt/wgpu/libwgpu_native.so"},
      {"libwgpu_native.so", "libwgpu_native.so"},  // 17 bytes: the file itself
      {"./libwgpu_native.so", "./libwgpu_native.so"},
      // 16 bytes or fewer is always a directory, whatever it ends with.
      {"ibwgpu_native.so", "ibwgpu_native.so/libwgpu_native.so"},
      {"/x/libwgpu_native.so.1", "/x/libwgpu_native.so.1/libwgpu_native.so"},
  };
  for (const Case& c : cases) {
    char buf[kWgpuNameCapacity];
    Result<std::string_view> r = wgpu_library_name(c.path, buf);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r.value(), c.name) << c.path;
    // The view leaves out the terminator, so the byte after it is checked on its own. The buffer
    // starts uninitialised, so the zero has to come from the call.
    EXPECT_EQ(buf[r.value().size()], '\0');
  }
  char buf[kWgpuNameCapacity];
  // A null path gives the same name as the empty one.
  Result<std::string_view> null_path = wgpu_library_name(nullptr, buf);
  ASSERT_TRUE(null_path.ok());
  EXPECT_EQ(null_path.value(), "libwgpu_native.so");
}

TEST(LibraryName, LongestNameFitsOneMoreIsTooLong) {
  // The file name has 17 bytes, so dir starts with 4077: 4077 + 1 + 17 = 4095.
  const size_t file = std::string_view("libwgpu_native.so").size();
  char buf[kWgpuNameCapacity];
  // A directory without slash: dir + "/" + file, at most 4095 bytes.
  std::string dir(4095 - file - 1, 'd');
  Result<std::string_view> fits = wgpu_library_name(dir.c_str(), buf);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits.value().size(), 4095u);
  dir += 'd';
  // Now 4078 + 1 + 17 = 4096, one byte over the limit. The slash that follows costs nothing extra,
  // as 4078 + 17 is 4095 again.
  EXPECT_EQ(wgpu_library_name(dir.c_str(), buf).error(), ErrorCode::NameTooLong);
  // With its own trailing slash the same length fits again.
  dir.back() = '/';
  EXPECT_TRUE(wgpu_library_name(dir.c_str(), buf).ok());
  // A full file path is checked too.
  std::string full = std::string(4095 - file, 'f') + "libwgpu_native.so";
  EXPECT_TRUE(wgpu_library_name(full.c_str(), buf).ok());
  // The full path was 4078 + 17 = 4095 bytes; the added one makes 4096.
  full.insert(0, "f");
  EXPECT_EQ(wgpu_library_name(full.c_str(), buf).error(), ErrorCode::NameTooLong);
}

// The string views are only pointers with lengths, so the caller's text must live until the info
// has been used. The backend is taken as a plain number so that values outside the enum can be
// passed too.
WGPUAdapterInfo info_of(WGPUStringView device, WGPUStringView description, uint32_t backend) {
  WGPUAdapterInfo info{};
  info.device = device;
  info.description = description;
  info.backendType = static_cast<WGPUBackendType>(backend);
  return info;
}

TEST(AdapterText, Forms) {
  FixedText<kAdapterTextCapacity> text;
  // The explicit length 8 cuts the device name to "llvmpipe", while WGPU_STRLEN means the text
  // runs to its terminating zero.
  build_adapter_text(info_of({"llvmpipe xyz", 8}, {"Mesa", WGPU_STRLEN}, 6), text);
  EXPECT_EQ(text.view(), "llvmpipe (Mesa, backend 6)");
  // Null views count as empty whichever length they carry, and the frame around them stays.
  build_adapter_text(info_of({nullptr, 0}, {nullptr, WGPU_STRLEN}, 1), text);
  EXPECT_EQ(text.view(), " (, backend 1)");
  build_adapter_text(info_of({"a", 1}, {"b", 1}, 0xFFFFFFFFu), text);
  EXPECT_EQ(text.view(), "a (b, backend 4294967295)");
}

TEST(AdapterText, LongerThanCapacityIsEmpty) {
  // " (" + ", backend 6" + ")" = 14 bytes of frame.
  std::string device(kAdapterTextCapacity - 14 - 1, 'n');
  FixedText<kAdapterTextCapacity> text;
  build_adapter_text(info_of({device.data(), device.size()}, {"d", 1}, 6), text);
  // Full to the last byte is accepted: capacity - 15 for the device, 1 for the description and 14
  // for the frame.
  EXPECT_EQ(text.len, kAdapterTextCapacity);
  device += 'n';
  build_adapter_text(info_of({device.data(), device.size()}, {"d", 1}, 6), text);
  // One byte more drops the whole text, the previous content included, instead of cutting it.
  EXPECT_EQ(text.len, 0u);
}

TEST(DeviceErrors, FirstLastPendingAndCount) {
  GpuDevice dev;
  record_device_error(dev, {"first message", WGPU_STRLEN});
  // The length 14 ends the message after "second message".
  record_device_error(dev, {"second message and more", 14});
  EXPECT_EQ(dev.error_count, 2u);
  EXPECT_EQ(dev.first_error.view(), "first message");
  EXPECT_EQ(dev.last_error.view(), "second message");
  EXPECT_EQ(dev.pending_error.view(), "first message");
  // Clearing makes room for a new pending message. The empty one that follows is still counted and
  // replaces last_error, but leaves first_error alone.
  dev.pending_error.clear();
  record_device_error(dev, {nullptr, WGPU_STRLEN});  // null counts as empty
  EXPECT_EQ(dev.error_count, 3u);
  EXPECT_EQ(dev.last_error.len, 0u);
  EXPECT_EQ(dev.pending_error.len, 0u);
  EXPECT_EQ(dev.first_error.view(), "first message");
}

TEST(DeviceErrors, MessagesAreCutToEachCapacity) {
  GpuDevice dev;
  std::string long_text(3000, 'x');
  // One message longer than the limits goes to three fields, each cut by its own capacity.
  record_device_error(dev, {long_text.data(), long_text.size()});
  EXPECT_EQ(dev.first_error.len, kFirstDeviceErrorCapacity);
  EXPECT_EQ(dev.last_error.len, kDeviceErrorCapacity);
  EXPECT_EQ(dev.pending_error.len, kDeviceErrorCapacity);
}

TEST(DeviceCallbacks, DeviceLostIgnoresDestroyedAndCancelled) {
  GpuDevice dev;
  // These two reasons also occur when a device is released in the ordinary way, so they must not
  // mark it as lost.
  on_device_lost(nullptr, WGPUDeviceLostReason_Destroyed, {"gone", 4}, &dev, nullptr);
  on_device_lost(nullptr, WGPUDeviceLostReason_CallbackCancelled, {"gone", 4}, &dev, nullptr);
  EXPECT_FALSE(dev.device_lost);
  EXPECT_EQ(dev.error_count, 0u);
  on_device_lost(nullptr, WGPUDeviceLostReason_Unknown, {"lost it", WGPU_STRLEN}, &dev, nullptr);
  EXPECT_TRUE(dev.device_lost);
  EXPECT_EQ(dev.error_count, 1u);
  EXPECT_EQ(dev.pending_error.view(), "lost it");
  // An error after the loss is counted on top of it.
  on_uncaptured_error(nullptr, WGPUErrorType_Validation, {"bad", 3}, &dev, nullptr);
  EXPECT_EQ(dev.error_count, 2u);
  EXPECT_EQ(dev.last_error.view(), "bad");
}

TEST(DeviceCallbacks, RequestResults) {
  AdapterRequest adapter;
  // A non-null handle comes with the failing status here, which shows that the status decides and
  // not the handle.
  on_adapter_requested(WGPURequestAdapterStatus_Unavailable,
                       reinterpret_cast<WGPUAdapter>(&adapter), {"none", 4}, &adapter, nullptr);
  EXPECT_TRUE(adapter.done);
  EXPECT_EQ(adapter.adapter, nullptr) << "only success stores the adapter";

  DeviceRequest failed;
  std::string message(300, 'm');
  on_device_requested(WGPURequestDeviceStatus_Error, nullptr, {message.c_str(), WGPU_STRLEN},
                      &failed, nullptr);
  EXPECT_TRUE(failed.done);
  EXPECT_EQ(failed.device, nullptr);
  EXPECT_EQ(failed.message_len, kDeviceRequestMessageCapacity);

  DeviceRequest ok;
  // Any distinct address will do as a handle, because it is stored and compared but not
  // dereferenced.
  auto* fake = reinterpret_cast<WGPUDevice>(&ok);
  on_device_requested(WGPURequestDeviceStatus_Success, fake, {nullptr, 0}, &ok, nullptr);
  EXPECT_TRUE(ok.done);
  EXPECT_EQ(ok.device, fake);
  EXPECT_EQ(ok.message_len, 0u);
}

}  // namespace
}  // namespace pm
