#pragma once
// The network adapter list and the bus an adapter sits on.
#include <cstdint>
#include <string>
#include <vector>

namespace movira::platform {

// Where the kernel describes network interfaces.
inline constexpr const char *kSysfsNetRoot = "/sys/class/net";

struct AdapterInfo {
    std::string name;        // interface name
    std::string description; // driver name, else the interface name
    std::vector<std::uint8_t> address; // link-layer address
};

// The link-layer adapters in interface-index order, loopback skipped. False,
// with errno in error, when the list cannot be read.
bool ListAdapters(std::vector<AdapterInfo> &adapters, int &error, const std::string &sysfsRoot = kSysfsNetRoot);

enum class AdapterBusLookup {
    NoDevice,   // no device behind the interface (virtual), or a bad name
    Unreadable, // a device whose bus cannot be read
    Found,
};

// The bus ("pci", "usb", ...) of the device behind an interface: the name of
// its device/subsystem link.
AdapterBusLookup LookUpAdapterBus(const std::string &adapterName, std::string &bus,
                                  const std::string &sysfsRoot = kSysfsNetRoot);

} // namespace movira::platform
