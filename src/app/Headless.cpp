#include "app/Headless.h"

#include <iostream>

namespace lumivane {

int runHeadless(KeyValueStorage& /*storage*/) {
  std::cerr << "lumivane: --headless is not available in this build yet\n";
  return 1;
}

}  // namespace lumivane
