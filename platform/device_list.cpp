/*
 * Hands out one shared DeviceListMaker by counting its users, and holds two search settings.
 * GetInstance makes the object on demand and RemoveInstance gives one use back, so successful
 * calls must be paired. The slot's mutex guards the factory, the instance and the count together;
 * the wait is a lone atomic, and the interface name has a mutex of its own.
 */
#include "platform/device_list.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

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
  // Declared outside the locked block so that the instance is destroyed after the mutex is
  // released: its destructor may be slow or use the slot itself.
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
