#pragma once
// The ivshmem device as the guest sees it: a PCI function in sysfs whose BAR 2
// is the shared memory. Any thread; the agent uses it once at start.

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint16_t GUEST_IVSHMEM_VENDOR = 0x1af4;
inline constexpr uint16_t GUEST_IVSHMEM_DEVICE = 0x1110;

// Finds the PCI function with this vendor and device ID under `devicesDir`
// (/sys/bus/pci/devices in a guest: one directory per function, each with
// `vendor` and `device` files holding "0x1af4\n" and the like). With several,
// the first by name wins, so the choice is the same at every boot. Stores its
// directory in *path. False (logged) when none matches or the directory
// cannot be read; entries whose files are missing or hold no number are
// passed over.
bool guest_pci_find(const char* devicesDir, uint16_t vendor, uint16_t device, std::string* path);

// Enables the function at `path` (writes "1" to its `enable` file, which
// turns on its memory decoding) and maps the whole of its `resource<bar>`
// file read-write and shared. Stores the base in *map and the length in
// *size. False (logged) when the function cannot be enabled, the file is
// missing or empty, or the mapping fails; nothing stays mapped then.
bool guest_pci_map_bar(const std::string& path, int bar, uint8_t** map, size_t* size);
