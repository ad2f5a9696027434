#include "registration/machine_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include <fstream>
#include <sstream>
#include <vector>

#include "common/file_stamp.h"

namespace obgw {

namespace {

// Sysfs and procfs values are small; a bound keeps a fixture's or a
// strange file's size from mattering.
constexpr std::streamsize kMaxFileBytes = 4096;

std::string UnderRoot(const std::string& root, const std::string& absolute) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base + absolute;
}

bool ReadSmallFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::vector<char> bytes(static_cast<std::size_t>(kMaxFileBytes));
  in.read(bytes.data(), kMaxFileBytes);
  if (in.bad()) {
    return false;
  }
  text->assign(bytes.data(), static_cast<std::size_t>(in.gcount()));
  return true;
}

// Sysfs and /etc files end their one value with a newline.
std::string WithoutNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The sysfs folder of the block device mounted at "/": by the device number
// in mountinfo, else by the name of the mount source (btrfs and some others
// report an anonymous device number).
std::string RootBlockDeviceDir(const std::string& root) {
  std::ifstream in(UnderRoot(root, "/proc/self/mountinfo"));
  std::string line;
  std::string deviceNumber;
  std::string source;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string part;
    while (fields >> part) {
      parts.push_back(part);
    }
    if (parts.size() < 5 || parts[4] != "/") {
      continue;
    }
    // Later lines mount over earlier ones.
    deviceNumber = parts[2];
    source.clear();
    const auto dash = std::find(parts.begin() + 5, parts.end(), "-");
    if (dash != parts.end() && dash + 2 < parts.end()) {
      source = *(dash + 2);
    }
  }
  if (!deviceNumber.empty()) {
    std::string byNumber = UnderRoot(root, "/sys/dev/block/" + deviceNumber);
    if (IsDirectory(byNumber)) {
      return byNumber;
    }
  }
  if (source.rfind("/dev/", 0) == 0) {
    const std::string name = source.substr(source.find_last_of('/') + 1);
    std::string byName = UnderRoot(root, "/sys/class/block/" + name);
    if (!name.empty() && IsDirectory(byName)) {
      return byName;
    }
  }
  return {};
}

std::string DeviceName(const std::string& deviceDir) {
  std::ifstream in(deviceDir + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVNAME=", 0) == 0) {
      return line.substr(8);
    }
  }
  return {};
}

// ATA IDENTIFY DEVICE through an ATA PASS-THROUGH (16) command; the kernel's
// SCSI layer passes it to SATA disks and to USB bridges that translate it.
bool AtaIdentify(const std::string& devicePath, std::uint8_t* identify) {
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return false;
  }
  const int fd = ::open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  unsigned char cdb[16] = {};
  cdb[0] = 0x85;    // ATA PASS-THROUGH (16)
  cdb[1] = 4 << 1;  // protocol: PIO data-in
  cdb[2] = 0x0E;    // from the device, length in blocks, given by the sector count
  cdb[6] = 1;       // sector count
  cdb[14] = 0xEC;   // IDENTIFY DEVICE
  unsigned char sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmd_len = sizeof(cdb);
  io.cmdp = cdb;
  io.mx_sb_len = sizeof(sense);
  io.sbp = sense;
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.dxfer_len = 512;
  io.dxferp = identify;
  io.timeout = 5000;
  const int rc = ::ioctl(fd, SG_IO, &io);
  ::close(fd);
  if (rc != 0 || io.host_status != 0 || io.resid != 0) {
    return false;
  }
  if (io.status != 0) {
    // Some translators answer CHECK CONDITION with "ATA pass-through
    // information available" (recovered error) on success.
    const bool descriptorSense = (sense[0] & 0x7F) >= 0x72;
    const unsigned key = descriptorSense ? (sense[1] & 0x0F) : (sense[2] & 0x0F);
    if (key != 0x01) {
      return false;
    }
  }
  // Word 0 bit 15 is zero for an ATA device.
  return (identify[1] & 0x80) == 0;
}

bool SerialFromVpdPage(const std::string& page, std::string* serial) {
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) {
    return false;
  }
  const std::size_t length = (static_cast<unsigned char>(page[2]) << 8) | static_cast<unsigned char>(page[3]);
  *serial = page.substr(4, length);
  return true;
}

