/*
 * Reads the kernel's interface list and the sysfs links that go with it. ListAdapters takes names
 * and link-layer addresses from getifaddrs, then looks under sysfsRoot for a driver link to
 * describe the adapter. LookUpAdapterBus reads the subsystem link of the same device directory.
 * Both check a name before joining it to a path, and both clear their output first, so a failure
 * leaves it empty.
 */
#include "platform/PlatformNetwork.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <system_error>

namespace fs = std::filesystem;

namespace movira::platform {

namespace {

// An interface name is one path component; anything else names no interface.
bool IsInterfaceName(const std::string &name)
{
    // IFNAMSIZ counts the terminating null, so a name of exactly that length is already too long.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < IFNAMSIZ;
}

// The last component of what a sysfs link points at; empty when unreadable.
std::string LinkTargetName(const fs::path &link)
{
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error) return {};
    return target.filename().string();
}

} // namespace

bool ListAdapters(std::vector<AdapterInfo> &adapters, int &error, const std::string &sysfsRoot)
{
    adapters.clear();
    error = 0;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        error = errno;
        return false;
    }
    std::vector<std::pair<int, AdapterInfo>> found;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // An interface has further entries for its IP addresses; taking only AF_PACKET keeps those
        // from listing it again.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
        AdapterInfo info;
        info.name = entry->ifa_name;
        // The reported length may exceed the array, so the copy stops at the array's end.
        std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        info.address.assign(link->sll_addr, link->sll_addr + length);
        std::string driver = IsInterfaceName(info.name)
            ? LinkTargetName(fs::path(sysfsRoot) / info.name / "device" / "driver") : std::string();
        info.description = driver.empty() ? info.name : driver;
        found.emplace_back(link->sll_ifindex, std::move(info));
    }
    ::freeifaddrs(list);
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &entry : found) adapters.push_back(std::move(entry.second));
    return true;
}

AdapterBusLookup LookUpAdapterBus(const std::string &adapterName, std::string &bus, const std::string &sysfsRoot)
{
    bus.clear();
    if (!IsInterfaceName(adapterName)) return AdapterBusLookup::NoDevice;
    fs::path device = fs::path(sysfsRoot) / adapterName / "device";
    std::error_code error;
    // An error while checking counts as no device; Unreadable is kept for a device whose subsystem
    // link gives no name.
    if (!fs::exists(device, error) || error) return AdapterBusLookup::NoDevice;
    bus = LinkTargetName(device / "subsystem");
    return bus.empty() ? AdapterBusLookup::Unreadable : AdapterBusLookup::Found;
}

} // namespace movira::platform
