// The device-list library as the gateway calls it: the list of this PC's
// local media servers, as one zero-terminated text, fetched in two calls
// (size, then fill). The text format is described in docs/protocol.md.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace obgw {

class DeviceListMaker {
 public:
  // The library's one instance, made on first use; each call is matched by
  // one RemoveInstance, and the instance goes with the last of them. Null
  // when none can be made. Safe from any thread.
  static DeviceListMaker* GetInstance();
  static void RemoveInstance();

  // With buffer null: stores in *length the size in bytes of the list text
  // including its terminating zero. With a buffer of *length bytes: fills
  // it with the text the size call of the same thread measured (or a fresh
  // one when there was none). Non-zero on success; 0 when length is null
  // or the buffer is too small. Safe from several threads at once.
  virtual int GetLocalDeviceList(char* buffer, int* length) = 0;

  virtual ~DeviceListMaker() = default;

  using Factory = std::function<std::unique_ptr<DeviceListMaker>()>;
  // Replaces how the instance is made (tests); an empty factory restores
  // the system's. Applies to the next instance made.
  static void SetFactory(Factory factory);
};

// The instance's list text, made with the size and fill calls (up to its
// first zero byte). False, with list empty, when there is no instance, a call
// fails or the size is unusable (nothing, or beyond any sane list).
bool FetchLocalDeviceList(std::string& list);

// How long the system's list waits for answers, in milliseconds (clamped to
// 100..10000; 1500 unless set). Read at each size call.
inline constexpr int kDeviceDiscoveryWaitDefaultMs = 1500;
void SetDeviceDiscoveryWait(int milliseconds);
int DeviceDiscoveryWait();
// The interface (IPv4 address or name) the search is sent from; empty, the
// default, lets the routing table choose.
void SetDeviceDiscoveryInterface(const std::string& name);
std::string DeviceDiscoveryInterface();

// The system's list: the UPnP media servers of this PC, found by SSDP.
std::unique_ptr<DeviceListMaker> CreateSystemDeviceListMaker();

}  // namespace obgw
