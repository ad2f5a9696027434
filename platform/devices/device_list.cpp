/*
 * Shares one counted DeviceListMaker among its callers and reads the list text through it.
 * FetchLocalDeviceList takes a use with GetInstance, asks for the size, fills a buffer of its own
 * and gives the use back. The slot's mutex covers only making, counting and replacing, not the
 * list calls themselves, so several threads can be inside the same instance at once.
 */
#include "platform/devices/device_list.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace obgw {
namespace {

struct InstanceSlot {
  std::mutex lock;
  DeviceListMaker::Factory factory;
  std::unique_ptr<DeviceListMaker> instance;
  int users = 0;
};

InstanceSlot& Slot() {
  static InstanceSlot slot;
  return slot;
}

// A list size beyond any sane list is taken as a failure.
constexpr int kDeviceListLimit = 16 << 20;

std::atomic<int> discoveryWaitMs{kDeviceDiscoveryWaitDefaultMs};

std::mutex interfaceLock;
std::string& InterfaceName() {
  static std::string name;
  return name;
}

}  // namespace

DeviceListMaker* DeviceListMaker::GetInstance() {
  InstanceSlot& slot = Slot();
  std::lock_guard<std::mutex> hold(slot.lock);
  if (!slot.instance) {
    // The factory runs with the slot's mutex held, so it must not call GetInstance, RemoveInstance
    // or SetFactory: the mutex is not recursive. A null result leaves the count unchanged and
    // needs no RemoveInstance.
    slot.instance = slot.factory ? slot.factory() : CreateSystemDeviceListMaker();
    if (!slot.instance) {
      return nullptr;
    }
  }
  ++slot.users;
  return slot.instance.get();
}

void DeviceListMaker::RemoveInstance() {
  InstanceSlot& slot = Slot();
  std::unique_ptr<DeviceListMaker> last;
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    if (slot.users == 0) {
      return;
    }
    if (--slot.users == 0) {
      last = std::move(slot.instance);
    }
  }
}

void DeviceListMaker::SetFactory(Factory factory) {
  InstanceSlot& slot = Slot();
  std::lock_guard<std::mutex> hold(slot.lock);
  slot.factory = std::move(factory);
}

bool FetchLocalDeviceList(std::string& list) {
  list.clear();
  DeviceListMaker* maker = DeviceListMaker::GetInstance();
  if (maker == nullptr) {
    return false;
  }
  int size = 0;
  bool fetched = false;
  if (maker->GetLocalDeviceList(nullptr, &size) != 0) {
    // A size of 1 is the terminating zero alone, so an empty list counts as success.
    if (size == 1) {
      fetched = true;  // no server answered
    } else if (size > 1 && size <= kDeviceListLimit) {
      // One more zero than asked for: whatever the library wrote, the text
      // ends within the buffer.
      std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
      fetched = maker->GetLocalDeviceList(buffer.data(), &size) != 0;
      if (fetched) {
        list.assign(buffer.data());
      }
    }
  }
  DeviceListMaker::RemoveInstance();
  return fetched;
}

// Out-of-range values are pulled to the nearest bound: 50 is stored as 100, 60000 as 10000.
void SetDeviceDiscoveryWait(int milliseconds) { discoveryWaitMs.store(std::clamp(milliseconds, 100, 10000)); }

int DeviceDiscoveryWait() { return discoveryWaitMs.load(); }

}  // namespace obgw

namespace obgw {

void SetDeviceDiscoveryInterface(const std::string& name) {
  std::lock_guard<std::mutex> hold(interfaceLock);
  InterfaceName() = name;
}

std::string DeviceDiscoveryInterface() {
  std::lock_guard<std::mutex> hold(interfaceLock);
  return InterfaceName();
}

}  // namespace obgw
