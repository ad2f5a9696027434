#include "registration/obpsdb.h"

namespace obgw {

// Filled in once the registry stand-in is in the tree.
bool ReadRegistryDataPath(std::string*) { return false; }

}  // namespace obgw
