// Error values of the library. Nothing throws across the C interface: every
// internal function that can fail returns an ErrorCode (None = success) or a
// Result<T>, and a failing export turns it into "<operation>: <ErrorName>".
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace pm {

#define PM_ERROR_CODES(X)                                                     \
  X(NoScan) X(UnknownKind) X(UnsupportedHdf5) X(NoSuchPhase) X(BadLength)     \
  X(BadSetting) X(NoPhases) X(DeviceLost) X(DispatchTooLarge)                 \
  X(PipelineFailed) X(PatternTooSmall) X(DictionaryTooLargeForPca)            \
  X(PcaBasisDegenerate) X(Cancelled) X(OutOfRange) X(CellsNotAscending)       \
  X(EndOfFile) X(BadDeflateStream) X(BadLzfStream) X(BadHdf5)                 \
  X(RangesNotAscending) X(NotTuning) X(SearchTooLarge) X(NotAZip) X(BadZip)   \
  X(UnsupportedZipMethod) X(NotNpy) X(UnsupportedNpy) X(NotAMasterPattern)    \
  X(NotHdf5) X(UnsupportedType) X(Empty) X(BadShape) X(UnsupportedPixelType)  \
  X(NoPatternsInFile) X(NoScanInFile) X(ScanIsNotAFullGrid) X(BadScanFile)    \
  X(ScanShapeMismatch) X(CompressedEbspUnsupported) X(ScanShapeUnknown)       \
  X(UnknownScanFormat) X(UnknownSetting) X(MissingSymbol) X(NoInstance)       \
  X(NoAdapter) X(NoDevice) X(BufferTooSmall) X(OutOfMemory) X(ReadFailed)     \
  X(WriteFailed) X(FileNotFound) X(NameTooLong) X(SyntaxError)                \
  X(UnexpectedEndOfInput) X(DuplicateField) X(ExpectedObject)                 \
  X(UnexpectedToken) X(InvalidNumber) X(InvalidEnumTag) X(InvalidCharacter)   \
  X(Overflow) X(NotADataset)

enum class ErrorCode : uint16_t {
  None = 0,
#define PM_ENUM_ENTRY(name) name,
  PM_ERROR_CODES(PM_ENUM_ENTRY)
#undef PM_ENUM_ENTRY
};

// The name of an error exactly as it appears in recorded texts ("" for None).
std::string_view error_name(ErrorCode code);

// A value or an error, for internal functions that produce something.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(ErrorCode error) : error_(error) {}     // NOLINT: implicit on purpose

  bool ok() const { return error_ == ErrorCode::None; }
  ErrorCode error() const { return error_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T take() { return std::move(value_); }

 private:
  T value_{};
  ErrorCode error_ = ErrorCode::None;
};

// Propagates a failing ErrorCode to the caller.
#define PM_TRY(expr)                                          \
  do {                                                        \
    ::pm::ErrorCode pm_try_err_ = (expr);                     \
    if (pm_try_err_ != ::pm::ErrorCode::None) return pm_try_err_; \
  } while (0)

}  // namespace pm
