// The simulated phone's UEFI variable store: the four variable runtime services with the UEFI attribute
// rules, a non-volatile part that is written back to a text file between boots, and fault injection.
#pragma once
#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korsim {

class Variables {
 public:
  // Default size of the non-volatile space; a variable occupies its name (UTF-16, with the terminating NUL)
  // plus its data.
  static constexpr uint64_t kDefaultCapacity = 64 * 1024;
  // Size of the volatile space, counted the same way.
  static constexpr uint64_t kVolatileCapacity = 1024 * 1024;

  Variables() = default;
  ~Variables();
  Variables(const Variables &) = delete;
  Variables &operator=(const Variables &) = delete;

  // The runtime services, with their UEFI meaning.
  EFI_STATUS Get(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, VOID *data);
  EFI_STATUS GetNextName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS Set(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const VOID *data);
  EFI_STATUS QueryInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining, UINT64 *maxVariable);

  // After exit boot services only runtime-access variables are visible and only non-volatile runtime
  // variables can be written.
  void SetBootServicesExited(bool exited) { exited_ = exited; }

  // Replaces the whole store with the non-volatile variables of a file written by Save. On failure the store
  // is unchanged and *error names the file and line.
  bool Load(const std::filesystem::path &path, std::string *error);
  // Writes the non-volatile variables, in creation order, one per line: "Name GUID attributes data", when that
  // changes the file (through a temporary file and a rename); an unchanged store leaves the file as it was.
  bool Save(const std::filesystem::path &path, std::string *error) const;

  // Host-side read of a variable, whatever its attributes and the boot phase.
  std::optional<std::vector<uint8_t>> Value(std::u16string name, EFI_GUID guid) const;
  std::optional<UINT32> Attributes(std::u16string name, EFI_GUID guid) const;
  size_t Count() const { return vars_.size(); }

  void SetCapacity(uint64_t bytes) { capacity_ = bytes; }
  uint64_t NonVolatileUsed() const { return Used(true); }
  // Successful changes (create, update, append, delete) of non-volatile variables.
  unsigned Writes() const { return writes_; }
  // The nth Set from now (1 = the next) that would change the store fails with EFI_DEVICE_ERROR and changes
  // nothing; 0 cancels. Sets rejected for their arguments or answering without a change do not count.
  void FailWrites(unsigned nth) { failCountdown_ = nth; }

  // The instance the runtime-service trampolines reach.
  void MakeCurrent() { current_ = this; }
  static Variables *Current() { return current_; }

  static EFI_STATUS EFIAPI RtGetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                         VOID *data);
  static EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  static EFI_STATUS EFIAPI RtSetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                         VOID *data);
  static EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining,
                                               UINT64 *maxVariable);
  // Sets the GetVariable, GetNextVariableName, SetVariable and QueryVariableInfo slots.
  static void FillRuntimeServices(EFI_RUNTIME_SERVICES *rt);

 private:
  struct Var {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    std::vector<uint8_t> data;
  };

  static uint64_t Footprint(size_t nameLength, size_t dataSize) { return (nameLength + 1) * 2 + dataSize; }
  uint64_t Used(bool nonVolatile) const;
  bool Visible(const Var &v) const;
  // Index of the visible variable with this name and GUID, or -1.
  long Find(const std::u16string &name, const EFI_GUID &guid, bool visibleOnly) const;
  bool ConsumeFailure();

  std::vector<Var> vars_;  // creation order
  uint64_t capacity_ = kDefaultCapacity;
  bool exited_ = false;
  unsigned writes_ = 0;
  unsigned failCountdown_ = 0;

  static Variables *current_;
};

// A variable's name as variables.txt writes it: printable ASCII as it stands, every other UTF-16 code unit
// (blanks, '%' and '#' too) as "%XXXX".
std::string VariableNameText(const std::u16string &name);

}  // namespace korsim