// Each source names in `origins` the files its answer came from, so that a
// cache of the answer knows what to watch.
using Origins = std::vector<std::string>;

bool DiskSerialOf(const std::string& root, std::string deviceDir, int depth, std::uint8_t* buffer,
                  Origins* origins) {
  if (depth > 8) {
    return false;
  }
  if (Exists(deviceDir + "/partition")) {
    deviceDir += "/..";
  }
  const std::string name = DeviceName(deviceDir);
  if (!name.empty() && name.find("..") == std::string::npos) {
    std::uint8_t identify[512] = {};
    const std::string device = UnderRoot(root, "/dev/" + name);
    if (AtaIdentify(device, identify) && WriteDiskSerial(SerialFromIdentifyData(identify), buffer)) {
      origins->push_back(device);
      return true;
    }
  }
  std::string text;
  for (const char* file : {"/serial", "/device/serial"}) {
    if (ReadSmallFile(deviceDir + file, &text) && WriteDiskSerial(WithoutNewline(text), buffer)) {
      origins->push_back(deviceDir + file);
      return true;
    }
  }
  std::string serial;
  if (ReadSmallFile(deviceDir + "/device/vpd_pg80", &text) && SerialFromVpdPage(text, &serial) &&
      WriteDiskSerial(serial, buffer)) {
    origins->push_back(deviceDir + "/device/vpd_pg80");
    return true;
  }
  // A mapped device (LVM, encryption): the disk below it.
  std::vector<std::string> slaves;
  if (DIR* dir = ::opendir((deviceDir + "/slaves").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') {
        slaves.emplace_back(entry->d_name);
      }
    }
    ::closedir(dir);
  }
  std::sort(slaves.begin(), slaves.end());
  return !slaves.empty() &&
         DiskSerialOf(root, deviceDir + "/slaves/" + slaves.front(), depth + 1, buffer, origins);
}

bool FromDisk(const std::string& root, std::uint8_t* buffer, Origins* origins) {
  const std::string deviceDir = RootBlockDeviceDir(root);
  return !deviceDir.empty() && DiskSerialOf(root, deviceDir, 0, buffer, origins);
}

bool FromFirmware(const std::string& root, std::uint8_t* buffer, Origins* origins) {
  std::string serial;
  std::string uuid;
  const std::string serialPath = UnderRoot(root, "/sys/class/dmi/id/product_serial");
  const std::string uuidPath = UnderRoot(root, "/sys/class/dmi/id/product_uuid");
  if (!ReadSmallFile(serialPath, &serial) || !ReadSmallFile(uuidPath, &uuid)) {
    return false;
  }
  const std::string identity = JoinFirmwareIdentity(WithoutNewline(serial), WithoutNewline(uuid));
  if (identity.empty()) {
    return false;
  }
  WriteTextIdentity(identity, buffer);
  origins->push_back(serialPath);
  origins->push_back(uuidPath);
  return true;
}

bool FromMachineIdFile(const std::string& root, std::uint8_t* buffer, Origins* origins) {
  std::string text;
  const std::string path = UnderRoot(root, "/etc/machine-id");
  if (!ReadSmallFile(path, &text)) {
    return false;
  }
  text = WithoutNewline(text);
  // systemd writes "uninitialized" until the first boot completes; that is
  // no identity of this machine.
  if (text.empty() || text == "uninitialized" || text.find('\0') != std::string::npos) {
    return false;
  }
  WriteTextIdentity(text, buffer);
  origins->push_back(path);
  return true;
}

bool ReadMachineIdentity(std::uint8_t* buffer, const std::string& root, IdentitySource* source,
                         Origins* origins) {
  PrepareIdentityBuffer(buffer);
  IdentitySource used = IdentitySource::kNone;
  if (FromDisk(root, buffer, origins)) {
    used = IdentitySource::kDisk;
  } else if (FromFirmware(root, buffer, origins)) {
    used = IdentitySource::kFirmware;
  } else if (FromMachineIdFile(root, buffer, origins)) {
    used = IdentitySource::kMachineIdFile;
  }
  if (source != nullptr) {
    *source = used;
  }
  return used != IdentitySource::kNone;
}

// The last identity read below each root, with the stamps of the files it
// came from. Every read of the sources costs a walk of mountinfo and sysfs
// (and perhaps a disk command); the database asks on every request.
class IdentityCache {
 public:
  ~IdentityCache() {
    for (auto& [root, entry] : entries_) {
      OPENSSL_cleanse(entry.buffer.data(), entry.buffer.size());
    }
  }

  bool Get(std::uint8_t* buffer, const std::string& root, std::uint32_t settleMs) {
    Entry kept;
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      const auto found = entries_.find(root);
      if (found != entries_.end()) {
        kept = found->second;
      }
    }
    const bool current = !kept.origins.empty() &&
                         std::all_of(kept.origins.begin(), kept.origins.end(), [](const auto& origin) {
                           FileStamp now;
                           return FileStamp::Of(origin.first, &now) && now == origin.second;
                         });
    if (current) {
      std::memcpy(buffer, kept.buffer.data(), kMachineIdentitySize);
      OPENSSL_cleanse(kept.buffer.data(), kept.buffer.size());
      return true;
    }
    OPENSSL_cleanse(kept.buffer.data(), kept.buffer.size());
    Entry fresh;
    Origins origins;
    const bool read = ReadMachineIdentity(buffer, root, nullptr, &origins);
    // The stamps are taken after the read; kept only when settled, that is
    // when nothing changed for a while before them, so not during the read.
    bool keep = read && !origins.empty();
    for (const std::string& origin : origins) {
      FileStamp stamp;
      keep = keep && FileStamp::Of(origin, &stamp) && stamp.Settled(settleMs);
      fresh.origins.emplace_back(origin, stamp);
    }
    const std::lock_guard<std::mutex> guard(mutex_);
    auto& slot = entries_[root];
    OPENSSL_cleanse(slot.buffer.data(), slot.buffer.size());
    if (keep) {
      std::memcpy(fresh.buffer.data(), buffer, kMachineIdentitySize);
      slot = std::move(fresh);
    } else {
      slot = Entry{};  // a failure or an unsettled source is read again next time
    }
    return read;
  }

 private:
  struct Entry {
    std::array<std::uint8_t, kMachineIdentitySize> buffer{};
    std::vector<std::pair<std::string, FileStamp>> origins;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace

void PrepareIdentityBuffer(std::uint8_t* buffer) {
  std::memset(buffer, 0xFF, kDiskSerialSize);
  std::memset(buffer + kDiskSerialSize, 0, kMachineIdentitySize - kDiskSerialSize);
}

std::string SerialFromIdentifyData(const std::uint8_t* identify) {
  std::string serial(kDiskSerialSize, '\0');
  for (std::size_t i = 0; i < kDiskSerialSize; i += 2) {
    serial[i] = static_cast<char>(identify[20 + i + 1]);
    serial[i + 1] = static_cast<char>(identify[20 + i]);
  }
  return serial;
}

bool WriteDiskSerial(const std::string& serial, std::uint8_t* buffer) {
  const std::size_t end = std::min({serial.find('\0'), serial.size(), kDiskSerialSize});
  const std::string text = serial.substr(0, end);
  // An empty or blank serial (common on virtual disks) is the same on every
  // machine and would make the key material constant.
  if (text.find_first_not_of(' ') == std::string::npos) {
    return false;
  }
  std::copy(text.begin(), text.end(), buffer);  // no terminator: the padding follows
  return true;
}

std::string JoinFirmwareIdentity(const std::string& a, const std::string& b) {
  const std::string s = a + b;
  const std::size_t q = s.size() / 4;
  return s.substr(q, q) + s.substr(0, q) + s.substr(3 * q) + s.substr(2 * q, q);
}

void WriteTextIdentity(const std::string& text, std::uint8_t* buffer) {
  if (text.size() >= kMachineIdentitySize) {
    std::memcpy(buffer, text.data(), kMachineIdentitySize - 1);
    buffer[kMachineIdentitySize - 1] = 0;
  } else {
    std::memcpy(buffer, text.data(), text.size());
  }
}

bool GetMachineIdentity(std::uint8_t* buffer, const std::string& root, IdentitySource* source) {
  Origins origins;
  return ReadMachineIdentity(buffer, root, source, &origins);
}

bool CachedMachineIdentity(std::uint8_t* buffer, const std::string& root, std::uint32_t settleMs) {
  static IdentityCache cache;
  return cache.Get(buffer, root, settleMs);
}

}  // namespace obgw
